/*
 * Turns an error into its display text: the stored message for syntax errors, a sentence with
 * `limit_` for the two size errors, and fixed text for the rest.
 */
#include "tessary/regex/error.h"

#include <fmt/format.h>

namespace tessary::regex {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Syntax:
      return message_;
    case Kind::CompiledTooBig:
      return fmt::format("Compiled regex exceeds size limit of {} bytes", limit_);
    case Kind::TooManyStates:
      return fmt::format("Compiled regex exceeds size limit of {} states", limit_);
    case Kind::NoLazy:
      return "Lazy reptition operators such as '+?' are not allowed.";
    case Kind::NoEmpty:
      return "Empty match operators are not allowed (hopefully temporary).";
    case Kind::NoBytes:
      return "Byte literals are not allowed.";
  }
  // Reached only if `kind_` holds none of the listed values.
  return message_;
}

}  // namespace tessary::regex
