// The default analyzers and the built-in tokenizers over a table of texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessary/src/tokenizer/facet_tokenizer.h"
#include "tessary/src/tokenizer/lower_caser.h"
#include "tessary/src/tokenizer/raw_tokenizer.h"
#include "tessary/src/tokenizer/simple_tokenizer.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"
#include "tessary/src/tokenizer/whitespace_tokenizer.h"

namespace tessary::tokenizer {
namespace {

using tokenizer_api::Token;

// One token as a test expects it. The defaulted equality lets the gmock matchers compare tokens,
// and the stream operator makes their failure messages readable.
struct Expected {
  std::string text;
  // Start and end are byte offsets into the source text, not the token's own text, so their
  // difference can differ from text.size() once a filter has changed the token.
  std::size_t from;
  std::size_t to;
  std::size_t position;
  friend bool operator==(const Expected&, const Expected&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Expected& e) {
    os << "{\"";
    // Bytes outside printable ASCII appear as two hex digits, so broken UTF-8 stays visible in
    // failures. The unsigned type matters: with a signed char, a byte such as 0xFF would give a
    // negative index into hex.
    for (unsigned char c : e.text) {
      if (c >= 0x20 && c < 0x7F) {
        os << c;
      } else {
        static const char* hex = "0123456789abcdef";
        os << "\\x" << hex[c >> 4] << hex[c & 15];
      }
    }
    return os << "\", " << e.from << ".." << e.to << ", pos " << e.position << "}";
  }
};

// Drains a stream into a vector. The forwarding reference accepts both temporaries and named
// streams. Each token is copied because the stream reuses one token object as it advances. A
// position length of 1 is checked here, so Expected has no field for it.
template <class Stream>
std::vector<Expected> collect(Stream&& stream) {
  std::vector<Expected> out;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

std::vector<Expected> analyze(const std::string& name, const std::string& text) {
  auto analyzer = TokenizerManager::default_manager().get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  // An unknown name has already failed the test above; returning early avoids dereferencing an
  // empty result.
  if (!analyzer) return {};
  return collect(analyzer->token_stream(text));
}

struct Case {
  const char* label;
  const char* analyzer;
  std::string text;
  std::vector<Expected> tokens;
};

TEST(DefaultAnalyzers, TokenTable) {
  // These strings sit on both sides of the length limit: a token of 39 bytes is kept and one of 40
  // is dropped.
  const std::string forty(40, 'x');
  const std::string thirty_nine(39, 'y');
  std::string twenty_e_acute;
  // Twenty letters of two bytes each make 40 bytes, which shows that the limit counts bytes and
  // not characters.
  for (int i = 0; i < 20; ++i) twenty_e_acute += "\xC3\xA9";
  // Removes one whole two-byte letter, leaving 38 bytes; cutting a single byte would leave a
  // broken sequence at the front.
  std::string nineteen_e_acute = twenty_e_acute.substr(2);

  // Offsets refer to the input even where lower-casing changes the length: the two bytes C4 B0
  // become three bytes but keep 0..2. A dropped token still uses up a position, so in the 40-byte
  // case "cd" starts at 3 + 40 + 1 = 44 with position 2. Some literals are split, as in "\xFF"
  // "cd", because a hex escape swallows every hex digit that follows it.
  const std::vector<Case> cases = {
      {"underscore separates, byte offsets", "default", "Hello, World_42 na\xC3\xAFve",
       {{"hello", 0, 5, 0}, {"world", 7, 12, 1}, {"42", 13, 15, 2}, {"na\xC3\xAFve", 16, 22, 3}}},
      {"40-byte ASCII token dropped, position gap", "default", "ab " + forty + " cd",
       {{"ab", 0, 2, 0}, {"cd", 44, 46, 2}}},
      {"39-byte token kept", "default", thirty_nine, {{thirty_nine, 0, 39, 0}}},
      {"40 bytes of two-byte letters dropped", "default", "a " + twenty_e_acute + " b",
       {{"a", 0, 1, 0}, {"b", 43, 44, 2}}},
      {"38 bytes of two-byte letters kept", "default", nineteen_e_acute, {{nineteen_e_acute, 0, 38, 0}}},
      {"length checked before lower-casing", "default", "\xC4\xB0", {{"i\xCC\x87", 0, 2, 0}}},
      {"no final sigma", "default", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
       {{"\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83", 0, 10, 0}}},
      {"decomposed accent separates", "default", "cafe\xCC\x81", {{"cafe", 0, 4, 0}}},
      {"Arabic-Indic digits", "default", "\xD9\xA3\xD9\xA4", {{"\xD9\xA3\xD9\xA4", 0, 4, 0}}},
      {"roman numeral (Nl), lower-cased", "default", "\xE2\x85\xAB", {{"\xE2\x85\xBB", 0, 3, 0}}},
      {"vulgar fraction (No)", "default", "\xC2\xBD", {{"\xC2\xBD", 0, 2, 0}}},
      {"emoji separates", "default", "a\xF0\x9F\x98\x80" "b", {{"a", 0, 1, 0}, {"b", 5, 6, 1}}},
      {"underscore", "default", "a_b", {{"a", 0, 1, 0}, {"b", 2, 3, 1}}},
      {"hyphen", "default", "a-b", {{"a", 0, 1, 0}, {"b", 2, 3, 1}}},
      {"soft hyphen", "default", "a\xC2\xAD" "b", {{"a", 0, 1, 0}, {"b", 3, 4, 1}}},
      {"CJK run", "default", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0, 9, 0}}},
      {"mixed case Latin-1", "default", "\xC3\x80PFEL", {{"\xC3\xA0pfel", 0, 6, 0}}},
      {"nothing but separators", "default", " ,;-_ ", {}},
      {"empty", "default", "", {}},
      {"invalid byte separates", "default", "ab\xFF" "cd", {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}},
      {"letters above U+007F start, continue and end ASCII runs", "default", "..\xC3\xA9t\xC3\xA9 Ab\xC3\x89 \xC3\x89",
       {{"\xC3\xA9t\xC3\xA9", 2, 7, 0}, {"ab\xC3\xA9", 8, 12, 1}, {"\xC3\xA9", 13, 15, 2}}},
      {"surrogate encoding separates", "default", "ab\xED\xA0\x80" "cd", {{"ab", 0, 2, 0}, {"cd", 5, 7, 1}}},
      {"over-long form separates", "default", "a\xC0\xAF" "b", {{"a", 0, 1, 0}, {"b", 3, 4, 1}}},
      {"truncated sequence at the end", "default", "ab\xE6\x97", {{"ab", 0, 2, 0}}},
      {"stemming after lower-casing", "en_stem", "Running dogs", {{"run", 0, 7, 0}, {"dog", 8, 12, 1}}},
      {"stemmer keeps long-token gap", "en_stem", "cats " + forty + " jumped",
       {{"cat", 0, 4, 0}, {"jump", 46, 52, 2}}},
      {"whitespace set", "whitespace", "A\vb c\xC2\xA0" "d", {{"A\vb", 0, 3, 0}, {"c\xC2\xA0" "d", 4, 8, 1}}},
      {"whitespace separators", "whitespace", "\t x\ny\fz\r ", {{"x", 2, 3, 0}, {"y", 4, 5, 1}, {"z", 6, 7, 2}}},
      {"ideographic space is a token character", "whitespace", "a\xE3\x80\x80" "b", {{"a\xE3\x80\x80" "b", 0, 5, 0}}},
      {"invalid byte is ordinary for whitespace", "whitespace", "ab\xFF" "c d", {{"ab\xFF" "c", 0, 4, 0}, {"d", 5, 6, 1}}},
      {"raw empty", "raw", "", {{"", 0, 0, 0}}},
      {"raw keeps everything", "raw", "Foo Bar", {{"Foo Bar", 0, 7, 0}}},
      {"raw invalid bytes", "raw", "\xFF\xFE", {{"\xFF\xFE", 0, 2, 0}}},
  };
  for (const Case& c : cases) {
    // The matcher demands the same tokens in the same order with none left over, so an empty list
    // means that no token may appear.
    EXPECT_THAT(analyze(c.analyzer, c.text), ::testing::ElementsAreArray(c.tokens)) << c.label;
  }
}

TEST(DefaultAnalyzers, StreamRestartsPositionsAndOffsetsForEachText) {
  auto analyzer = TokenizerManager::default_manager().get("default");
  ASSERT_TRUE(analyzer.has_value());
  EXPECT_EQ(collect(analyzer->token_stream("one two three")).size(), 3u);
  // Had state carried over from the first text, this token would not be back at position 0 and
  // offset 0.
  EXPECT_THAT(collect(analyzer->token_stream("Four")), ::testing::ElementsAre(Expected{"four", 0, 4, 0}));
}

// An analyzer builds its stream in storage of its own while no other
// stream of it is alive, and on the heap otherwise; whichever the place, a
// stream gives the tokens of its text, and a released place is used again.
TEST(DefaultAnalyzers, StreamsInLentStorageAndOnTheHeapGiveTheSameTokens) {
  // The checks see only tokens, not where a stream was built, so a mistake in lending the storage
  // shows up here as wrong output.
  auto analyzer = TokenizerManager::default_manager().get("default");
  ASSERT_TRUE(analyzer.has_value());
  const std::vector<Expected> ab = {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}};
  const std::vector<Expected> ef = {{"ef", 0, 2, 0}};

  // One after another: each in the storage the previous one left.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collect(analyzer->token_stream("Ab cD")), ab);

  // Made while another is alive: on the heap. The streams share the
  // analyzer's token, so only the newer one is read.
  {
    auto in_place = analyzer->token_stream("xx");
    auto on_heap = analyzer->token_stream("EF");
    EXPECT_EQ(collect(on_heap), ef);
    // Moved out and back, the stream still owns its place.
    tokenizer_api::BoxTokenStream moved = std::move(in_place);
    in_place = std::move(moved);
  }
  // Replacing a live stream by move assignment releases its place.
  auto replaced = analyzer->token_stream("xx");
  // The right-hand stream is built while the old one still lives; only then does the assignment
  // replace the old one.
  replaced = analyzer->token_stream("ef");
  EXPECT_EQ(collect(replaced), ef);
  EXPECT_EQ(collect(analyzer->token_stream("ab cd")), ab);
}

TEST(DefaultAnalyzers, NextAndTokenMut) {
  // Uses the tokenizer without any filter and steps by hand, where the other tests use process.
  SimpleTokenizer tokenizer;
  auto stream = tokenizer.token_stream("ab cd");
  const Token* first = stream.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "ab");
  // An edit through token_mut is visible through token until the next step. The replacement is
  // longer than "cd", so the check after that step also shows that the old text is replaced whole.
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.token().text, "cd");
  EXPECT_EQ(stream.next(), nullptr);
  // Stepping again after the end keeps reporting the end.
  EXPECT_FALSE(stream.advance());
}

TEST(LowerCaser, InvalidBytesStayAndMappingsAreContextFree) {
  struct LowerCase {
    std::string in;
    std::string out;
  };
  // Stray and cut-off bytes pass through while the letters around them are still lowered. Two
  // capital sigmas give two plain small sigmas, without the special word-final form. The result
  // may be longer than the input (C4 B0 grows from two bytes to three) or shorter (the Kelvin sign
  // shrinks from three to one).
  const std::vector<LowerCase> cases = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xFF\xC3\x80" "B", "\xFF\xC3\xA0" "b"},
      {"\xC3\x80\xE6", "\xC3\xA0\xE6"},
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},
      {"\xC4\xB0X", "i\xCC\x87x"},
      {"\xE2\x84\xAA", "k"},  // KELVIN SIGN
  };
  // Shared by all cases, so anything left behind by one call must not leak into the next result.
  std::string scratch;
  for (const auto& c : cases) {
    std::string text = c.in;
    to_lowercase(text, scratch, lowercase_table());
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(LowerCaser, EveryAsciiByteAtEveryWordOffsetAndBeforeOtherCharacters) {
  // ASCII is lowered eight bytes at a time: every byte, at each of the
  // eight places in a word, and ASCII runs of several words that end in a
  // character above U+007F.
  const auto lower_ascii = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return s;
  };
  std::string every;
  for (int c = 0; c < 128; ++c) every.push_back(static_cast<char>(c));
  std::string scratch;
  for (std::size_t shift = 0; shift < 8; ++shift) {
    // Rotating by shift moves each byte one place earlier per round. 'A' (65) is at index 65 at
    // first, place 1 of its word, then at index 64, place 0, then at index 63, place 7. After
    // eight rounds each byte has stood at all eight places.
    std::string text = every.substr(shift) + every.substr(0, shift);
    const std::string want = lower_ascii(text);
    to_lowercase(text, scratch, lowercase_table());
    EXPECT_EQ(text, want) << shift;
  }
  // Lengths 0 to 19 end the ASCII run at every place in a word, after zero, one or two full words.
  // The string opens with the letters at the edges of both ranges and their outside neighbours (@
  // and [, ` and {), where a range test that is off by one would show. The final X checks that
  // lowering resumes after the two-byte character.
  for (std::size_t len = 0; len < 20; ++len) {
    const std::string ascii = std::string("@AZ[`az{QWERTYUIOPASDFGHJKL").substr(0, len);
    std::string text = ascii + "\xC3\x80" "X";
    to_lowercase(text, scratch, lowercase_table());
    EXPECT_EQ(text, lower_ascii(ascii) + "\xC3\xA0" "x") << len;
  }
}

TEST(FacetTokenizer, YieldsRootThenEveryPrefixAtPositionZero) {
  FacetTokenizer tokenizer;
  // The explicit length is needed because the text contains zero bytes, at which a plain literal
  // conversion would stop. Those bytes separate the segments, so the prefixes end before each of
  // them and at the end of the text.
  const std::string path("a\0bc\0d", 6);
  EXPECT_THAT(collect(tokenizer.token_stream(path)),
              ::testing::ElementsAre(Expected{"", 0, 0, 0}, Expected{"a", 0, 0, 0},
                                     Expected{std::string("a\0bc", 4), 0, 0, 0}, Expected{path, 0, 0, 0}));
  EXPECT_THAT(collect(tokenizer.token_stream("")), ::testing::ElementsAre(Expected{"", 0, 0, 0}));
  EXPECT_THAT(collect(tokenizer.token_stream("top")),
              ::testing::ElementsAre(Expected{"", 0, 0, 0}, Expected{"top", 0, 0, 0}));
  // A separator at the very end opens an empty last segment, so the full text follows "a" as one
  // more prefix.
  const std::string trailing("a\0", 2);
  EXPECT_THAT(collect(tokenizer.token_stream(trailing)),
              ::testing::ElementsAre(Expected{"", 0, 0, 0}, Expected{"a", 0, 0, 0}, Expected{trailing, 0, 0, 0}));
}

// Every byte string tokenizes, offsets stay inside the text and the word and
// whitespace tokenizers' tokens are the text between their offsets.
TEST(Tokenizers, ArbitraryBytesStayInBounds) {
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  // Mixes whole characters with lone lead and continuation bytes, so random joins yield valid,
  // cut-off and stray sequences; C3 followed by A9, for example, forms a letter. The zero byte
  // needs the counted constructor, since a literal would convert to an empty string.
  const std::vector<std::string> alphabet = {"a", "Z", " ", "\t", "_", "\xC3", "\xA9", "\xE6\x97\xA5", "\xF0",
                                             "\x9F", "\x80", "\xFF", "\xED\xA0", "\xCE\xA3", std::string(1, '\0')};
  auto manager = TokenizerManager::default_manager();
  auto analyzers = std::vector<std::pair<std::string, TextAnalyzer>>{};
  // Goes through the manager's own list of names, so an analyzer registered later is covered
  // without a change here.
  for (const auto& name : manager.names()) analyzers.emplace_back(name, *manager.get(name));
  FacetTokenizer facets;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Zero pieces are possible, so the empty text is tested too.
    const int pieces = static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i) text += alphabet[rng() % alphabet.size()];
    for (auto& [name, analyzer] : analyzers) {
      analyzer.token_stream(text).process([&](const Token& t) {
        // These checks must come before the substr below, whose length would wrap round if the
        // offsets were reversed and which throws if the start lies beyond the text. A failed
        // ASSERT leaves only this lambda, so the remaining tokens are still visited.
        ASSERT_LE(t.offset_from, t.offset_to) << name;
        ASSERT_LE(t.offset_to, text.size()) << name;
        // Only these two leave the token text as it stood in the source; "default" and "en_stem"
        // alter it, so their text cannot be compared with the slice.
        if (name == "whitespace" || name == "raw") {
          EXPECT_EQ(t.text, text.substr(t.offset_from, t.offset_to - t.offset_from));
        }
      });
    }
    // Without filters the word tokenizer's text is unaltered, so it can be compared with the
    // source slice directly.
    SimpleTokenizer simple;
    simple.token_stream(text).process([&](const Token& t) {
      ASSERT_LE(t.offset_to, text.size());
      EXPECT_EQ(t.text, text.substr(t.offset_from, t.offset_to - t.offset_from));
    });
    std::size_t count = 0;
    facets.token_stream(text).process([&](const Token&) { ++count; });
    // Even an empty text yields the root facet, so the count cannot be zero.
    EXPECT_GE(count, 1u);
  }
}

}  // namespace
}  // namespace tessary::tokenizer
