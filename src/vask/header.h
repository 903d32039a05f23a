// The storage file's 4096-byte header page (byte layout:
// docs/format/storage_file.md).
//
// Plain values; all functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/distance/metric.h"

namespace quorvex::vask {

inline constexpr std::size_t HEADER_PAGE_SIZE = 4096;

enum class QuantizationCode : std::uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

// Bytes 5 and above read as F32.
[[nodiscard]] QuantizationCode quantization_from_byte(std::uint8_t byte);

struct VaskHeader {
  std::uint16_t version_major = 1;
  std::uint16_t version_minor = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t count = 0;
  std::uint64_t entry_point = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  distance::Metric metric = distance::Metric::L2;
  std::uint32_t hnsw_m = 16;
  std::uint32_t hnsw_ef_construction = 100;
  std::uint32_t hnsw_ef_search = 100;

  // The page with the magic "VASK"; reserved bytes zero.
  [[nodiscard]] std::array<std::uint8_t, HEADER_PAGE_SIZE> to_bytes() const;
  // Precondition: page.size() >= 48. "Invalid magic bytes" (invalid data)
  // when the magic differs; the version is not checked.
  [[nodiscard]] static Result<VaskHeader, IoError> from_bytes(std::span<const std::uint8_t> page);

  friend bool operator==(const VaskHeader&, const VaskHeader&) = default;
};

// Little-endian helpers shared by the storage files.
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
[[nodiscard]] inline std::uint16_t get_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline std::uint32_t get_le32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
[[nodiscard]] inline std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// CRC-32 (IEEE) of `bytes`, through zlib.
[[nodiscard]] std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);
// The CRC-32 of the bytes that gave `crc_so_far` followed by `bytes`
// (crc32_extend(0, b) == crc32_of(b)).
[[nodiscard]] std::uint32_t crc32_extend(std::uint32_t crc_so_far, std::span<const std::uint8_t> bytes);

}  // namespace quorvex::vask
