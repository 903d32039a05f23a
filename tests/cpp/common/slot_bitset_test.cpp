/*
 * Builds a bitset from a bitmap cut at a limit, takes a second bitmap's values out, and compares
 * what is left with a plain list. Listing, count, limit and membership are all asked of the same
 * object, so they must agree.
 */
#include "src/common/slot_bitset.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvex {
namespace {

TEST(SlotBitset, HoldsTheBitmapBelowTheLimitAndDropsWhatIsRemoved) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    uint32_t limit;
    std::vector<uint32_t> removed;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"empty", {}, 100, {}, {}},
      {"zero limit", {0, 1, 2}, 0, {}, {}},
      {"word edges", {0, 63, 64, 127, 128}, 129, {}, {0, 63, 64, 127, 128}},
      {"cut at the limit", {5, 99, 100, 1000, 70000}, 100, {}, {5, 99}},
      {"one value", {42}, 43, {}, {42}},
      {"removals, some absent or past the limit", {1, 2, 3, 64, 65}, 66, {2, 4, 65, 500},
       {1, 3, 64}},
      {"beyond 2^16", {65535, 65536, 131071, 131072}, 131073, {65536}, {65535, 131071, 131072}},
  };
  for (const Case& c : cases) {
    SlotBitset bits = SlotBitset::from_bitmap(RoaringBitmap(c.values), c.limit);
    bits.remove_all(RoaringBitmap(c.removed));
    // The comparison is ordered, so the slots have to come out ascending.
    EXPECT_EQ(bits.to_vector(), c.expected) << c.name;
    EXPECT_EQ(bits.count(), c.expected.size()) << c.name;
    EXPECT_EQ(bits.limit(), c.limit) << c.name;
    // Runs to 69 past the limit: slots beyond the end must answer false, and with limit 0 there is
    // still something to probe.
    for (uint32_t probe = 0; probe < c.limit + 70; ++probe) {
      const bool want = std::find(c.expected.begin(), c.expected.end(), probe) != c.expected.end();
      ASSERT_EQ(bits.contains(probe), want) << c.name << " slot " << probe;
    }
    EXPECT_FALSE(bits.contains(0xFFFFFFFFu)) << c.name;
  }
  EXPECT_FALSE(SlotBitset().contains(0));
  EXPECT_EQ(SlotBitset().count(), 0u);
}

}  // namespace
}  // namespace quorvex
