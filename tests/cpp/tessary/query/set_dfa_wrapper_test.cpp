// The key-set automaton: exactly its keys are accepted, a missing
// transition is dead for good, streams over a dictionary give the set's
// keys, and keys out of order are an I/O error.
#include "tessary/src/query/set_dfa_wrapper.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/src/query/automaton_weight.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using Key = std::vector<std::uint8_t>;

// Each char becomes an unsigned byte, so '\xff' turns into 255 even where char is signed. Zero
// bytes inside a std::string are kept, because the view carries the string's length.
Key key(std::string_view text) { return Key(text.begin(), text.end()); }

// Stopping at the first dead state is only right because a dead state never leads back to a live
// one. For an empty key the loop does not run, and the answer is whether the start state matches.
bool accepts(const SetDfaWrapper& set, const Key& k) {
  SetDfaWrapper::State s = set.start();
  for (const std::uint8_t b : k) {
    s = set.accept(s, b);
    if (set.is_dead(s)) return false;
  }
  return set.is_match(s);
}

TEST(SetDfaWrapper, AcceptsExactlyItsKeys) {
  std::mt19937 rng(5);
  const auto random_key = [&] {
    std::string k(rng() % 4, ' ');
    // The index runs from 0 to 3, so it picks 'a', 'b', byte 0 or byte 255 and never the literal's
    // own terminator. The two extreme bytes test both ends of the transition range.
    for (char& b : k) b = "ab\x00\xff"[rng() % 4];
    return k;
  };
  for (int round = 0; round < 50; ++round) {
    std::set<std::string> keys;  // byte order: strings compare as unsigned bytes
    // At most 9 keys are asked for, while lengths 0 to 3 over four bytes allow 1 + 4 + 16 + 64 =
    // 85, so the loop below can always reach n. Zero keys is a possible round too.
    const std::size_t n = rng() % 10;
    while (keys.size() < n) keys.insert(random_key());
    std::vector<Key> sorted;
    for (const std::string& k : keys) sorted.push_back(key(k));
    auto set = SetDfaWrapper::from_sorted_keys(sorted);
    ASSERT_TRUE(set.has_value());
    for (int probe = 0; probe < 40; ++probe) {
      const std::string k = random_key();
      EXPECT_EQ(accepts(*set, key(k)), keys.contains(k));
    }
    // Random probes may miss some of the keys, so each one is also looked up directly.
    for (const Key& k : sorted) EXPECT_TRUE(accepts(*set, k));
  }
}

TEST(SetDfaWrapper, MissingTransitionsAreDeadForGood) {
  auto set = SetDfaWrapper::from_sorted_keys(std::vector<Key>{key("ab")});
  ASSERT_TRUE(set.has_value());
  const SetDfaWrapper::State dead = set->accept(set->start(), 'x');
  EXPECT_TRUE(set->is_dead(dead));
  EXPECT_FALSE(set->is_match(dead));
  // 'a' is a valid first byte of "ab", so this shows that a dead state does not start matching
  // afresh.
  EXPECT_TRUE(set->is_dead(set->accept(dead, 'a')));
  EXPECT_FALSE(set->is_dead(set->accept(set->start(), 'a')));
  EXPECT_FALSE(set->is_match(set->start()));

  // No keys is valid input: the build succeeds, and even the empty key is refused.
  auto empty = SetDfaWrapper::from_sorted_keys({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(accepts(*empty, Key{}));
}

TEST(SetDfaWrapper, KeysOutOfOrderOrRepeatedAreIoErrors) {
  // One list descends and the other repeats a key: the order must be strictly increasing.
  for (const std::vector<Key>& keys : {std::vector<Key>{key("b"), key("a")}, std::vector<Key>{key("a"), key("a")}}) {
    auto set = SetDfaWrapper::from_sorted_keys(keys);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), quorvex::IoErrorKind::Other) << set.error().to_string();
  }
}

TEST(SetDfaWrapper, SelectsTheSetsTermsFromADictionary) {
  SchemaBuilder b;
  const Field word = b.add_text_field("word", testing::indexed_text(IndexRecordOption::Basic, "raw"));
  const Index index = Index::create_in_ram(std::move(b).build());
  const SegmentReader reader =
      testing::open_segment(testing::write_texts(index, word, {"a", "ab", "abc", "b", "ba", "", "abc"}));
  // "" selects document 5, "ab" document 1, and "abc" documents 2 and 6. "c" is not in the
  // dictionary and adds nothing, while "a", a mere prefix of two keys, must not bring in document
  // 0.
  auto set = SetDfaWrapper::from_sorted_keys(std::vector<Key>{key(""), key("ab"), key("abc"), key("c")});
  ASSERT_TRUE(set.has_value());
  const AutomatonWeight<SetDfaWrapper> weight(word, std::make_shared<const SetDfaWrapper>(std::move(*set)));
  EXPECT_EQ(testing::matching_docs(weight, reader), (std::vector<DocId>{1, 2, 5, 6}));
}

}  // namespace
}  // namespace tessary::query
