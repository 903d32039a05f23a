// The filter that replaces every token by its Snowball stem.
//
// `Language` chooses the algorithm (libstemmer's, UTF-8). Offsets and
// positions are left alone. A token that is not valid UTF-8 (possible only
// from C++ callers) or longer than the stemmer can take is passed through
// unchanged.
//
// The Snowball stemmer object is not thread-safe and its result buffer is
// overwritten by the next call, so every copy of a `StemmerFilter` (one per
// analyzer copy) owns its own stemmer, created on first use, and the stem is
// copied out at once. Ownership and threads as for the wrapped tokenizer.
// Failing to allocate a stemmer throws std::bad_alloc, as any allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessary/tokenizer-api/tokenizer.h"

struct sb_stemmer;

namespace tessary::tokenizer {

enum class Language : std::uint8_t {
  Arabic = 0,
  Danish = 1,
  Dutch = 2,
  English = 3,
  Finnish = 4,
  French = 5,
  German = 6,
  Greek = 7,
  Hungarian = 8,
  Italian = 9,
  Norwegian = 10,
  Portuguese = 11,
  Romanian = 12,
  Russian = 13,
  Spanish = 14,
  Swedish = 15,
  Tamil = 16,
  Turkish = 17,
};

// libstemmer's algorithm name for `language` ("english").
[[nodiscard]] const char* stemmer_algorithm_name(Language language) noexcept;

// One owned Snowball stemmer. Copies and moves leave the source alone and
// start without a stemmer of their own.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language) noexcept : language_(language) {}
  SnowballStemmer(const SnowballStemmer& other) noexcept : language_(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other) noexcept;
  SnowballStemmer(SnowballStemmer&& other) noexcept : language_(other.language_) {}
  SnowballStemmer& operator=(SnowballStemmer&& other) noexcept { return *this = other; }
  ~SnowballStemmer();

  // Replaces `text` by its stem, through `scratch` (swapped with `text`).
  void stem(std::string& text, std::string& scratch);

 private:
  Language language_;
  sb_stemmer* stemmer_ = nullptr;
};

template <tokenizer_api::TokenStreamType S>
class StemmerTokenStream final : public tokenizer_api::TokenStream {
 public:
  StemmerTokenStream(S tail, SnowballStemmer& stemmer, std::string& buffer)
      : tail_(std::move(tail)), stemmer_(&stemmer), buffer_(&buffer) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    stemmer_->stem(tail_.token_mut().text, *buffer_);
    return true;
  }
  [[nodiscard]] const tokenizer_api::Token& token() const override { return tail_.token(); }
  [[nodiscard]] tokenizer_api::Token& token_mut() override { return tail_.token_mut(); }

 private:
  S tail_;
  SnowballStemmer* stemmer_;
  std::string* buffer_;
};

template <tokenizer_api::Tokenizer T>
class StemmerFilter {
 public:
  StemmerFilter(Language stemmer_algorithm, T inner)
      : stemmer_algorithm_(stemmer_algorithm), inner_(std::move(inner)), stemmer_(stemmer_algorithm) {}

  [[nodiscard]] auto token_stream(std::string_view text) {
    return StemmerTokenStream<decltype(inner_.token_stream(text))>(inner_.token_stream(text), stemmer_, buffer_);
  }
  [[nodiscard]] Language language() const noexcept { return stemmer_algorithm_; }

 private:
  Language stemmer_algorithm_;
  T inner_;
  SnowballStemmer stemmer_;
  std::string buffer_;
};

class Stemmer {
 public:
  explicit Stemmer(Language language = Language::English) noexcept : stemmer_algorithm_(language) {}

  template <tokenizer_api::Tokenizer T>
  [[nodiscard]] StemmerFilter<T> transform(T tokenizer) const {
    return StemmerFilter<T>(stemmer_algorithm_, std::move(tokenizer));
  }

 private:
  Language stemmer_algorithm_;
};

}  // namespace tessary::tokenizer
