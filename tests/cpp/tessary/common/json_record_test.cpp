/*
 * Tests reading typed records out of parsed JSON. Text is parsed to a Value, a RecordReader opens
 * it as an object or an array under a list of member names, and typed readers turn the members
 * into C++ values. Each step returns a Result, so the first failure ends the read and reaches the
 * test with its message and its position in the text.
 */
#include "tessary/common/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tessary::json {
namespace {

// A record shaped like a segment's delete meta, plus one optional member,
// read the way the engine's readers use the API.
struct Deletes {
  std::uint32_t num_deleted_docs = 0;
  std::uint64_t opstamp = 0;
  // Stays true when the member is absent.
  bool flag = true;
};

// The indexes given to require and get are positions in the name list passed to open, so
// reordering that list means changing them too. With the final argument 2, an array may leave out
// the flag, but one with a single element is refused.
Result<Deletes> read_deletes(const Value& value) {
  ASSIGN_OR_RETURN(RecordReader r, RecordReader::open(value, "DeleteMeta", {"num_deleted_docs", "opstamp", "flag"}, 2));
  Deletes d;
  ASSIGN_OR_RETURN(const Value* n, r.require(0));
  ASSIGN_OR_RETURN(d.num_deleted_docs, read_u32(*n));
  ASSIGN_OR_RETURN(const Value* o, r.require(1));
  ASSIGN_OR_RETURN(d.opstamp, read_u64(*o));
  // A null pointer means the optional member is absent, which leaves the default in d; a member
  // that is present with the wrong type is still an error.
  if (const Value* f = r.get(2)) {
    ASSIGN_OR_RETURN(d.flag, read_bool(*f));
  }
  return d;
}

Result<Deletes> read_text(const char* text) {
  ASSIGN_OR_RETURN(Value v, parse(text));
  // The record is returned by value and keeps no pointer into v, which is destroyed on return.
  return read_deletes(v);
}

TEST(JsonRecord, AcceptedForms) {
  const struct {
    const char* text;
    std::uint32_t docs;
    std::uint64_t opstamp;
    bool flag;
  } rows[] = {
      {R"({"num_deleted_docs": 3, "opstamp": 9})", 3, 9, true},
      {R"({"opstamp": 9, "num_deleted_docs": 3, "flag": false})", 3, 9, false},
      {R"({"other": [1, {"x": 2}], "num_deleted_docs": 3, "other": 1, "opstamp": 9})", 3, 9, true},
      {R"([3, 9])", 3, 9, true},
      {R"([3, 9, false])", 3, 9, false},
      {R"({"num_deleted_docs": 4294967295, "opstamp": 18446744073709551615})", 4294967295u, UINT64_MAX, true},
  };
  // Object members may come in any order, and unknown ones are ignored even when repeated. Array
  // elements are matched by position. The last row holds the largest u32 and u64 values.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = read_text(row.text);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->num_deleted_docs, row.docs);
    EXPECT_EQ(d->opstamp, row.opstamp);
    EXPECT_EQ(d->flag, row.flag);
  }
}

TEST(JsonRecord, RefusalsWithMessageAndPosition) {
  const struct {
    const char* text;
    const char* shown;
  } rows[] = {
      {"{\"opstamp\": 1}", "missing field `num_deleted_docs` at line 1 column 14"},
      {"{\n  \"num_deleted_docs\": 1,\n  \"opstamp\": 2,\n  \"opstamp\": 3\n}",
       "duplicate field `opstamp` at line 4 column 11"},
      {"[1]", "invalid length 1, expected struct DeleteMeta with 3 elements at line 1 column 3"},
      {"[1, 2, true, 4]", "invalid length 4, expected struct DeleteMeta with 3 elements at line 1 column 15"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeleteMeta at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct DeleteMeta at line 1 column 1"},
      {"{\"num_deleted_docs\": 4294967296, \"opstamp\": 1}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"{\"num_deleted_docs\": -1, \"opstamp\": 1}", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"{\"num_deleted_docs\": 1.0, \"opstamp\": 1}",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {"{\"num_deleted_docs\": 1, \"opstamp\": null}", "invalid type: null, expected u64 at line 1 column 39"},
      {"{\"num_deleted_docs\": 1, \"opstamp\": 2, \"flag\": 1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
  };
  // The column is that of the last character read. A missing field is noticed at the closing
  // brace, column 14 of the first row, and 4294967296 is reported at its last digit, column 31. A
  // repeated member is reported at the closing quote of its second name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = read_text(row.text);
    ASSERT_FALSE(d);
    // The texts are well-formed JSON, so the failure is one of data and not of syntax.
    EXPECT_EQ(d.error().category(), Category::Data);
    EXPECT_EQ(d.error().to_string(), row.shown);
  }
}

TEST(JsonRecord, SingularElementCount) {
  auto v = parse("[]");
  ASSERT_TRUE(v);
  auto r = RecordReader::open(*v, "FacetOptions", {"stored"}, 1);
  ASSERT_FALSE(r);
  // The count of one takes the singular "element", and message() leaves out the position that
  // to_string() adds.
  EXPECT_EQ(r.error().message(), "invalid length 0, expected struct FacetOptions with 1 element");
}

TEST(JsonRecord, VariantsAndTypedReads) {
  auto v = parse(R"(["lz4", "zstd", 5, "x", -3, 2.5])");
  ASSERT_TRUE(v);
  // Refers into v, which must outlive it.
  const Array& a = *v->as_array();
  // The result is the index in the list of accepted names, so "lz4" gives 1.
  EXPECT_EQ(*read_variant(a[0], {"none", "lz4"}), 1u);
  EXPECT_EQ(read_variant(a[1], {"none", "lz4"}).error().to_string(),
            "unknown variant `zstd`, expected one of `none`, `lz4` at line 1 column 14");
  EXPECT_EQ(read_variant(a[2], {"none"}).error().message(),
            "invalid type: integer `5`, expected variant identifier");
  EXPECT_EQ(*read_string(a[3]), "x");
  EXPECT_EQ(read_string(a[2]).error().message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*read_i64(a[4]), -3);
  EXPECT_EQ(*read_i64(a[2]), 5);
  // A negative integer is the right type but out of range, hence "invalid value" and not "invalid
  // type".
  EXPECT_EQ(read_u64(a[4]).error().message(), "invalid value: integer `-3`, expected u64");
  EXPECT_EQ(*read_f64(a[5]), 2.5);
  // Integers are accepted where a floating point number is expected, though read_u32 refuses 1.0.
  EXPECT_EQ(*read_f64(a[4]), -3.0);
  EXPECT_EQ(read_f64(a[3]).error().message(), "invalid type: string \"x\", expected f64");
}

}  // namespace
}  // namespace tessary::json
