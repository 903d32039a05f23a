// The filter that drops tokens of `length_limit` bytes or more.
//
// The length is that of the text as the wrapped stream delivers it, so in
// the registry's chains it is measured before lower-casing and stemming. A
// dropped token still used up a position in the wrapped stream: the positions
// of the kept tokens keep a gap where each long token was. Long tokens are
// dropped whole, never cut into shorter wrong terms.
//
// Ownership and threads as for the wrapped tokenizer.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "tessary/tokenizer-api/tokenizer.h"

namespace tessary::tokenizer {

template <tokenizer_api::TokenStreamType S>
class RemoveLongFilterStream final : public tokenizer_api::TokenStream {
 public:
  RemoveLongFilterStream(std::size_t token_length_limit, S tail)
      : token_length_limit_(token_length_limit), tail_(std::move(tail)) {}

  bool advance() override {
    while (tail_.advance()) {
      if (tail_.token().text.size() < token_length_limit_) return true;
    }
    return false;
  }
  [[nodiscard]] const tokenizer_api::Token& token() const override { return tail_.token(); }
  [[nodiscard]] tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  std::size_t token_length_limit_;
  S tail_;
};

template <tokenizer_api::Tokenizer T>
class RemoveLongFilterWrapper {
 public:
  RemoveLongFilterWrapper(std::size_t length_limit, T inner) : length_limit_(length_limit), inner_(std::move(inner)) {}

  [[nodiscard]] auto token_stream(std::string_view text) {
    return RemoveLongFilterStream<decltype(inner_.token_stream(text))>(length_limit_, inner_.token_stream(text));
  }

 private:
  std::size_t length_limit_;
  T inner_;
};

class RemoveLongFilter {
 public:
  // Tokens of `length_limit` bytes or more are dropped (40 in the registry).
  explicit RemoveLongFilter(std::size_t length_limit) noexcept : length_limit_(length_limit) {}

  template <tokenizer_api::Tokenizer T>
  [[nodiscard]] RemoveLongFilterWrapper<T> transform(T tokenizer) const {
    return RemoveLongFilterWrapper<T>(length_limit_, std::move(tokenizer));
  }

 private:
  std::size_t length_limit_;
};

}  // namespace tessary::tokenizer
