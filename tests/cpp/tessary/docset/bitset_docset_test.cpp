// The doc set over a filled bit set, against a sorted-set model.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tessary/src/docset/bitset_docset.h"
#include "tests/cpp/tessary/docset/docset_test_util.h"

namespace tessary::docset {
namespace {

using testing::drain;

// Every id in members must lie below max_value: a capacity of 128 takes ids 0 to 127.
// WalksItsMembers compares the walk with the same list, so lists there must be ascending and free
// of duplicates.
BitSet bits_of(std::uint32_t max_value, const std::vector<DocId>& members) {
  BitSet bits = BitSet::with_max_value(max_value);
  for (const DocId d : members) bits.insert(d);
  return bits;
}

TEST(BitSetDocSet, WalksItsMembers) {
  struct Case {
    const char* name;
    std::uint32_t max_value;
    std::vector<DocId> members;
  };
  const Case cases[] = {
      {"capacity 0", 0, {}},
      {"empty of capacity 100", 100, {}},
      {"3 64 130", 150, {3, 64, 130}},
      {"first and last", 128, {0, 127}},
      {"one word full", 64, testing::iota_docs(0, 64)},
      {"far apart", 100000, {5, 99999}},
  };
  for (const Case& c : cases) {
    BitSetDocSet set(bits_of(c.max_value, c.members));
    // Both are read before drain uses up the set, and both must be the exact member count, not an
    // estimate.
    EXPECT_EQ(set.size_hint(), c.members.size()) << c.name;
    EXPECT_EQ(set.cost(), c.members.size()) << c.name;
    EXPECT_EQ(drain(set), c.members) << c.name;
    // drain leaves the set on TERMINATED, and a further advance must stay there.
    EXPECT_EQ(set.advance(), TERMINATED) << c.name;
  }
}

TEST(BitSetDocSet, SeekJumpsToTheTargetWord) {
  struct Case {
    const char* name;
    std::vector<DocId> seeks;
    std::vector<DocId> expected;
  };
  // Members {3, 64, 130}, capacity 150.
  const Case cases[] = {
      {"65 from 3", {65}, {130}},
      {"64 exactly", {64}, {64}},
      {"same word", {2, 3, 4}, {3, 3, 64}},
      {"at the capacity", {150}, {TERMINATED}},
      {"beyond the capacity", {200}, {TERMINATED}},
      {"last member then past it", {130, 131}, {130, TERMINATED}},
      {"terminated", {TERMINATED}, {TERMINATED}},
  };
  for (const Case& c : cases) {
    // The seeks of one case share this set, so each starts where the last one stopped. In "same
    // word", seek(2) and seek(3) both stay on 3, then seek(4) finds nothing more below 64 and
    // moves on to 64.
    BitSetDocSet set(bits_of(150, {3, 64, 130}));
    for (std::size_t i = 0; i < c.seeks.size(); ++i) {
      EXPECT_EQ(set.seek(c.seeks[i]), c.expected[i]) << c.name << " step " << i;
      EXPECT_EQ(set.doc(), c.expected[i]) << c.name;
    }
  }
}

TEST(BitSetDocSet, RandomSeeksAndAdvancesMatchAModel) {
  std::mt19937_64 rng(25);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t max_value = 1 + static_cast<std::uint32_t>(rng() % 3000);
    // Out of 64, so an id is kept with a chance between 1/64 and 60/64.
    const std::uint32_t density = 1 + static_cast<std::uint32_t>(rng() % 60);
    std::set<DocId> model;
    for (DocId d = 0; d < max_value; ++d) {
      if (rng() % 64 < density) model.insert(d);
    }
    BitSetDocSet set(bits_of(max_value, std::vector<DocId>(model.begin(), model.end())));
    DocId current = model.empty() ? TERMINATED : *model.begin();
    ASSERT_EQ(set.doc(), current);
    while (current != TERMINATED) {
      if (rng() % 2 == 0) {
        // upper_bound looks strictly after current, as advance must leave the document it stands
        // on.
        const auto next = model.upper_bound(current);
        current = next == model.end() ? TERMINATED : *next;
        ASSERT_EQ(set.advance(), current) << "round " << round;
      } else {
        // The offset may be 0, in which case lower_bound gives current again and the set must not
        // move. It may also pass max_value, where nothing is left.
        const DocId target = current + static_cast<DocId>(rng() % 200);
        const auto next = model.lower_bound(target);
        current = target >= max_value || next == model.end() ? TERMINATED : *next;
        ASSERT_EQ(set.seek(target), current) << "round " << round << " target " << target;
      }
    }
  }
}

TEST(BitSetDocSet, DefaultFillBufferAndCounts) {
  const std::vector<DocId> members = testing::iota_docs(0, 300, 3);  // 100 members
  BitSetDocSet set(bits_of(300, members));
  CollectBlock block{};
  EXPECT_EQ(set.fill_buffer(block), 64u);
  EXPECT_EQ(std::vector<DocId>(block.begin(), block.end()), std::vector<DocId>(members.begin(), members.begin() + 64));
  EXPECT_EQ(set.doc(), members[64]);
  // The full block took members 0 to 189, leaving 36 from 192 on. Deleting 192 and 195 gives 34;
  // 196 is no multiple of 3, so its deletion changes nothing.
  EXPECT_EQ(set.count(testing::alive_set(300, {192, 195, 196})), 34u);

  BitSetDocSet all(bits_of(300, members));
  EXPECT_EQ(all.count_including_deleted(), 100u);
}

}  // namespace
}  // namespace tessary::docset
