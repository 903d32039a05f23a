/*
 * Builds every facet prefix by appending to one token text, so a caller that edits that text
 * between calls changes the later tokens too.
 */
#include "tessary/src/tokenizer/facet_tokenizer.h"

namespace tessary::tokenizer {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootFacetNotEmitted:
      state_ = text_.empty() ? State::Terminated : State::UpToPosition;
      cursor_ = 0;
      return true;
    case State::UpToPosition: {
      // `find` past the end gives npos, so a trailing separator is safe.
      const std::size_t next = text_.find('\0', cursor_ + 1);
      if (next != std::string_view::npos) {
        // For "a\0b" the calls append "a" (cursor_ goes from 0 to 1), then "\0b".
        token_->text.append(text_.substr(cursor_, next - cursor_));
        cursor_ = next;
      } else {
        token_->text.append(text_.substr(cursor_));
        state_ = State::Terminated;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

}  // namespace tessary::tokenizer
