// The 20-byte footer that ends a columnar file: the column directory's
// length (u64), the row count (u32), the format version (u32) and the magic
// bytes 02 71 77 42, all little-endian (docs/format/tessary_columnar.md).
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessary::fastfield {

inline constexpr std::size_t COLUMNAR_FOOTER_LEN = 20;
inline constexpr std::uint32_t COLUMNAR_FORMAT_VERSION = 2;
inline constexpr std::array<std::uint8_t, 4> COLUMNAR_MAGIC = {0x02, 0x71, 0x77, 0x42};

struct ColumnarFooter {
  std::uint64_t directory_len = 0;
  std::uint32_t num_docs = 0;
  std::uint32_t format_version = COLUMNAR_FORMAT_VERSION;
};

[[nodiscard]] std::array<std::uint8_t, COLUMNAR_FOOTER_LEN> encode_columnar_footer(const ColumnarFooter& footer);
// The footer, or none when the magic differs or the version is not 1 or 2.
[[nodiscard]] std::optional<ColumnarFooter> decode_columnar_footer(std::span<const std::uint8_t, COLUMNAR_FOOTER_LEN> bytes);

}  // namespace tessary::fastfield
