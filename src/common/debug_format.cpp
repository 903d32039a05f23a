/*
 * Renders strings and floating-point values as readable debug text. Strings are walked one UTF-8
 * sequence at a time, with quotes, backslashes, control characters and malformed bytes escaped and
 * the rest copied through. Floats of both widths share one template that takes the shortest digits
 * and lays them out without an exponent.
 */
#include "src/common/debug_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "src/common/utf8.h"

namespace quorvex {
namespace {

// Decodes the well-formed sequence of `length` bytes at `pos`.
std::uint32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      return (std::uint32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3Fu);
    case 3:
      return (std::uint32_t{byte(0)} & 0x0F) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default:
      return (std::uint32_t{byte(0)} & 0x07) << 18 | (byte(1) & 0x3Fu) << 12 |
             (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
  }
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

template <class F>
std::string format_float(F value) {
  // NaN and infinity must leave here, because their text has no exponent for the parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits come from the scientific form ("d.ddde+XX");
  // they are then laid out positionally, padding with zeros as needed.
  std::array<char, 64> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  std::string out;
  std::size_t pos = 0;
  // Negative zero also takes this path and prints as "-0".
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so only the plus is skipped.
  const char* exponent_begin = sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1);
  if (std::from_chars(exponent_begin, sci.data() + sci.size(), exponent).ec != std::errc()) {
    return std::string(sci);  // cannot happen: to_chars wrote the exponent
  }

  // The decimal point goes after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // Whole numbers get no decimal point: 1.5e+03 has digits "15" and point 4, giving "1500".
  if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else if (point <= 0) {
    // 1.25e-03 has point -2, giving "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1.25e+01 has point 2, giving "12.5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    // A length of 0 marks a byte that starts no well-formed sequence. Stepping over that single
    // byte lets the scan pick up again at the next one.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[pos]));
      ++pos;
      continue;
    }
    const std::uint32_t cp = code_point_at(text, pos, length);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string out;
  // Room for the text and two quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

std::string debug_option_str(const std::optional<std::string>& text) {
  // Left unquoted, so an absent value differs from a present "None", which prints as Some("None").
  if (!text) return "None";
  std::string out = "Some(";
  append_debug_str(out, *text);
  out += ')';
  return out;
}

// Keeping the float type matters: widened to double, 0.1f would print as 0.10000000149011612
// instead of 0.1.
std::string format_f32(float value) { return format_float(value); }
std::string format_f64(double value) { return format_float(value); }

}  // namespace quorvex
