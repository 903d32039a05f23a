// A regular expression driving a term dictionary stream yields exactly the
// terms that the DFA accepts when run over every term.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/regex/regex.h"
#include "tessary/src/termdict/term_dictionary.h"

namespace tessary {
namespace {

// Runs the automaton over every byte of the key without stopping at a dead state, which makes it a
// plain yardstick for the stream's pruned walk.
bool accepts(const regex::Regex& re, const std::string& key) {
  regex::Regex::State s = re.start();
  for (const char c : key) s = re.accept(s, static_cast<std::uint8_t>(c));
  return re.is_match(s);
}

TEST(RegexStream, SearchEqualsFilteringEveryTerm) {
  std::mt19937 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    std::string k;
    // Up to seven pieces, each a two-byte character, a digit or a letter from a to f. A length of
    // 0 gives the empty key, which the dictionary must handle too.
    const std::size_t len = rng() % 8;
    for (std::size_t j = 0; j < len; ++j) {
      const int pick = static_cast<int>(rng() % 12);
      if (pick == 0) {
        k += "\xc3\xa9";
      } else if (pick == 1) {
        k.push_back(static_cast<char>('0' + rng() % 10));
      } else {
        k.push_back(static_cast<char>('a' + rng() % 6));
      }
    }
    keys.push_back(k);
  }
  // std::string compares bytes as unsigned, so the two-byte character sorts after the letters. The
  // expected lists below are filtered from this order, and the stream must yield its terms in the
  // same one.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto builder = termdict::TermDictionaryBuilder<VecSink>::create(VecSink());
  ASSERT_TRUE(builder.has_value());
  std::uint64_t offset = 0;
  for (const auto& k : keys) {
    ASSERT_TRUE(builder->insert_key(k).has_value());
    // Each term gets a range of three that starts where the last one ended: 0 to 3, then 3 to 6.
    ASSERT_TRUE(builder->insert_value({1, {offset, offset + 3}, {0, 0}}).has_value());
    offset += 3;
  }
  auto sink = std::move(*builder).finish();
  ASSERT_TRUE(sink.has_value());
  auto dict = termdict::TermDictionary::open(FileSlice::from_bytes(sink->take()));
  ASSERT_TRUE(dict.has_value());

  // The keys have no letters beyond f, so ".*ing" must yield an empty stream, while the empty
  // pattern may yield only the empty key.
  for (const char* pattern : {"abc.*", ".*ing", "[a-c][0-9]+", "", "a|b", "\xc3\xa9.?", "(?i)AB.{0,2}", ".*[0-9]{2}.*",
                              "[^a]*"}) {
    SCOPED_TRACE(pattern);
    auto re = regex::Regex::new_regex(pattern);
    ASSERT_TRUE(re.has_value()) << re.error().to_string();
    std::vector<std::string> expected;
    for (const auto& k : keys) {
      if (accepts(*re, k)) expected.push_back(k);
    }
    auto stream = dict->search(*re).into_stream();
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> got;
    while (true) {
      auto more = stream->advance();
      ASSERT_TRUE(more.has_value());
      // A false value is the normal end of the stream; an error would have failed the assertion
      // above.
      if (!*more) break;
      got.emplace_back(stream->key().begin(), stream->key().end());
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tessary
