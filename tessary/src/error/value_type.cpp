/*
 * Turns a value kind into its debug name through one switch over string literals, so the returned
 * view never dangles and nothing is allocated.
 */
#include "tessary/src/error/value_type.h"

namespace tessary {

std::string_view value_type_name(ValueType type) noexcept {
  switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  // Reached only when a number outside the enum was cast to it, such as 14; the named kinds, 0 to
  // 13, have all returned above.
  return "Unknown";
}

}  // namespace tessary
