/*
 * Maps each language to a libstemmer algorithm and manages the stemmer that does the work. The
 * first stem call that gets past the input checks creates the stemmer; it is then kept for later
 * tokens and freed by the destructor or by assigning another language.
 */
#include "tessary/src/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>

#include "src/common/utf8.h"

namespace tessary::tokenizer {

const char* stemmer_algorithm_name(Language language) noexcept {
  switch (language) {
    case Language::Arabic: return "arabic";
    case Language::Danish: return "danish";
    case Language::Dutch: return "dutch";
    case Language::English: return "english";
    case Language::Finnish: return "finnish";
    case Language::French: return "french";
    case Language::German: return "german";
    case Language::Greek: return "greek";
    case Language::Hungarian: return "hungarian";
    case Language::Italian: return "italian";
    case Language::Norwegian: return "norwegian";
    case Language::Portuguese: return "portuguese";
    case Language::Romanian: return "romanian";
    case Language::Russian: return "russian";
    case Language::Spanish: return "spanish";
    case Language::Swedish: return "swedish";
    case Language::Tamil: return "tamil";
    case Language::Turkish: return "turkish";
  }
  // Reached only by a value cast to Language that names no enumerator.
  return "english";
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) noexcept {
  // With equal languages the existing stemmer still fits and is kept. Otherwise it is freed and
  // left null, so that stem creates one for the new language.
  if (this != &other && language_ != other.language_) {
    if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
    stemmer_ = nullptr;
    language_ = other.language_;
  }
  return *this;
}

SnowballStemmer::~SnowballStemmer() {
  if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
}

void SnowballStemmer::stem(std::string& text, std::string& scratch) {
  // The size check makes the cast to int in the stemmer call below lossless.
  if (text.size() > static_cast<std::size_t>(INT_MAX) || !quorvex::is_valid_utf8(text)) return;
  if (stemmer_ == nullptr) {
    stemmer_ = sb_stemmer_new(stemmer_algorithm_name(language_), "UTF_8");
    if (stemmer_ == nullptr) throw std::bad_alloc();
  }
  const sb_symbol* stemmed = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()),
                                             static_cast<int>(text.size()));
  if (stemmed == nullptr) throw std::bad_alloc();
  const int length = sb_stemmer_length(stemmer_);
  scratch.assign(reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(length));
  // The swap leaves the old token text in scratch, whose storage the next call can reuse.
  text.swap(scratch);
}

}  // namespace tessary::tokenizer
