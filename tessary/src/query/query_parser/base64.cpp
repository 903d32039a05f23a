/*
 * Decodes base64 in two passes: the first finds where the symbols end and checks the bytes, length
 * and padding after them, the second packs 6-bit symbols into bytes. The output is allocated only
 * once the first pass has accepted the shape of the text, and the spare bits of the last symbol
 * are checked at the end.
 */
#include "tessary/src/query/query_parser/base64.h"

#include <array>
#include <cstddef>

namespace tessary::query {

namespace {

constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = INVALID;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> DECODE = make_decode_table();

Base64DecodeError error_at(Base64DecodeError::Kind kind, std::size_t offset, std::uint8_t byte) {
  return Base64DecodeError{kind, offset, byte};
}

}  // namespace

quorvex::Result<std::vector<std::uint8_t>, Base64DecodeError> decode_base64(std::string_view text) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t symbols = 0;
  while (symbols < text.size() && DECODE[byte_at(symbols)] != INVALID) ++symbols;
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (byte_at(i) != '=') return quorvex::make_error(error_at(Base64DecodeError::Kind::InvalidByte, i, byte_at(i)));
  }
  const std::size_t tail = symbols % 4;
  // A lone symbol carries 6 bits, too few for a byte.
  if (tail == 1) return quorvex::make_error(Base64DecodeError{Base64DecodeError::Kind::InvalidLength});
  const std::size_t padding = text.size() - symbols;
  // Two symbols in the last group need two '=', three need one.
  const std::size_t expected_padding = tail == 0 ? 0 : 4 - tail;
  if (padding != expected_padding) {
    return quorvex::make_error(Base64DecodeError{Base64DecodeError::Kind::InvalidPadding});
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // At most 6 bits wait here before a symbol is added, so old bits shifted out at the top were
    // already written. For "TWE=", 19 and 22 give 1238, and 1238 >> 4 = 77 is the first byte.
    accumulator = (accumulator << 6) | DECODE[byte_at(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // The bits left over in the last symbol must be zero, or two texts would
  // decode to the same bytes.
  if (bits != 0 && (accumulator & ((1U << bits) - 1)) != 0) {
    return quorvex::make_error(error_at(Base64DecodeError::Kind::InvalidLastSymbol, symbols - 1, byte_at(symbols - 1)));
  }
  return out;
}

}  // namespace tessary::query
