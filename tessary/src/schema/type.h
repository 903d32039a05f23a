// Value types of the text engine and their one-byte codes, plus the
// order-preserving number mappings that the whole engine shares.
//
// The code byte of a `Type` opens every term value and every nested JSON
// value, and is stored in term dictionaries; the codes never change. Bytes
// read from files must go through `type_from_code`, which answers none for
// anything that is not one of the ten codes.
//
// The mappings turn a number into a u64 whose unsigned order is the
// number's order, so that big-endian bytes of the result sort like the
// values. Each has an exact inverse.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary {

enum class Type : std::uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

// The code byte of `type`.
[[nodiscard]] constexpr std::uint8_t to_code(Type type) noexcept { return static_cast<std::uint8_t>(type); }

// The type whose code is `code`; none for every other byte.
[[nodiscard]] constexpr std::optional<Type> type_from_code(std::uint8_t code) noexcept {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

// The variant name: "Str", "U64", ..., "IpAddr".
[[nodiscard]] std::string_view type_debug_name(Type type) noexcept;

// Flips the sign bit, so that i64 order becomes u64 order.
[[nodiscard]] constexpr std::uint64_t i64_to_u64(std::int64_t value) noexcept {
  return static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
}
[[nodiscard]] constexpr std::int64_t u64_to_i64(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(value ^ (std::uint64_t{1} << 63));
}

// Positive values (sign clear) get the top bit set; negative values have all
// bits inverted, which reverses their order and puts them below the
// positives. -0.0 lands just below +0.0; NaN patterns land outside the
// infinities.
[[nodiscard]] constexpr std::uint64_t f64_to_u64(double value) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) == 0 ? (bits | kSign) : ~bits;
}
[[nodiscard]] constexpr double u64_to_f64(std::uint64_t value) noexcept {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t bits = (value & kSign) != 0 ? (value & ~kSign) : ~value;
  return std::bit_cast<double>(bits);
}

}  // namespace tessary
