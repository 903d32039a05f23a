/*
 * Scans the text byte by byte from a saved cursor, filling one caller-owned token per call, so
 * each call overwrites the token the previous one produced.
 */
#include "tessary/src/tokenizer/whitespace_tokenizer.h"

namespace tessary::tokenizer {
namespace {

inline bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

bool WhitespaceTokenStream::advance() {
  token_->text.clear();
  token_->position += 1;  // unsigned: wraps from the reset value to 0
  std::size_t p = cursor_;
  const std::size_t size = text_.size();
  while (p < size && is_ascii_whitespace(text_[p])) ++p;
  if (p == size) {
    // Parking the cursor at the end makes later calls return false too.
    cursor_ = size;
    return false;
  }
  const std::size_t start = p;
  while (p < size && !is_ascii_whitespace(text_[p])) ++p;
  token_->offset_from = start;
  token_->offset_to = p;
  token_->text.assign(text_.substr(start, p - start));
  cursor_ = p < size ? p + 1 : size;
  return true;
}

}  // namespace tessary::tokenizer
