/*
 * Turns a value type into its variant name, as a view of a string literal that needs no
 * allocation.
 */
#include "tessary/src/schema/type.h"

namespace tessary {

std::string_view type_debug_name(Type type) noexcept {
  switch (type) {
    case Type::Str:
      return "Str";
    case Type::U64:
      return "U64";
    case Type::I64:
      return "I64";
    case Type::F64:
      return "F64";
    case Type::Bool:
      return "Bool";
    case Type::Date:
      return "Date";
    case Type::Facet:
      return "Facet";
    case Type::Bytes:
      return "Bytes";
    case Type::Json:
      return "Json";
    case Type::IpAddr:
      return "IpAddr";
  }
  // Reached only by a value outside the enumerators, such as an unchecked cast.
  return "Unknown";
}

}  // namespace tessary
