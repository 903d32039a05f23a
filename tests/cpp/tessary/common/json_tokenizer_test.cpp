/*
 * Drives the tokenizer one token at a time and checks token order, positions and where errors
 * appear. Callers loop on next until done reports that the single top-level value is complete,
 * then call finish to check that only whitespace remains. Tokens are flattened to short strings so
 * that a whole sequence can be compared at once.
 */
#include "tessary/common/json_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::json {
namespace {

std::string prefixed(const char* prefix, const std::string& text) {
  std::string out = prefix;
  out += text;
  return out;
}

// The prefixes keep apart tokens that would print alike, such as the key a and the string a.
// Floats go through std::to_string, which prints six decimals, so 2.5 reads f2.500000.
std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::BeginObject: return "{";
    case TokenKind::EndObject: return "}";
    case TokenKind::BeginArray: return "[";
    case TokenKind::EndArray: return "]";
    case TokenKind::Key: return prefixed("key:", t.text);
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return t.boolean ? "true" : "false";
    case TokenKind::U64: return prefixed("u", std::to_string(t.u64));
    case TokenKind::I64: return prefixed("i", std::to_string(t.i64));
    case TokenKind::F64: return prefixed("f", std::to_string(t.f64));
    case TokenKind::String: return prefixed("s:", t.text);
  }
  return "?";
}

TEST(JsonTokenizer, TokensInTextOrderWithPositions) {
  Tokenizer tokens("{\"a\": [1, -2, 2.5, \"x\"],\n \"b\": {\"c\": null, \"d\": true}}  ");
  std::vector<std::string> seen;
  std::vector<Position> positions;
  while (!tokens.done()) {
    auto t = tokens.next();
    ASSERT_TRUE(t) << t.error().to_string();
    seen.push_back(describe(*t));
    positions.push_back(t->position);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{", "key:a", "[", "u1", "i-2", "f2.500000", "s:x", "]", "key:b", "{",
                                            "key:c", "null", "key:d", "true", "}", "}"}));
  EXPECT_EQ(positions[1], (Position{1, 4}));   // closing quote of "a"
  EXPECT_EQ(positions[8], (Position{2, 4}));   // closing quote of "b" on the second line
  EXPECT_EQ(positions.back(), (Position{2, 29}));
  // The input ends in two spaces, which finish must accept after done has turned true.
  EXPECT_TRUE(tokens.finish());
}

TEST(JsonTokenizer, StopsAfterOneValue) {
  Tokenizer tokens("[] [1]");
  ASSERT_TRUE(tokens.next());
  ASSERT_TRUE(tokens.next());
  EXPECT_TRUE(tokens.done());
  // Two tokens, [ and ], complete the value, so the offset stays at 2, before the space. The
  // second array is noticed only by finish, which skips the space and reports column 4.
  EXPECT_EQ(tokens.offset(), 2u);
  auto trailing = tokens.finish();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 4");
}

TEST(JsonTokenizer, StructureErrorsArriveAtTheFaultyToken) {
  Tokenizer tokens("{\"a\": 1, \"b\" 2}");
  ASSERT_TRUE(tokens.next());  // {
  ASSERT_TRUE(tokens.next());  // key a
  ASSERT_TRUE(tokens.next());  // 1
  // The colon is checked while the key token is produced, so this call fails at the 2 in column 14
  // and does not return key b first.
  auto bad = tokens.next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "expected `:` at line 1 column 14");
}

}  // namespace
}  // namespace tessary::json
