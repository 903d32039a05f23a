// The tokenizer behind the "whitespace" analyzer.
//
// A token is a maximal run of bytes other than exactly space, tab, line
// feed, form feed and carriage return. Vertical tab, every non-ASCII space
// (U+00A0, U+3000, ...) and bytes that are not UTF-8 are token characters,
// so the scan is byte-wise: no UTF-8 sequence contains those five bytes.
// Case is kept; offsets are byte offsets; positions count tokens from 0.
//
// Ownership and threads as for the simple tokenizer.
#pragma once

#include <cstddef>
#include <string_view>

#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer {

using tokenizer_api::Token;

class WhitespaceTokenStream final : public tokenizer_api::TokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token& token) noexcept : text_(text), token_(&token) {}

  bool advance() override;
  [[nodiscard]] const Token& token() const override { return *token_; }
  [[nodiscard]] Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t cursor_ = 0;
  Token* token_;
};

class WhitespaceTokenizer {
 public:
  [[nodiscard]] WhitespaceTokenStream token_stream(std::string_view text) {
    token_.reset();
    return WhitespaceTokenStream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace tessary::tokenizer
