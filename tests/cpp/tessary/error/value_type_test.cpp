/*
 * Pins the integer and the printed name of the `ValueType` values in one table. Rows stand in
 * numeric order from 0, so a row's position is the number its value must have, and inserting or
 * moving a row shifts the expectation for those after it.
 */
#include "tessary/src/error/value_type.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(ValueType, NumbersAndDebugNames) {
  const std::pair<ValueType, const char*> rows[] = {
      {ValueType::Null, "Null"},         {ValueType::String, "String"},   {ValueType::U64, "U64"},
      {ValueType::I64, "I64"},           {ValueType::F64, "F64"},         {ValueType::DateTime, "DateTime"},
      {ValueType::Facet, "Facet"},       {ValueType::Bytes, "Bytes"},     {ValueType::IpAddr, "IpAddr"},
      {ValueType::Bool, "Bool"},         {ValueType::PreTokStr, "PreTokStr"}, {ValueType::Array, "Array"},
      {ValueType::Object, "Object"},     {ValueType::JSONObject, "JSONObject"},
  };
  int number = 0;
  for (const auto& [type, name] : rows) {
    EXPECT_EQ(static_cast<int>(type), number++);
    EXPECT_EQ(value_type_name(type), name);
  }
}

}  // namespace
}  // namespace tessary
