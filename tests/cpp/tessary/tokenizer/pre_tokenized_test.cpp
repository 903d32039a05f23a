// Pre-tokenized texts: replay and the JSON form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libstemmer.h>

#include <set>
#include <string>

#include "src/common/invariant.h"
#include "tessary/src/tokenizer/pre_tokenized.h"
#include "tessary/src/tokenizer/simple_tokenizer.h"
#include "tessary/src/tokenizer/stemmer.h"

namespace tessary::tokenizer {
namespace {

using tokenizer_api::Token;

// Shared by the tests below as input and expected value. The second token deliberately disagrees
// with its text: bytes 4 to 9 hold "Quick", yet the token says "QUICK" with position 7 and length
// 2. Code that tokenized the text again, instead of using the stored tokens, would therefore give
// a different answer.
PreTokenizedString sample() {
  PreTokenizedString s;
  s.text = "The Quick";
  s.tokens.push_back(Token{0, 3, 0, "The", 1});
  s.tokens.push_back(Token{4, 9, 7, "QUICK", 2});
  return s;
}

TEST(PreTokenizedStream, ReplaysTheStoredTokensVerbatim) {
  PreTokenizedStream stream(sample());
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), (Token{0, 3, 0, "The", 1}));
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), (Token{4, 9, 7, "QUICK", 2}));
  EXPECT_FALSE(stream.advance());
  // An exhausted stream has to keep answering false, so a caller may ask again without restarting
  // it.
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStream, TokenBeforeAdvanceIsAnInvariant) {
  PreTokenizedStream stream(sample());
  try {
    (void)stream.token();
    // FAIL() returns from the test, so the checks on the empty stream run only if token() threw.
    FAIL() << "no invariant";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "TokenStream not initialized. You should call advance() at least once.");
  }
  // The inner braces matter: with parentheses this line would declare a function. With no stored
  // tokens, advance() returns false and there is still no current token, so token_mut() must throw
  // after the call too.
  PreTokenizedStream empty(PreTokenizedString{});
  EXPECT_FALSE(empty.advance());
  EXPECT_THROW((void)empty.token_mut(), quorvex::InvariantViolation);
}

TEST(PreTokenizedString, JsonIsCompactWithKeysInOrderAndRoundTrips) {
  const auto json = sample().to_json();
  ASSERT_TRUE(json.has_value());
  // The comparison is on the exact string, so added whitespace or a changed key order fails here
  // even if the JSON still parses. Adjacent raw literals join into one string.
  EXPECT_EQ(*json,
            R"({"text":"The Quick","tokens":[{"offset_from":0,"offset_to":3,"position":0,"text":"The",)"
            R"("position_length":1},{"offset_from":4,"offset_to":9,"position":7,"text":"QUICK",)"
            R"("position_length":2}]})");
  const auto back = PreTokenizedString::from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, sample());
}

TEST(PreTokenizedString, ReadingAcceptsArraysReordersAndExtraKeys) {
  // An array stands for an object with its fields in written order: text then tokens on the
  // outside, and offset_from, offset_to, position, text, position_length within a token. The
  // second token uses the object form with shuffled keys and an unknown nested value, which is
  // skipped. Both forms can be mixed in one list.
  const auto from_arrays = PreTokenizedString::from_json(R"(["The Quick", [[0, 3, 0, "The", 1],
      {"position_length": 2, "text": "QUICK", "extra": [1, {}], "position": 7, "offset_to": 9, "offset_from": 4}]])");
  ASSERT_TRUE(from_arrays.has_value()) << from_arrays.error().to_string();
  EXPECT_EQ(*from_arrays, sample());
  // Unknown keys are also skipped at the top level, and an empty token list is valid.
  const auto empty = PreTokenizedString::from_json(R"({"tokens": [], "text": "", "x": null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tokens.empty());
}

TEST(PreTokenizedString, ReadingRefusesMalformedJson) {
  // An empty message_part asks only for a refusal, because HasSubstr("") matches whatever the
  // message says. It is used for truncated, trailing or empty input.
  struct Bad {
    const char* json;
    const char* message_part;
  };
  const Bad cases[] = {
      {R"({"text": "a"})", "missing field `tokens`"},
      {R"({"text": "a", "tokens": [{"offset_from": 0, "offset_to": 1, "position": 0, "text": "a"}]})",
       "missing field `position_length`"},
      {R"({"text": "a", "text": "b", "tokens": []})", "duplicate field `text`"},
      {R"({"text": "a", "tokens": {}})", "invalid type"},
      {R"({"text": 5, "tokens": []})", "invalid type"},
      {R"({"text": "a", "tokens": [{"offset_from": -1, "offset_to": 1, "position": 0, "text": "a",
          "position_length": 1}]})", "invalid"},
      {R"(["a"])", "invalid length"},
      {R"({"text": "a", "tokens": []} x)", ""},
      {R"({"text": "a", "tokens": [)", ""},
      {"", ""},
  };
  // The failing JSON is printed with each check, since the table gives its rows no names.
  for (const Bad& c : cases) {
    const auto result = PreTokenizedString::from_json(c.json);
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr(c.message_part)) << c.json;
  }
}

TEST(PreTokenizedString, WritingRefusesTextThatIsNotUtf8) {
  PreTokenizedString s;
  // The byte 0xFF cannot occur in UTF-8, so the writer has to return an error instead of emitting
  // broken JSON.
  s.text = "\xFF";
  EXPECT_FALSE(s.to_json().has_value());
}

TEST(Stemmer, EveryLanguageNamesAnAlgorithmOfTheLibrary) {
  std::set<std::string> available;
  // The library returns an array of names ended by a null pointer, which is the stop condition
  // here.
  for (const char** name = sb_stemmer_list(); *name != nullptr; ++name) available.insert(*name);
  // The loop relies on the enumerators running without gaps from 0 to Turkish. A language placed
  // after Turkish would not be covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(Language::Turkish); ++i) {
    const char* name = stemmer_algorithm_name(static_cast<Language>(i));
    EXPECT_TRUE(available.contains(name)) << name;
    auto filter = Stemmer(static_cast<Language>(i)).transform(SimpleTokenizer());
    std::size_t count = 0;
    // Stems differ between languages, so only what holds for each one is checked: two input words
    // give two tokens, and neither is stemmed down to nothing.
    filter.token_stream("walking talking").process([&](const Token& t) {
      EXPECT_FALSE(t.text.empty());
      ++count;
    });
    EXPECT_EQ(count, 2u) << name;
  }
  // One exact stem is pinned here because the loop above would also accept a filter that leaves
  // words unchanged.
  auto french = Stemmer(Language::French).transform(SimpleTokenizer());
  auto stream = french.token_stream("continuation");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "continu");
}

TEST(Stemmer, InvalidUtf8PassesThroughUnchanged) {
  // The whitespace path is the only one that lets such bytes into a token.
  SnowballStemmer stemmer(Language::English);
  // The same scratch buffer serves both calls, so the second one also shows that a skipped word
  // leaves the stemmer and buffer usable.
  std::string scratch;
  std::string text = "running\xFF";
  stemmer.stem(text, scratch);
  EXPECT_EQ(text, "running\xFF");
  text = "running";
  stemmer.stem(text, scratch);
  EXPECT_EQ(text, "run");
}

}  // namespace
}  // namespace tessary::tokenizer
