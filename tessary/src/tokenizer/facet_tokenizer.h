// The tokenizer of facet values, used by the segment writer directly.
//
// Over a facet's encoded path (segments separated by the byte 0x00) it
// yields the root facet (the empty text) and then every prefix of the path,
// separators included: /a/b gives "", "a" and "a\0b". All tokens are at
// position 0 with offsets 0..0. The token text grows from one token to the
// next and is never cleared in between.
//
// Ownership and threads as for the simple tokenizer.
#pragma once

#include <cstddef>
#include <string_view>

#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer {

using tokenizer_api::Token;

class FacetTokenStream final : public tokenizer_api::TokenStream {
 public:
  enum class State { RootFacetNotEmitted, UpToPosition, Terminated };

  FacetTokenStream(std::string_view text, Token& token) noexcept : text_(text), token_(&token) {}

  bool advance() override;
  [[nodiscard]] const Token& token() const override { return *token_; }
  [[nodiscard]] Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  State state_ = State::RootFacetNotEmitted;
  // In `UpToPosition`: the byte index of the separator before the next
  // segment (0 at the start).
  std::size_t cursor_ = 0;
  Token* token_;
};

class FacetTokenizer {
 public:
  [[nodiscard]] FacetTokenStream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    return FacetTokenStream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace tessary::tokenizer
