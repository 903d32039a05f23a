/*
 * Puts a token back to its defaults so one buffer can serve many texts.
 */
#include "tessary/tokenizer-api/token.h"

namespace tessary::tokenizer_api {

void Token::reset() noexcept {
  offset_from = 0;
  offset_to = 0;
  position = std::numeric_limits<std::size_t>::max();
  text.clear();
  position_length = 1;
}

}  // namespace tessary::tokenizer_api
