// The automaton driving a term dictionary stream: over a random dictionary
// with multi-byte characters the stream yields exactly the terms within the
// distance, and the dead state prunes the walk.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/levenshtein/builder.h"
#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/levenshtein/reference.h"

namespace tessary::levenshtein {
namespace {

// Even indexes give random words and odd ones a mutated seed. The odd indexes still reach all
// three seeds, in the order 1, 0, 2 and then 1 again, because 2 and 3 share no factor. The
// generator starts from a fixed value, so both tests walk the same dictionary.
std::vector<std::string> random_dictionary(std::size_t count) {
  std::mt19937 rng(29);
  std::vector<std::string> words;
  // The literals are split because a hex escape swallows any hex digits that follow it, and both c
  // and d are hex digits.
  const std::vector<std::string> seeds = {"abcd", "b\xc3\xa9" "ca", "\xe2\x82\xac" "dd\xf0\x9f\x98\x80"};
  for (std::size_t i = 0; i < count; ++i) {
    words.push_back(i % 2 == 0 ? testing::random_word(rng, 8) : testing::mutate(rng, seeds[i % seeds.size()], 3));
  }
  // std::unique drops only adjacent equals, so the sort has to come first. std::string compares
  // bytes as unsigned, which puts multi-byte characters after ASCII; the search test compares
  // whole lists and so depends on this order.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

termdict::TermDictionary open_dictionary(const std::vector<std::string>& words) {
  auto builder = termdict::TermDictionaryBuilder<VecSink>::create(VecSink());
  EXPECT_TRUE(builder.has_value());
  std::uint64_t offset = 0;
  for (const auto& w : words) {
    EXPECT_TRUE(builder->insert_key(w).has_value());
    // Word i gets the range [i, i + 1), so neighbouring ranges meet without a gap.
    EXPECT_TRUE(builder->insert_value({1, {offset, offset + 1}, {0, 0}}).has_value());
    ++offset;
  }
  auto sink = std::move(*builder).finish();
  EXPECT_TRUE(sink.has_value());
  auto dict = termdict::TermDictionary::open(FileSlice::from_bytes(sink->take()));
  EXPECT_TRUE(dict.has_value());
  return std::move(*dict);
}

template <class A>
std::vector<std::string> search(const termdict::TermDictionary& dict, A aut) {
  auto stream = dict.search(std::move(aut)).into_stream();
  EXPECT_TRUE(stream.has_value());
  std::vector<std::string> out;
  while (true) {
    auto more = stream->advance();
    EXPECT_TRUE(more.has_value());
    // A failed advance ends the loop as well, since dereferencing its result would read a value
    // that is not there.
    if (!more.has_value() || !*more) break;
    out.emplace_back(stream->key().begin(), stream->key().end());
  }
  return out;
}

TEST(LevenshteinStream, SearchYieldsExactlyTheTermsWithinTheDistance) {
  const auto words = random_dictionary(10000);
  const auto dict = open_dictionary(words);
  const std::vector<std::string> queries = {"abcd", "b\xc3\xa9" "ca", "\xe2\x82\xac" "dd\xf0\x9f\x98\x80", "", "zz"};
  for (std::uint8_t d = 0; d <= 2; ++d) {
    for (const bool transposition : {false, true}) {
      for (const bool prefix : {false, true}) {
        const LevenshteinAutomatonBuilder builder(d, transposition);
        for (const std::string& query : queries) {
          SCOPED_TRACE("distance " + std::to_string(d) + " swap " + std::to_string(transposition) + " prefix " +
                       std::to_string(prefix) + " query \"" + query + "\"");
          // Brute force over the sorted words gives the expected list, so the comparison below
          // checks the order of the stream as well as its contents.
          std::vector<std::string> expected;
          for (const auto& w : words) {
            const auto dist = testing::reference_distance(query, w, transposition, prefix);
            if (dist && *dist <= d) expected.push_back(w);
          }
          auto dfa = builder.build_dfa(query, prefix);
          ASSERT_TRUE(dfa.has_value());
          EXPECT_EQ(search(dict, *dfa), expected);
        }
      }
    }
  }
}

// Counts the transitions a stream asks for.
template <class A>
struct Counting {
  using State = typename A::State;
  A inner;
  // search() takes the automaton by value and moves it on, so a plain counter would be raised in a
  // copy and the test would read 0. The shared pointer keeps one count for all copies, and lets
  // the const accept() raise it.
  std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
  [[nodiscard]] State start() const { return inner.start(); }
  [[nodiscard]] bool is_match(const State& s) const { return inner.is_match(s); }
  [[nodiscard]] State accept(const State& s, std::uint8_t b) const {
    ++*calls;
    return inner.accept(s, b);
  }
  [[nodiscard]] bool is_dead(const State& s) const { return inner.is_dead(s); }
};

TEST(LevenshteinStream, DeadStatePrunesTheWalk) {
  const auto words = random_dictionary(10000);
  const auto dict = open_dictionary(words);
  Counting<fst::AlwaysMatch> all;
  EXPECT_EQ(search(dict, all).size(), words.size());
  auto dfa = LevenshteinAutomatonBuilder(1, true).build_dfa("abcd", false);
  ASSERT_TRUE(dfa.has_value());
  Counting<Dfa> fuzzy{*dfa};
  // A walk that found nothing would also ask for few transitions, so a match is required before
  // the counts are compared. The margin is tenfold: against 50000 full transitions, 4999 would
  // pass and 5000 would not.
  EXPECT_FALSE(search(dict, fuzzy).empty());
  // Without pruning the fuzzy walk would take every transition the full one does.
  EXPECT_LT(*fuzzy.calls * 10, *all.calls) << *fuzzy.calls << " of " << *all.calls;
}

}  // namespace
}  // namespace tessary::levenshtein
