// A text that already carries its tokens, and the stream that replays them.
//
// `PreTokenizedStream` yields the stored tokens exactly as stored (texts,
// offsets, positions, position lengths), in stored order; no analyzer runs.
// Reading the current token before the first `advance`, or after `advance`
// returned false, is a programming error (InvariantViolation).
//
// JSON form, kept inside stored documents: the compact object
// {"text":..,"tokens":[{"offset_from":..,"offset_to":..,"position":..,
// "text":..,"position_length":..},..]} with the keys in that order. Reading
// requires every key, ignores other keys, refuses a key given twice and also
// accepts each object as an array of its values in that order. Errors are
// the engine JSON layer's (with line and column); writing fails only for a
// text that is not UTF-8.
//
// Plain values; a stream belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/json.h"
#include "tessary/tokenizer-api/token_stream.h"

namespace tessary::tokenizer {

using tokenizer_api::Token;

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  [[nodiscard]] json::Result<std::string> to_json() const;
  [[nodiscard]] static json::Result<PreTokenizedString> from_json(std::string_view json_text);

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

class PreTokenizedStream final : public tokenizer_api::TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString tokenized_string) noexcept
      : tokenized_string_(std::move(tokenized_string)) {}

  bool advance() override;
  [[nodiscard]] const Token& token() const override;
  [[nodiscard]] Token& token_mut() override;

 private:
  PreTokenizedString tokenized_string_;
  // -1 before the first `advance`.
  std::int64_t current_token_ = -1;
};

}  // namespace tessary::tokenizer
