#include "tessary/src/tokenizer/simple_tokenizer.h"

#include <array>

namespace tessary::tokenizer {
namespace {

constexpr std::array<bool, 128> ASCII_ALPHANUMERIC = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

// Whether an alphanumeric character starts at `p`; `len` gets the bytes it
// (or the separator there) takes, 1 for a byte that starts no sequence.
inline bool alphanumeric_at(const unsigned char* p, const unsigned char* end, const AlphanumericTable& table,
                            std::size_t& len) noexcept {
  if (*p < 0x80) {
    len = 1;
    return ASCII_ALPHANUMERIC[*p];
  }
  char32_t cp = 0;
  len = decode_utf8(p, end, cp);
  if (len == 0) {
    len = 1;
    return false;
  }
  return table.contains(cp);
}

}  // namespace

bool SimpleTokenStream::advance() {
  token_->text.clear();
  token_->position += 1;  // unsigned: wraps from the reset value to 0
  const auto* begin = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = begin + text_.size();
  const auto* p = begin + cursor_;
  std::size_t len = 0;
  // Most text is ASCII: its bytes are judged by the table alone, and only a
  // byte above 0x7F takes the decoding path.
  for (;;) {
    while (p < end && *p < 0x80 && !ASCII_ALPHANUMERIC[*p]) ++p;
    if (p == end) {
      cursor_ = text_.size();
      return false;
    }
    if (*p < 0x80) {
      len = 1;
      break;
    }
    if (alphanumeric_at(p, end, *table_, len)) break;
    p += len;
  }
  const auto* start = p;
  p += len;
  std::size_t separator = 0;
  for (;;) {
    while (p < end && *p < 0x80 && ASCII_ALPHANUMERIC[*p]) ++p;
    if (p == end) break;
    if (!alphanumeric_at(p, end, *table_, len)) {
      separator = len;
      break;
    }
    p += len;
  }
  token_->offset_from = static_cast<std::size_t>(start - begin);
  token_->offset_to = static_cast<std::size_t>(p - begin);
  token_->text.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  cursor_ = token_->offset_to + separator;
  return true;
}

}  // namespace tessary::tokenizer
