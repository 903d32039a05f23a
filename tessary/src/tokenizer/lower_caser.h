// The filter that lower-cases every token.
//
// A pure ASCII text is lowered in place. Any other text is rebuilt in the
// filter's scratch string from each code point's full lowercase mapping taken
// alone, with no context rule (a capital sigma always becomes σ, İ becomes
// "i\u0307"), and swapped with the token text; bytes that are not UTF-8 are
// copied unchanged. Offsets and positions are left alone.
//
// The scratch string lives in the filter and is reused across tokens and
// streams. Ownership and threads as for the wrapped tokenizer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tessary/src/tokenizer/unicode_tables.h"
#include "tessary/tokenizer-api/tokenizer.h"

namespace tessary::tokenizer {

// Lower-cases `text` as described above; `scratch` is working space whose
// content is replaced.
void to_lowercase(std::string& text, std::string& scratch, const LowercaseTable& table);

template <tokenizer_api::TokenStreamType S>
class LowerCaserTokenStream final : public tokenizer_api::TokenStream {
 public:
  LowerCaserTokenStream(std::string& buffer, S tail)
      : buffer_(&buffer), tail_(std::move(tail)), table_(&lowercase_table()) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    to_lowercase(tail_.token_mut().text, *buffer_, *table_);
    return true;
  }
  [[nodiscard]] const tokenizer_api::Token& token() const override { return tail_.token(); }
  [[nodiscard]] tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  std::string* buffer_;
  S tail_;
  const LowercaseTable* table_;
};

template <tokenizer_api::Tokenizer T>
class LowerCaserFilter {
 public:
  explicit LowerCaserFilter(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  [[nodiscard]] auto token_stream(std::string_view text) {
    buffer_.clear();
    return LowerCaserTokenStream<decltype(tokenizer_.token_stream(text))>(buffer_, tokenizer_.token_stream(text));
  }

 private:
  T tokenizer_;
  std::string buffer_;
};

class LowerCaser {
 public:
  template <tokenizer_api::Tokenizer T>
  [[nodiscard]] LowerCaserFilter<T> transform(T tokenizer) const {
    return LowerCaserFilter<T>(std::move(tokenizer));
  }
};

}  // namespace tessary::tokenizer
