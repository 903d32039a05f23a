/*
 * Converts document store blocks between raw and stored form. `compress_block` puts a length
 * prefix before the LZ4 data, and `decompress_block` uses that prefix to size its buffer, then
 * requires the decoder to produce exactly that many bytes. Without compression, both directions
 * are plain copies.
 */
#include "tessary/src/store/compressors.h"

#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <lz4.h>

#include "tessary/common/io_error.h"

namespace tessary::store {

std::string_view compressor_name(Compressor compressor) noexcept {
  return compressor == Compressor::Lz4 ? "lz4" : "none";
}

std::optional<Decompressor> decompressor_from_id(std::uint8_t id) noexcept {
  if (id == 0) return Decompressor::None;
  if (id == 1) return Decompressor::Lz4;
  return std::nullopt;
}

IoResult<void> compress_block(Compressor compressor, std::span<const std::uint8_t> raw,
                              std::vector<std::uint8_t>& out) {
  out.clear();
  if (compressor == Compressor::None) {
    out.insert(out.end(), raw.begin(), raw.end());
    return {};
  }
  // Checked before the cast below, as LZ4 takes its lengths as int.
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return quorvex::make_error(IoError(IoErrorKind::InvalidInput,
                                       fmt::format("doc store block of {} bytes is too large for LZ4", raw.size())));
  }
  const int raw_len = static_cast<int>(raw.size());
  const int bound = LZ4_compressBound(raw_len);
  // Sized for the worst case plus the 4-byte prefix, then cut to the bytes really written at the
  // end.
  out.resize(4 + static_cast<std::size_t>(bound));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                           reinterpret_cast<char*>(out.data() + 4), raw_len, bound);
  if (written <= 0 && raw_len > 0) {
    return quorvex::make_error(IoError(IoErrorKind::Other, "LZ4 compression failed"));
  }
  const auto len = static_cast<std::uint32_t>(raw.size());
  // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  out.resize(4 + static_cast<std::size_t>(written));
  return {};
}

IoResult<OwnedBytes> decompress_block(Decompressor decompressor, std::span<const std::uint8_t> stored) {
  if (decompressor == Decompressor::None) {
    return OwnedBytes(std::vector<std::uint8_t>(stored.begin(), stored.end()));
  }
  if (stored.size() < 4) {
    return quorvex::make_error(
        invalid_data(fmt::format("doc store LZ4 block of {} bytes has no length prefix", stored.size())));
  }
  const std::uint32_t raw_len = static_cast<std::uint32_t>(stored[0]) | (static_cast<std::uint32_t>(stored[1]) << 8) |
                                (static_cast<std::uint32_t>(stored[2]) << 16) |
                                (static_cast<std::uint32_t>(stored[3]) << 24);
  const std::span<const std::uint8_t> compressed = stored.subspan(4);
  // LZ4 expands at most 255 bytes per input byte (plus a small tail): a
  // larger length is damage and must not size an allocation.
  const std::uint64_t max_len = 255 * static_cast<std::uint64_t>(compressed.size()) + 16;
  // Ten compressed bytes allow at most 255 x 10 + 16 = 2566 raw bytes. The two int limits keep the
  // casts in the decoder call from turning negative.
  if (raw_len > max_len || raw_len > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      compressed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return quorvex::make_error(invalid_data(fmt::format(
        "doc store block claims {} bytes, more than its {} compressed bytes can hold", raw_len, compressed.size())));
  }
  // Not zero-filled first: LZ4 writes every byte of a block that decodes
  // to its stored length, and any other block is refused below. Buffer
  // and owner are one allocation.
  std::shared_ptr<std::uint8_t[]> raw = std::make_shared_for_overwrite<std::uint8_t[]>(raw_len);
  // Writes no more than `raw_len` bytes and returns a negative number for malformed input.
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                          reinterpret_cast<char*>(raw.get()), static_cast<int>(compressed.size()),
                                          static_cast<int>(raw_len));
  if (decoded < 0) {
    return quorvex::make_error(invalid_data(fmt::format("LZ4 block could not be decoded (error {})", decoded)));
  }
  // A shorter result would leave the end of the buffer uninitialised, so it must not be handed
  // out.
  if (static_cast<std::uint32_t>(decoded) != raw_len) {
    return quorvex::make_error(invalid_data("doc store block not completely decompressed, data corruption"));
  }
  // Taken before the move in the next statement, which empties `raw`; the span stays valid because
  // the new owner keeps the same allocation.
  const std::span<const std::uint8_t> bytes(raw.get(), raw_len);
  return OwnedBytes::from_owner(std::move(raw), bytes);
}

}  // namespace tessary::store
