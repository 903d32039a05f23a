// Reading Unicode scalar values out of text already known to be valid UTF-8.
//
// Internal to the grammar. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::query_grammar::detail {

// Stands for the end of the text; no scalar value has it.
inline constexpr char32_t END = 0xFFFFFFFF;

struct Utf8Char {
  char32_t c;
  std::size_t len;  // 0 at the end
};

// The character at byte `pos` of valid UTF-8 `text`, or END. Never reads
// past the text: on a sequence cut short (only invalid input has one) the
// lead byte is returned alone.
[[nodiscard]] inline Utf8Char char_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return {END, 0};
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  const char32_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (text.size() - pos < len) return {b0, 1};
  if (b0 < 0xE0) return {((b0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (b0 < 0xF0) return {((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  return {((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

}  // namespace tessary::query_grammar::detail
