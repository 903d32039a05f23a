// A tokenizer with its filters behind one boxed interface.
//
// `TextAnalyzer` owns one `BoxableTokenizer` holding the whole chain: the
// base tokenizer wrapped by each filter in turn, as nested concrete types, so
// only the outermost stream is called virtually. Copying an analyzer copies
// the chain (`box_clone`): copies are independent and each may run on its own
// thread. One analyzer tokenizes one text at a time: its stream borrows the
// analyzer's token and scratch buffers until the stream is destroyed.
//
//   TextAnalyzer analyzer = TextAnalyzer::builder(SimpleTokenizer())
//                               .filter(RemoveLongFilter(40))
//                               .filter(LowerCaser())
//                               .build();
//
// The analyzer is itself a `Tokenizer` (its stream type is `BoxTokenStream`).
// A moved-from analyzer may only be assigned to or destroyed.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

#include "tessary/tokenizer-api/tokenizer.h"

namespace tessary::tokenizer {

class TextAnalyzer;

template <tokenizer_api::Tokenizer T>
class TextAnalyzerBuilder {
 public:
  explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // Wraps the chain built so far with `filter.transform`.
  template <class F>
    requires tokenizer_api::TokenFilter<F, T>
  [[nodiscard]] auto filter(const F& filter) && {
    return TextAnalyzerBuilder<decltype(filter.transform(std::move(tokenizer_)))>(
        filter.transform(std::move(tokenizer_)));
  }

  [[nodiscard]] TextAnalyzer build() &&;

 private:
  T tokenizer_;
};

class TextAnalyzer {
 public:
  // An analyzer of `tokenizer` alone, without filters.
  template <tokenizer_api::Tokenizer T>
    requires(!std::same_as<T, TextAnalyzer>)
  explicit TextAnalyzer(T tokenizer) : tokenizer_(tokenizer_api::box_tokenizer(std::move(tokenizer))) {}
  // Precondition: `tokenizer` is not null.
  explicit TextAnalyzer(std::unique_ptr<tokenizer_api::BoxableTokenizer> tokenizer) noexcept
      : tokenizer_(std::move(tokenizer)) {}

  template <tokenizer_api::Tokenizer T>
  [[nodiscard]] static TextAnalyzerBuilder<T> builder(T tokenizer) {
    return TextAnalyzerBuilder<T>(std::move(tokenizer));
  }

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // A stream over `text`; it borrows this analyzer and `text`.
  [[nodiscard]] tokenizer_api::BoxTokenStream token_stream(std::string_view text) {
    return tokenizer_->box_token_stream(text);
  }

 private:
  std::unique_ptr<tokenizer_api::BoxableTokenizer> tokenizer_;
};

template <tokenizer_api::Tokenizer T>
TextAnalyzer TextAnalyzerBuilder<T>::build() && {
  return TextAnalyzer(tokenizer_api::box_tokenizer(std::move(tokenizer_)));
}

}  // namespace tessary::tokenizer
