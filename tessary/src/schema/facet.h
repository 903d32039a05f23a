// Hierarchical facets such as /category/books/fiction.
//
// A `Facet` holds its encoded form: the segments joined by single 0x00
// bytes, without a leading separator. The root facet is the empty string; an
// empty segment stays in place (two 0x00 in a row). The text form puts "/"
// before every segment, so the root reads "/" and the segments a and b read
// "/a/b"; inside a segment, "\/" stands for a slash and a backslash makes the
// next character literal.
//
// Plain values; safe from any thread. The only error is `FacetParseError`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/common/result.h"

namespace tessary {

inline constexpr char FACET_SEP_BYTE = '\x00';

class FacetParseError {
 public:
  explicit FacetParseError(std::string text) : text_(std::move(text)) {}
  // The rejected text.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // "Failed to parse the facet string: '{}'"
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const FacetParseError&, const FacetParseError&) = default;

 private:
  std::string text_;
};

class Facet {
 public:
  // The root facet.
  Facet() = default;

  [[nodiscard]] static Facet root() { return Facet(); }
  // Parses the text form. Fails when the text is empty or does not start
  // with '/'. A trailing lone backslash is dropped.
  [[nodiscard]] static quorvex::Result<Facet, FacetParseError> from_text(std::string_view text);
  // Wraps an encoded string as it is (from a term or a stored value).
  [[nodiscard]] static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  [[nodiscard]] const std::string& encoded_str() const noexcept { return encoded_; }
  [[nodiscard]] bool is_root() const noexcept { return encoded_.empty(); }

  // The text form, each slash inside a segment written as "\/".
  [[nodiscard]] std::string to_string() const;
  // "Facet(" + text form + ")".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Facet&, const Facet&) = default;
  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}

  std::string encoded_;
};

}  // namespace tessary
