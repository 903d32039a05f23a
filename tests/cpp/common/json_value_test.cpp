/*
 * Pins the rules for JSON values that are compared, normalized, or read back from stored bytes.
 * Integers are equal by value whatever their signedness, but an integer never equals a float, at
 * any depth. Stored text is decoded only up to a nesting cap and only if it is one complete value.
 * Very deep inputs go through both comparison and parsing, where a call per level could exhaust
 * the stack.
 */
#include "src/common/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace quorvex {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

struct EqualityCase {
  const char* name;
  Json a;
  Json b;
  bool equal;
};

TEST(JsonStrictEqual, TableOfKinds) {
  // Json(5) is held as signed and Json(5u) as unsigned, yet they must be equal. The opposite trap
  // is -1 against the largest uint64_t: both have the same 64 bits, so comparing after a cast
  // would wrongly call them equal.
  const EqualityCase cases[] = {
      {"int vs same int", Json(5), Json(5u), true},
      {"int vs float", Json(5u), Json(5.0), false},
      {"float vs float", Json(5.0), Json(5.0), true},
      {"zero and negative zero", Json(0.0), Json(-0.0), true},
      {"true vs 1", Json(true), Json(1u), false},
      {"false vs 0", Json(false), Json(0), false},
      {"null vs null", Json(nullptr), Json(nullptr), true},
      {"null vs false", Json(nullptr), Json(false), false},
      {"negative ints", Json(int64_t{-3}), Json(int64_t{-3}), true},
      {"negative int vs unsigned max", Json(int64_t{-1}), Json(std::numeric_limits<uint64_t>::max()),
       false},
      {"signed 7 vs unsigned 7", Json(int64_t{7}), Json(uint64_t{7}), true},
      {"string bytes", Json("Ann"), Json("ann"), false},
      {"string vs number", Json("5"), Json(5u), false},
      {"array order matters", parse(R"(["a","b"])"), parse(R"(["b","a"])"), false},
      {"array equal", parse(R"(["a",1,[2.5]])"), parse(R"(["a",1,[2.5]])"), true},
      {"array nested kind", parse("[1]"), parse("[1.0]"), false},
      {"array length", parse("[1]"), parse("[1,1]"), false},
      {"object equal", parse(R"({"a":1,"b":{"c":null}})"), parse(R"({"b":{"c":null},"a":1})"), true},
      {"object other key", parse(R"({"a":1})"), parse(R"({"b":1})"), false},
      {"object nested kind", parse(R"({"a":{"b":2}})"), parse(R"({"a":{"b":2.0}})"), false},
      {"object size", parse(R"({"a":1})"), parse(R"({"a":1,"b":1})"), false},
      {"empty array vs empty object", parse("[]"), parse("{}"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_equal(c.a, c.b), c.equal) << c.name;
    // The swapped call catches a one-sided walk: every key of {"a":1} is found in {"a":1,"b":1},
    // but not the other way round.
    EXPECT_EQ(strict_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

TEST(JsonStrictEqual, DeepNestingDoesNotRecurse) {
  // Builds the nesting with a loop, so the helper does not recurse either. The pointer to the
  // innermost array stays valid because an outer array gets no further element once the loop has
  // stepped into it. A depth of 2 gives [[[leaf]]].
  const auto nest = [](int depth, Json leaf) {
    Json root = Json::array();
    Json* innermost = &root;
    for (int i = 0; i < depth; ++i) {
      innermost->push_back(Json::array());
      innermost = &innermost->back();
    }
    innermost->push_back(std::move(leaf));
    return root;
  };
  EXPECT_TRUE(strict_equal(nest(100000, Json(1u)), nest(100000, Json(1u))));
  // The two values differ only in the leaf, so the answer is right only if the comparison reaches
  // the bottom.
  EXPECT_FALSE(strict_equal(nest(100000, Json(1u)), nest(100000, Json(1.0))));
  Json c = Json::array({Json::array({1})});
  EXPECT_FALSE(strict_equal(c, Json::array({Json::array({1.0})})));
}

TEST(JsonNormalize, NonNegativeIntegersBecomeUnsignedAtEveryDepth) {
  // The int64_t casts make the values start out signed; a plain unsigned literal would pass
  // without any work by normalize. The -2 must stay signed, since no unsigned value can hold it.
  Json v = {{"a", int64_t{5}}, {"b", int64_t{-2}}, {"c", Json::array({int64_t{0}, 1.5, "x"})}};
  normalize(v);
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_EQ(v["a"].get<uint64_t>(), 5u);
  EXPECT_FALSE(v["b"].is_number_unsigned());
  EXPECT_EQ(v["b"].get<int64_t>(), -2);
  EXPECT_TRUE(v["c"][0].is_number_unsigned());
  EXPECT_TRUE(v["c"][1].is_number_float());
  EXPECT_EQ(normalized(Json(int64_t{3})).type(), Json::value_t::number_unsigned);
}

// The span borrows the string's storage. A temporary passed in lives until the end of the full
// expression, so the parse must finish within that expression.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(JsonParseStored, RefusesDamagedTextAndExcessiveNesting) {
  const auto nested = [](int levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  // The cap is inclusive: exactly MAX_STORED_JSON_DEPTH levels decode, and one more is refused.
  const auto at_cap = parse_stored_json(bytes(nested(MAX_STORED_JSON_DEPTH)));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_TRUE(at_cap->is_array());
  EXPECT_FALSE(parse_stored_json(bytes(nested(MAX_STORED_JSON_DEPTH + 1))).has_value());
  // Deep enough to exhaust the stack if anything recursed per level.
  EXPECT_FALSE(parse_stored_json(bytes(std::string(1'000'000, '['))).has_value());
  // This text is balanced and valid JSON, so only its depth can be the reason for refusing it.
  EXPECT_FALSE(parse_stored_json(bytes(nested(1'000'000))).has_value());
  for (const char* damaged : {"", "{", "{\"a\":1} 2", "nul", "{\"a\":}"}) {
    EXPECT_FALSE(parse_stored_json(bytes(damaged)).has_value()) << damaged;
  }
  // Brackets and escaped quotes inside strings are not nesting.
  struct Case {
    std::string text;
    bool parses;
  };
  // The string holds both an escaped quote and, at its end, an escaped backslash. Mistaking either
  // for the other would misplace the end of the string and count its brackets as nesting.
  const std::string tricky = R"("]]\"}[[\\")";
  // The insert offset equals the number of opening brackets, so the string lands inside the
  // innermost array, just before the 1.
  const std::vector<Case> strings = {
      {nested(MAX_STORED_JSON_DEPTH - 1).insert(MAX_STORED_JSON_DEPTH - 1, tricky + ","), true},
      {nested(MAX_STORED_JSON_DEPTH + 1).insert(MAX_STORED_JSON_DEPTH + 1, tricky + ","), false},
      {R"({"k":")" + std::string(5000, '[') + R"("})", true},
      {R"(["\"]]]"])", true},
  };
  for (const Case& c : strings) {
    EXPECT_EQ(parse_stored_json(bytes(c.text)).has_value(), c.parses) << c.text.substr(0, 80);
  }
  const auto value = parse_stored_json(bytes(R"({"b":[3,-1],"a":null})"));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
  EXPECT_FALSE((*value)["b"][1].is_number_unsigned());
  EXPECT_TRUE((*value)["a"].is_null());
}

TEST(JsonNumberAsDouble, KindsAndRounding) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  EXPECT_EQ(number_as_double(Json(uint64_t{9007199254740993ull})), 9007199254740992.0);
  EXPECT_EQ(number_as_double(Json(int64_t{-4})), -4.0);
  EXPECT_EQ(number_as_double(Json(2.5)), 2.5);
  EXPECT_EQ(number_as_double(Json("5")), std::nullopt);
  EXPECT_EQ(number_as_double(Json(true)), std::nullopt);
}

}  // namespace
}  // namespace quorvex
