#include "src/common/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace quorvex {
namespace {

struct SequenceCheck {
  // Bytes that form a valid sequence (on success) or the valid prefix of a
  // broken one (on failure).
  std::size_t length;
  bool valid;
  // True when the input ended while the sequence was still valid so far.
  bool truncated;
};

SequenceCheck check_sequence(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(bytes[pos]);
  if (lead < 0x80) return {1, true, false};

  std::size_t need = 0;
  // The allowed range of the second byte depends on the lead byte; it is
  // what excludes over-long forms, surrogates and values above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= bytes.size()) return {i, false, true};
    const auto b = static_cast<std::uint8_t>(bytes[pos + i]);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {i, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Stored texts are mostly ASCII: eight bytes without a high bit are
    // eight valid sequences, checked at once.
    std::uint64_t word = 0;
    while (pos + sizeof word <= bytes.size() &&
           (std::memcpy(&word, bytes.data() + pos, sizeof word), (word & 0x8080808080808080u) == 0)) {
      pos += sizeof word;
    }
    if (pos == bytes.size()) break;
    const SequenceCheck check = check_sequence(bytes, pos);
    if (!check.valid) {
      Utf8Error error;
      error.valid_up_to = pos;
      if (!check.truncated) error.error_len = check.length;
      return error;
    }
    pos += check.length;
  }
  return std::nullopt;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  const SequenceCheck check = check_sequence(bytes, pos);
  return check.valid ? check.length : 0;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto error = find_utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!error->error_len) break;
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return out;
}

}  // namespace quorvex
