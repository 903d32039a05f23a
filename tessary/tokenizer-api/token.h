// One token of an analysed text.
//
// A tokenizer owns one `Token` that its streams reset at the start of every
// text and refill for every token, so a stream allocates only when a text
// outgrows the token's text buffer. Plain data; belongs to one thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace tessary::tokenizer_api {

struct Token {
  // Byte offset in the analysed text where the token starts.
  std::size_t offset_from = 0;
  // Byte offset just past the token's end.
  std::size_t offset_to = 0;
  // Position in the token sequence (the unit of phrase distance). Streams
  // that count positions add 1, wrapping, before each token, so the largest
  // value here makes the first token land on 0.
  std::size_t position = std::numeric_limits<std::size_t>::max();
  // The token's text after every filter. Usually UTF-8; only a C++ caller
  // that hands in invalid UTF-8 can get tokens that are not.
  std::string text;
  // Number of positions the token spans.
  std::size_t position_length = 1;

  // Back to the default state, keeping the text's capacity.
  void reset() noexcept;

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace tessary::tokenizer_api
