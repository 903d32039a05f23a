/*
 * Formats the reason an index cannot be opened and the description of a damaged file. Both types
 * have a single text form, which the wrapping errors embed even in their user-facing messages.
 */
#include "tessary/src/error/incompatibility.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/src/error/overloaded.h"

namespace tessary {

using quorvex::debug_str;

std::string Incompatibility::debug_string() const {
  return std::visit(
      Overloaded{
          [](const IndexMismatch& m) {
            // The index's format version fills two places, and its major and minor make the
            // suggested release; patch is left out in favour of a literal x.
            return fmt::format(
                "Library version: {}, index version: {}. Change tessary to a version compatible with index "
                "format {} (e.g. {}.{}.x) and rebuild your project.",
                m.library_version.index_format_version, m.index_version.index_format_version,
                m.index_version.index_format_version, m.index_version.major, m.index_version.minor);
          },
          [](const CompressionMismatch& m) {
            return fmt::format(
                "Library was compiled with {} compression, index was compressed with {}. Change the feature "
                "flag to {} and rebuild the library",
                debug_str(m.library_compression_format), debug_str(m.index_compression_format),
                debug_str(m.index_compression_format));
          },
      },
      v_);
}

std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  // The test is whether a path is present, not whether it is empty, which is why comment_only
  // resets the field.
  if (filepath_) fmt::format_to(std::back_inserter(out), " (in file `{}`)", debug_str(*filepath_));
  fmt::format_to(std::back_inserter(out), ": {}.", comment_);
  return out;
}

}  // namespace tessary
