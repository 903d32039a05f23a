// The bounded top-n buffer: its threshold, its cut, the order of results
// (ties and NaN), and the room it reserves for huge limits.
#include "tessary/src/collector/top_n_computer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/collector/top_docs.h"

namespace tessary::collector {
namespace {

using Entry = ComparableDoc<DocId>;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

std::vector<Entry> sorted(TopNComputer<DocId> computer) { return std::move(computer).into_sorted_vec(); }

TEST(TopNComputer, EdgeCases) {
  struct Case {
    const char* name;
    std::size_t top_n;
    std::vector<Entry> pushes;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"k 1 of scores 1 3 2", 1, {{1.0f, 0}, {3.0f, 1}, {2.0f, 2}}, {{3.0f, 1}}},
      {"equal scores: the lower id", 1, {{1.0f, 9}, {1.0f, 5}}, {{1.0f, 5}}},
      {"more room than matches", 10, {{2.0f, 4}, {5.0f, 1}, {2.0f, 0}}, {{5.0f, 1}, {2.0f, 0}, {2.0f, 4}}},
      // The cut at the 7th push keeps {3, 2@7, 2@8} and sets the threshold
      // to 2: a later 2 is not taken although its id sorts before doc 7's.
      {"tie at the cut",
       3,
       {{3.0f, 1}, {2.0f, 7}, {2.0f, 8}, {2.0f, 9}, {2.0f, 10}, {2.0f, 11}, {5.0f, 20}, {2.0f, 3}},
       {{5.0f, 20}, {3.0f, 1}, {2.0f, 7}}},
      {"negative and infinite scores",
       3,
       {{-1.0f, 0}, {-std::numeric_limits<float>::infinity(), 1}, {std::numeric_limits<float>::infinity(), 2},
        {0.0f, 3}},
       {{std::numeric_limits<float>::infinity(), 2}, {0.0f, 3}, {-1.0f, 0}}},
  };
  for (const Case& c : cases) {
    TopNComputer<DocId> computer(c.top_n);
    for (const Entry& e : c.pushes) computer.push(e.sort_key, e.doc);
    EXPECT_EQ(sorted(std::move(computer)), c.expected) << c.name;
  }
}

TEST(TopNComputer, TruncationRaisesTheThresholdAndStillAppends) {
  TopNComputer<DocId> computer(1);
  EXPECT_EQ(computer.room(), 2u);
  computer.push(5.0f, 0);
  computer.push(3.0f, 1);
  EXPECT_FALSE(computer.threshold().has_value());
  computer.push(4.0f, 2);  // full: cut to {5}, threshold 3, then 4 appended
  EXPECT_EQ(computer.threshold(), 3.0f);
  EXPECT_EQ(computer.size(), 2u);
  computer.push(3.0f, 3);  // not above 3: ignored
  EXPECT_EQ(computer.size(), 2u);
  computer.push(3.5f, 4);  // above 3; full: cut to {5}, threshold 4, appended anyway
  EXPECT_EQ(computer.threshold(), 4.0f);
  EXPECT_EQ(computer.size(), 2u);
  const std::vector<Entry> kept = std::move(computer).into_vec();
  EXPECT_EQ(kept, (std::vector<Entry>{{5.0f, 0}}));
}

TEST(TopNComputer, NanScoresAreIgnoredUnderAThresholdAndSortedAfterNumbers) {
  TopNComputer<DocId> with_threshold(2);
  with_threshold.set_threshold(std::numeric_limits<float>::lowest());
  with_threshold.push(NaN, 0);
  with_threshold.push(1.0f, 1);
  EXPECT_EQ(sorted(std::move(with_threshold)), (std::vector<Entry>{{1.0f, 1}}));

  // Without a threshold NaN reaches the buffer; many of them among numbers
  // must not upset the selection or the sort.
  TopNComputer<DocId> computer(40);
  for (DocId d = 0; d < 200; ++d) computer.push(d % 3 == 0 ? NaN : static_cast<float>(d % 17), d);
  const std::vector<Entry> result = sorted(std::move(computer));
  ASSERT_EQ(result.size(), 40u);
  for (std::size_t i = 1; i < result.size(); ++i) {
    const Entry& a = result[i - 1];
    const Entry& b = result[i];
    if (std::isnan(a.sort_key)) {
      EXPECT_TRUE(std::isnan(b.sort_key));
      EXPECT_LT(a.doc, b.doc);
    } else if (!std::isnan(b.sort_key)) {
      EXPECT_TRUE(NaturalComparator{}(a, b)) << i;
    }
  }
  // The natural order itself: NaN compares equal to every score.
  EXPECT_TRUE(NaturalComparator{}(Entry{NaN, 1}, Entry{5.0f, 2}));
  EXPECT_TRUE(NaturalComparator{}(Entry{5.0f, 1}, Entry{NaN, 2}));
}

TEST(TopNComputer, AddressesOrderBySegmentThenDoc) {
  TopNComputer<DocAddress> computer(2);
  computer.push(1.0f, DocAddress{1, 0});
  computer.push(1.0f, DocAddress{0, 9});
  computer.push(1.0f, DocAddress{0, 3});
  const auto result = std::move(computer).into_sorted_vec();
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].doc, (DocAddress{0, 3}));
  EXPECT_EQ(result[1].doc, (DocAddress{0, 9}));
}

TEST(TopNComputer, RoomIsBoundedByWhatCanArrive) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t top_n, hint, room;
  };
  for (const Case c : {Case{0, MAX, 2}, Case{10, MAX, 20}, Case{10, 3, 6}, Case{10, 0, 2},
                       Case{std::size_t{1} << 40, 1000, 2000}, Case{MAX, MAX, MAX}, Case{MAX / 2 + 1, MAX, MAX}}) {
    EXPECT_EQ(top_n_buffer_room(c.top_n, c.hint), c.room) << c.top_n << " " << c.hint;
  }
  // A buffer bounded by the hint gives what an unbounded one would.
  TopNComputer<DocId> bounded(std::size_t{1} << 40, 5);
  for (DocId d = 0; d < 5; ++d) bounded.push(static_cast<float>(d), d);
  EXPECT_EQ(bounded.room(), 10u);
  EXPECT_EQ(sorted(std::move(bounded)).size(), 5u);
}

TEST(TopDocs, LimitZeroIsACallerBug) {
  try {
    static_cast<void>(TopDocs::with_limit(0));
    FAIL() << "no exception";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Limit must be greater than 0");
  }
  const TopBySortKeyCollector collector = TopDocs::with_limit(std::numeric_limits<std::size_t>::max()).order_by_score();
  EXPECT_EQ(collector.end(), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(collector.offset(), 0u);
}

}  // namespace
}  // namespace tessary::collector
