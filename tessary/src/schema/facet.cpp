/*
 * Converts facets between the slash-separated text form and the encoded form, where a 0x00 byte
 * parts the segments. Parsing strips the escapes, so encoded segments hold their slashes bare, and
 * printing puts the backslash back before each of them.
 */
#include "tessary/src/schema/facet.h"

#include <fmt/format.h>

#include <cstddef>

namespace tessary {

std::string FacetParseError::to_string() const {
  return fmt::format("Failed to parse the facet string: '{}'", text_);
}

quorvex::Result<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return quorvex::make_error(FacetParseError(std::string(text)));
  std::string encoded;
  encoded.reserve(text.size());
  // Bytes are copied in runs, and starting at 1 drops the leading slash. For "/a\/b/c" the runs
  // are "a", "/b" and "c", which give "a/b", 0x00, "c".
  std::size_t run_start = 1;
  bool escaped = false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // This test comes first so that an escaped slash never reaches the separator branch below.
    if (escaped) {
      // The escaped byte stays in the run that starts at it.
      escaped = false;
      continue;
    }
    const char c = text[i];
    if (c == '/') {
      encoded.append(text.substr(run_start, i - run_start));
      encoded.push_back(FACET_SEP_BYTE);
      run_start = i + 1;
    } else if (c == '\\') {
      encoded.append(text.substr(run_start, i - run_start));
      run_start = i + 1;
      escaped = true;
    }
  }
  // run_start may equal the length (trailing slash or lone backslash).
  encoded.append(text.substr(run_start));
  return Facet(std::move(encoded));
}

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 8);
  out.push_back('/');
  for (const char c : encoded_) {
    if (c == FACET_SEP_BYTE) {
      out.push_back('/');
    } else if (c == '/') {
      out.append("\\/");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Facet::debug_string() const { return "Facet(" + to_string() + ")"; }

}  // namespace tessary
