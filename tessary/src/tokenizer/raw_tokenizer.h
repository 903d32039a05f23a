// The tokenizer behind the "raw" analyzer: the whole text is one token at
// position 0 and offsets 0..length, also for the empty text.
//
// Ownership and threads as for the simple tokenizer.
#pragma once

#include <string_view>

#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer {

using tokenizer_api::Token;

class RawTokenStream final : public tokenizer_api::TokenStream {
 public:
  explicit RawTokenStream(Token& token) noexcept : token_(&token) {}

  bool advance() override {
    const bool result = has_token_;
    has_token_ = false;
    return result;
  }
  [[nodiscard]] const Token& token() const override { return *token_; }
  [[nodiscard]] Token& token_mut() override { return *token_; }

 private:
  Token* token_;
  bool has_token_ = true;
};

class RawTokenizer {
 public:
  [[nodiscard]] RawTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace tessary::tokenizer
