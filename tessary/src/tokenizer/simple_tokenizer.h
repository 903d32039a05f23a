// The word tokenizer behind the "default" and "en_stem" analyzers.
//
// A token is a maximal run of alphanumeric characters (unicode_tables.h:
// ASCII letters and digits; above U+007F the Alphabetic property or a Number
// category). Everything else separates tokens: spaces, punctuation, symbols,
// the underscore, marks outside Alphabetic, and every byte where no
// well-formed UTF-8 sequence starts. Offsets are byte offsets into the text;
// positions count tokens from 0. No case folding.
//
// The tokenizer owns the token its streams fill; a stream borrows the
// tokenizer and the text. Copies are independent; one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "tessary/src/tokenizer/unicode_tables.h"
#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer {

using tokenizer_api::Token;

class SimpleTokenStream final : public tokenizer_api::TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token) noexcept
      : text_(text), token_(&token), table_(&alphanumeric_table()) {}

  bool advance() override;
  [[nodiscard]] const Token& token() const override { return *token_; }
  [[nodiscard]] Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  // Byte offset of the next character to look at.
  std::size_t cursor_ = 0;
  Token* token_;
  const AlphanumericTable* table_;
};

class SimpleTokenizer {
 public:
  // Resets the token; the stream borrows this tokenizer and `text`.
  [[nodiscard]] SimpleTokenStream token_stream(std::string_view text) {
    token_.reset();
    return SimpleTokenStream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace tessary::tokenizer
