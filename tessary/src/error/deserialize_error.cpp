/*
 * Turns a stored decoder error into text by visiting its active alternative, once as a sentence
 * for users and once as a compact form that names the case and its fields. TessaryError embeds the
 * first in its own to_string and the second in its debug_string.
 */
#include "tessary/src/error/deserialize_error.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/src/error/overloaded.h"

namespace tessary {

using quorvex::debug_str;

// The lambdas include no catch-all, so a new alternative in Variant does not compile until both
// visitors handle it.
std::string DeserializeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                               value_type_name(e.type));
          },
          [](const TypeMismatch& e) {
            return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(e.expected),
                               value_type_name(e.actual));
          },
          [](const CorruptedValue& e) {
            // The pointer is followed without a null check, so a CorruptedValue has to be built
            // with a real I/O error.
            return fmt::format("The value could not be read: {}", e.io_error->to_string());
          },
          [](const Custom& e) { return e.message; },
          [](const UnsupportedVersion& e) {
            return fmt::format("Version {}, Max version supported: {}", e.found, e.max_supported);
          },
      },
      v_);
}

// Unlike to_string, which returns a Custom message as it stands, this form passes it through
// debug_str.
std::string DeserializeError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) { return fmt::format("UnsupportedType({})", value_type_name(e.type)); },
          [](const TypeMismatch& e) {
            // Doubled braces are fmt's escape for one literal brace.
            return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(e.expected),
                               value_type_name(e.actual));
          },
          [](const CorruptedValue& e) { return fmt::format("CorruptedValue({})", e.io_error->debug_string()); },
          [](const Custom& e) { return fmt::format("Custom({})", debug_str(e.message)); },
          [](const UnsupportedVersion& e) {
            return fmt::format("UnsupportedVersion({}, {})", e.found, e.max_supported);
          },
      },
      v_);
}

}  // namespace tessary
