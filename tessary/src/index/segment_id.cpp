/*
 * Converts segment ids between their 16 raw bytes and text, draws random ones through libuuid and
 * hashes them. Parsing picks the form by length alone, strips braces or the URN prefix, and has
 * hyphenated text checked and its separators dropped before the shared digit reader fills the
 * bytes. An offset travels down with the stripped text, so that error messages give a one-based
 * position in what the caller passed. On the way out, the hyphenated, short and debug forms are
 * all cut from the 32-digit string.
 */
#include "tessary/src/index/segment_id.h"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tessary {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// The value of each byte as a hexadecimal digit, -1 for the other bytes.
constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

// The cast keeps bytes from 0x80 up from turning into negative indexes on platforms where char is
// signed.
int hex_value(char c) noexcept { return HEX_VALUES[static_cast<unsigned char>(c)]; }

std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return fmt::format("`{}`", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// Reads 32 hex digits from `digits`; `offset` is where `digits` starts in
// the text the user gave, for the message.
quorvex::Result<SegmentId, std::string> parse_digits(std::string_view digits, std::size_t offset) {
  SegmentId::Bytes bytes{};
  // Reads 32 characters without a length check, so callers must pass at least that many.
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) {
      return quorvex::make_error(fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                                             describe_char(digits[i]), offset + i + 1));
    }
    // Two digits share a byte, high half first: for "1a" the first step leaves 0x01, the second
    // shifts it to 0x10 and adds 0x0a, giving 0x1a.
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | v);
  }
  return SegmentId(bytes);
}

// Needs exactly 36 characters: the four separator places then leave 32 digits, which fill the
// buffer to its end. Longer text would write past it.
quorvex::Result<SegmentId, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  char digits[32];
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separator_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (separator_place) {
      if (text[i] != '-') {
        return quorvex::make_error(fmt::format("invalid group separator: expected `-`, found {} at {}",
                                               describe_char(text[i]), offset + i + 1));
      }
      continue;
    }
    // Digits are checked before packing because positions shift afterwards: the digit at index 9
    // of the text lands at index 8 of the buffer. The later check in parse_digits therefore finds
    // nothing to report for this form.
    if (hex_value(text[i]) < 0) {
      return quorvex::make_error(fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                                             describe_char(text[i]), offset + i + 1));
    }
    digits[count++] = text[i];
  }
  return parse_digits(std::string_view(digits, count), offset);
}

}  // namespace

SegmentId SegmentId::generate_random() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  Bytes bytes{};
  static_assert(sizeof(uuid_t) == 16);
  std::memcpy(bytes.data(), uuid, bytes.size());
  return SegmentId(bytes);
}

quorvex::Result<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  // The four lengths are distinct, so size settles the form: 32 digits, 36 with hyphens, 38 with
  // two braces, 45 with the nine-character prefix. The substrings handed on are again 36 long.
  switch (text.size()) {
    case 32:
      return parse_digits(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return quorvex::make_error(std::string("invalid braces: expected the hyphenated form between `{` and `}`"));
      }
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) {
        return quorvex::make_error(std::string("invalid prefix: expected `urn:uuid:` before the hyphenated form"));
      }
      return parse_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
    default:
      return quorvex::make_error(
          fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::string SegmentId::uuid_string() const {
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHexDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  const std::string digits = uuid_string();
  std::string out;
  out.reserve(36);
  out.append(digits, 0, 8).push_back('-');
  out.append(digits, 8, 4).push_back('-');
  out.append(digits, 12, 4).push_back('-');
  out.append(digits, 16, 4).push_back('-');
  out.append(digits, 20, 12);
  return out;
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::debug_string() const { return "Seg(\"" + short_uuid_string() + "\")"; }

}  // namespace tessary

// Folds both halves of the id into one word, so ids differing in either half can hash apart. The
// copies use the machine's byte order, so the value must not be stored or shared between
// platforms.
std::size_t std::hash<tessary::SegmentId>::operator()(const tessary::SegmentId& id) const noexcept {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, id.as_bytes().data(), 8);
  std::memcpy(&hi, id.as_bytes().data() + 8, 8);
  return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
}
