/*
 * Converts the header between its fields and a little-endian page, and computes CRC-32 over byte
 * ranges. Writing and reading rely on the same offsets, so a layout change must be made in both.
 * The checksum splits its input between carry-less folding and zlib, which continue one running
 * value.
 */
#include "src/vask/header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "src/vask/crc32_clmul.h"

namespace quorvex::vask {

QuantizationCode quantization_from_byte(std::uint8_t byte) {
  return byte < 5 ? static_cast<QuantizationCode>(byte) : QuantizationCode::F32;
}

std::array<std::uint8_t, HEADER_PAGE_SIZE> VaskHeader::to_bytes() const {
  // Zero-filled, so the gaps no field covers (bytes 22-23, 36-39 and 48 onward) stay zero.
  std::array<std::uint8_t, HEADER_PAGE_SIZE> page{};
  std::memcpy(page.data(), "VASK", 4);
  put_le16(page.data() + 4, version_major);
  put_le16(page.data() + 6, version_minor);
  put_le32(page.data() + 8, dimensions);
  put_le64(page.data() + 12, count);
  page[20] = static_cast<std::uint8_t>(quantization);
  page[21] = distance::metric_byte(metric);
  put_le32(page.data() + 24, hnsw_m);
  put_le32(page.data() + 28, hnsw_ef_construction);
  put_le32(page.data() + 32, hnsw_ef_search);
  put_le64(page.data() + 40, entry_point);
  return page;
}

Result<VaskHeader, IoError> VaskHeader::from_bytes(std::span<const std::uint8_t> page) {
  // The last field ends at byte 48 (40 + 8); testing the size first keeps memcmp inside a short
  // page.
  if (page.size() < 48 || std::memcmp(page.data(), "VASK", 4) != 0) {
    return make_error(IoError(IoErrorKind::InvalidData, "Invalid magic bytes"));
  }
  VaskHeader h;
  h.version_major = get_le16(page.data() + 4);
  h.version_minor = get_le16(page.data() + 6);
  h.dimensions = get_le32(page.data() + 8);
  h.count = get_le64(page.data() + 12);
  h.quantization = quantization_from_byte(page[20]);
  h.metric = distance::metric_from(page[21]);
  h.hnsw_m = get_le32(page.data() + 24);
  h.hnsw_ef_construction = get_le32(page.data() + 28);
  h.hnsw_ef_search = get_le32(page.data() + 32);
  h.entry_point = get_le64(page.data() + 40);
  return h;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return crc32_extend(0, bytes); }

std::uint32_t crc32_extend(std::uint32_t crc_so_far, std::span<const std::uint8_t> bytes) {
  static const bool clmul = crc32_clmul_supported();
  uLong crc = crc_so_far;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  if (clmul && left >= 64) {
    // Rounds down to a multiple of 16: 100 bytes give 96 to fold and 4 for zlib.
    const std::size_t folded = left & ~std::size_t{15};
    // The fold carries the inverted CRC, zlib the plain one, so invert on the way in and out.
    crc = ~crc32_clmul_fold(~crc_so_far, p, folded);
    p += folded;
    left -= folded;
  }
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  // Empty input skips both steps and returns crc_so_far unchanged.
  return static_cast<std::uint32_t>(crc);
}

}  // namespace quorvex::vask
