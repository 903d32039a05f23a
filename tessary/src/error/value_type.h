// The kind of a stored value as the stored-document decoder sees it.
//
// Its own numbering: neither the stored type codes nor the value types of
// documents, and never converted into either by number.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary {

enum class ValueType : std::uint8_t {
  Null = 0,
  String = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  DateTime = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Array = 11,
  Object = 12,
  JSONObject = 13,
};

// The debug form: the variant name ("U64", "JSONObject").
[[nodiscard]] std::string_view value_type_name(ValueType type) noexcept;

}  // namespace tessary
