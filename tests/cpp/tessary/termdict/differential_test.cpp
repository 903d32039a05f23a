// The term dictionary against plain containers, on many random terms.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/termdict/termdict_test_util.h"

namespace tessary::termdict {
namespace {

using testing::Entry;
using testing::key_string;

// A dictionary next to the sorted entries it was built from: the index of an entry is the ordinal
// of its term.
struct Built {
  std::vector<Entry> entries;
  TermDictionary dict;
};

Built random_dictionary(std::size_t n, std::mt19937_64& rng, bool with_positions) {
  const auto keys = testing::random_sorted_keys(n, rng);
  const auto infos = testing::random_term_infos(keys.size(), rng, with_positions);
  auto entries = testing::zip(keys, infos);
  auto dict = testing::open_term_file(testing::build_term_file(entries));
  // The file is built from `entries` before they are moved out here.
  return Built{std::move(entries), std::move(dict)};
}

TEST(TermDictionaryDifferential, EveryOrdinalAndKeyOf100003Terms) {
  std::mt19937_64 rng(20240601);
  const Built b = random_dictionary(100003, rng, true);
  // The generator must deliver the number of keys asked for, as the checks below take their bounds
  // from `entries`.
  ASSERT_EQ(b.entries.size(), 100003u);
  ASSERT_EQ(b.dict.num_terms(), b.entries.size());
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    auto got = b.dict.term_info_from_ord(i);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, b.entries[i].second) << i;
  }
  // Ordinals are checked one by one above, keys only at every 97th entry, about a thousand
  // lookups.
  for (std::size_t i = 0; i < b.entries.size(); i += 97) {
    auto got = b.dict.get(b.entries[i].first);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, std::optional<TermInfo>(b.entries[i].second)) << i;
  }
  // The full stream must give the terms in ordinal order, with key, ordinal and info all belonging
  // to the same entry.
  auto s = b.dict.stream();
  ASSERT_TRUE(s.has_value());
  std::size_t i = 0;
  while (true) {
    auto more = s->advance();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    // Checked before `i` is used as an index: a stream with too many terms fails here instead of
    // reading past the entries.
    ASSERT_LT(i, b.entries.size());
    ASSERT_EQ(key_string(s->key()), b.entries[i].first);
    ASSERT_EQ(s->term_ord(), i);
    ASSERT_EQ(s->value(), b.entries[i].second);
    ++i;
  }
  // Catches a stream that ends too early.
  EXPECT_EQ(i, b.entries.size());
}

TEST(TermDictionaryDifferential, RandomRangesMatchAMapSlice) {
  std::mt19937_64 rng(99);
  const Built b = random_dictionary(100003, rng, false);
  // std::string compares its characters as unsigned bytes, so the map has the same order as the
  // dictionary's keys.
  std::map<std::string, TermInfo> model;
  for (const auto& [k, v] : b.entries) model.emplace(k, v);
  // Half of the bounds are stored terms, where inclusive and exclusive differ. The others are
  // strings of 0 to 4 letters from a to g, which may be empty or absent from the dictionary.
  const auto random_key = [&] {
    if (rng() % 2 == 0) return b.entries[rng() % b.entries.size()].first;
    std::string k;
    for (std::size_t len = rng() % 5; len > 0; --len) k.push_back(static_cast<char>('a' + rng() % 7));
    return k;
  };
  for (int round = 0; round < 100; ++round) {
    std::string lo = random_key();
    // Most ranges are a few thousand terms wide, so that the rounds stay
    // cheap; the rest span whatever two random keys enclose.
    std::string hi;
    if (round % 4 != 0) {
      const auto from = model.lower_bound(lo);
      const auto offset = static_cast<std::ptrdiff_t>(rng() % 3000);
      const auto left = std::distance(from, model.end());
      // `left` counts the terms from `lo` on. The step is cut to left - 1 so that it ends on the
      // last term at the furthest: with 10 terms left and an offset of 2500 it moves 9. With none
      // left there is no term to name, and `hi` falls back to `lo`.
      hi = left == 0 ? lo : std::next(from, std::min(offset, left - 1))->first;
    } else {
      hi = random_key();
    }
    // Only two independently drawn keys can be the wrong way round. Equal bounds stay as they are
    // and match a term only when both are inclusive.
    if (lo > hi) std::swap(lo, hi);
    const bool lo_incl = rng() % 2 == 0;
    const bool hi_incl = rng() % 2 == 0;
    auto builder = b.dict.range();
    // The bounds are set on `builder` in place, so the return values are not needed.
    if (lo_incl) builder.ge(lo); else builder.gt(lo);
    if (hi_incl) builder.le(hi); else builder.lt(hi);
    auto s = builder.into_stream();
    ASSERT_TRUE(s.has_value());
    std::vector<std::pair<std::string, TermInfo>> expected;
    // Walks the closed range from `lo` to `hi` and then drops the terms equal to an exclusive
    // bound.
    for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it) {
      if (!lo_incl && it->first == lo) continue;
      if (!hi_incl && it->first == hi) continue;
      expected.emplace_back(*it);
    }
    std::vector<std::pair<std::string, TermInfo>> got;
    while (true) {
      auto more = s->advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      got.emplace_back(key_string(s->key()), s->value());
    }
    ASSERT_EQ(got, expected) << lo << (lo_incl ? " incl " : " excl ") << hi << (hi_incl ? " incl" : " excl");
  }
}

TEST(TermDictionaryDifferential, MergerOfFourDictionariesMatchesAReferenceMerge) {
  std::mt19937_64 rng(4242);
  std::vector<Built> segments;
  // The sizes differ, and one segment has a single term, so the streams run dry at different
  // points of the merge.
  for (const std::size_t n : {30000u, 25000u, 1u, 40000u}) segments.push_back(random_dictionary(n, rng, true));

  std::map<std::string, std::vector<std::pair<std::size_t, TermInfo>>> reference;
  std::map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>> reference_ords;
  for (std::size_t seg = 0; seg < segments.size(); ++seg) {
    for (std::size_t ord = 0; ord < segments[seg].entries.size(); ++ord) {
      const auto& [k, v] = segments[seg].entries[ord];
      // Segments are visited in ascending order, so each term's list is sorted by segment. The
      // merger must yield the same order, since the lists are compared as they are.
      reference[k].emplace_back(seg, v);
      reference_ords[k].emplace_back(seg, ord);
    }
  }

  std::vector<TermStreamer<fst::AlwaysMatch>> streams;
  // The position of a stream in this vector is the segment number the merger reports.
  for (const Built& b : segments) streams.push_back(*b.dict.stream());
  fst_termdict::TermMerger merger(std::move(streams));
  auto it = reference.begin();
  while (true) {
    auto more = merger.advance();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    // A term beyond the end of the reference fails here, before the iterator is read.
    ASSERT_NE(it, reference.end());
    ASSERT_EQ(key_string(merger.key()), it->first);
    auto infos = merger.current_segment_ords_and_term_infos();
    ASSERT_TRUE(infos.has_value());
    ASSERT_EQ(*infos, it->second) << it->first;
    std::vector<std::pair<std::size_t, std::uint64_t>> ords;
    for (const auto& iv : merger.current_segment_and_term_ordinals()) ords.emplace_back(iv.index, iv.value);
    // The key was just matched with the reference, so [] finds an existing list and adds none.
    ASSERT_EQ(ords, reference_ords[it->first]);
    ++it;
  }
  // The merge must end together with the reference, or terms were lost at the end.
  EXPECT_EQ(it, reference.end());
}

}  // namespace
}  // namespace tessary::termdict
