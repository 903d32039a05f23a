// The intersection over plain doc sets: the worked walks, its probes, the
// order of its members, its preconditions, and random walks against a set
// model.
#include "tessary/src/docset/intersection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "src/common/invariant.h"
#include "tests/cpp/tessary/docset/docset_test_util.h"

namespace tessary::docset {
namespace {

using testing::drain;
using testing::iota_docs;
using testing::VecDocSet;

using VecIntersection = Intersection<VecDocSet>;

// Both lists must be ascending, since VecDocSet hands out ids in list order. num_docs matters to
// the size estimate, so the walks keep the default and the estimate test sets its own.
VecIntersection pair(std::vector<DocId> a, std::vector<DocId> b, std::uint32_t num_docs = 100) {
  std::vector<VecDocSet> members;
  members.emplace_back(std::move(a));
  members.emplace_back(std::move(b));
  return VecIntersection(std::move(members), num_docs);
}

TEST(Intersection, WalksSeeksAndProbes) {
  // Construction already places the intersection on the first common document, so doc() is 5
  // before any advance.
  VecIntersection walk = pair({1, 5, 9}, {5, 9, 12});
  EXPECT_EQ(walk.doc(), 5u);
  EXPECT_EQ(walk.advance(), 9u);
  EXPECT_EQ(walk.advance(), TERMINATED);
  EXPECT_EQ(walk.advance(), TERMINATED);

  VecIntersection seek = pair({1, 5, 9}, {5, 9, 12});
  EXPECT_EQ(seek.seek(6), 9u);
  EXPECT_EQ(seek.seek(10), TERMINATED);

  VecIntersection probe = pair({1, 5, 9}, {5, 9, 12});
  // Neither list holds 6, and 9 is the next common document. A miss gives a bound to go on from,
  // so the probe of 9 that follows is free to succeed.
  EXPECT_EQ(probe.seek_danger(6), SeekDangerResult::seek_lower_bound(9));
  EXPECT_EQ(probe.seek_danger(9), SeekDangerResult::found());
  EXPECT_EQ(probe.doc(), 9u);
  EXPECT_EQ(probe.seek_danger(TERMINATED), SeekDangerResult::seek_lower_bound(TERMINATED));

  // Nothing in common: exhausted from the start.
  VecIntersection none = pair({1, 3}, {2, 4});
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.advance(), TERMINATED);
}

// Costs 5, 3, 4, 3 come out as 3, 3, 4, 5, and the intersection's own cost is that of its cheapest
// member. Documents 4 and 7 are common to all four lists.
TEST(Intersection, CheapestMembersLeadAndEqualCostsKeepTheirOrder) {
  std::vector<VecDocSet> members;
  members.emplace_back(std::vector<DocId>{1, 2, 3, 4, 7});  // cost 5
  members.emplace_back(std::vector<DocId>{2, 4, 7});        // cost 3, first of two
  members.emplace_back(std::vector<DocId>{0, 4, 7, 8});     // cost 4
  members.emplace_back(std::vector<DocId>{3, 4, 7});        // cost 3, second
  VecIntersection x(std::move(members), 10);
  EXPECT_EQ(x.doc(), 4u);
  EXPECT_EQ(x.cost(), 3u);
  EXPECT_EQ(x.docset_mut_specialized(0).size_hint(), 3u);
  EXPECT_EQ(x.docset_mut_specialized(0).doc(), 4u);
  // Draining moves this member away from the others, so the intersection is not walked afterwards.
  // The checks below read size_hint, which VecDocSet takes from its list length, not its position.
  EXPECT_EQ(drain(x.docset_mut_specialized(1)), (std::vector<DocId>{4, 7}));
  EXPECT_EQ(x.docset_mut_specialized(2).size_hint(), 4u);  // the first of the others
  EXPECT_EQ(x.docset_mut_specialized(3).size_hint(), 5u);
  EXPECT_THROW(static_cast<void>(x.docset_mut_specialized(4)), quorvex::InvariantViolation);
}

TEST(Intersection, SizeHintEstimatesFromTheMembers) {
  // Every multiple of 20 is also a multiple of 10, so the real overlap is 50. The hint is an
  // estimate that treats members as mostly independent, not a bound on the result.
  EXPECT_EQ(pair(iota_docs(0, 1000, 10), iota_docs(0, 1000, 20), 1000).size_hint(), 6u);  // 100 x 0.05 x 1.2
  // With num_docs 0 the estimate must be 0 instead of a division by zero, even though both members
  // hold document 1.
  EXPECT_EQ(pair({1}, {1}, 0).size_hint(), 0u);
}

TEST(Intersection, PreconditionsAreInvariants) {
  struct Case {
    std::size_t members;
    const char* text;
  };
  for (const Case& c : {Case{0, "assertion failed: num_docsets >= 2"}, Case{1, "assertion failed: num_docsets >= 2"}}) {
    std::vector<VecDocSet> members;
    for (std::size_t i = 0; i < c.members; ++i) members.emplace_back(std::vector<DocId>{1});
    // The text is compared as well as the type, so the exception is caught by hand; FAIL is
    // reached only if the constructor accepts the list.
    try {
      VecIntersection x(std::move(members), 10);
      FAIL() << c.members;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  std::vector<VecDocSet> none;
  try {
    // Called directly, because the constructor stops an empty list at its num_docsets check, as
    // the loop above shows.
    static_cast<void>(go_to_first_doc(none));
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !docsets.is_empty()");
  }
}

// Random members, walked with a random mix of advance, seek and probes;
// every position must be the next common document of the model.
TEST(Intersection, RandomWalksMatchTheSetModel) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 2 + rng() % 4;
    const DocId max_doc = 20 + static_cast<DocId>(rng() % 400);
    std::vector<std::vector<DocId>> lists(n);
    // Starts as every id and is narrowed by each list in turn, ending as the documents all members
    // share.
    std::vector<DocId> common = iota_docs(0, max_doc);
    for (auto& list : lists) {
      const unsigned density = 1 + static_cast<unsigned>(rng() % 6);
      for (DocId d = 0; d < max_doc; ++d) {
        // A larger density means fewer ids: 1 keeps them all, 6 about one in six.
        if (rng() % density == 0) list.push_back(d);
      }
      std::vector<DocId> kept;
      // Both inputs must be sorted, which they are because ids are added in ascending order. The
      // output goes to a separate list since it may not overlap the inputs.
      std::set_intersection(common.begin(), common.end(), list.begin(), list.end(), std::back_inserter(kept));
      common = std::move(kept);
    }
    std::vector<VecDocSet> members;
    for (const auto& list : lists) members.emplace_back(list);
    VecIntersection x(std::move(members), max_doc);
    const auto next_at_or_after = [&](DocId t) {
      const auto it = std::lower_bound(common.begin(), common.end(), t);
      return it == common.end() ? TERMINATED : *it;
    };
    DocId doc = x.doc();
    ASSERT_EQ(doc, next_at_or_after(0));
    while (doc != TERMINATED) {
      // Between 1 and 30 past doc, so every branch moves forward and the loop ends.
      const DocId target = doc + 1 + static_cast<DocId>(rng() % 30);
      const DocId previous = doc;
      switch (rng() % 3) {
        case 0:
          doc = x.advance();
          ASSERT_EQ(doc, next_at_or_after(previous + 1));
          break;
        case 1:
          doc = x.seek(target);
          ASSERT_EQ(doc, next_at_or_after(target));
          break;
        default: {
          const SeekDangerResult r = x.seek_danger(target);
          const DocId want = next_at_or_after(target);
          if (want == target) {
            ASSERT_TRUE(r.is_found());
            doc = target;
            ASSERT_EQ(x.doc(), target);
          } else {
            // No common document strictly between target and the bound.
            ASSERT_FALSE(r.is_found());
            ASSERT_GT(r.lower_bound(), target);
            // A bound beyond want would skip a common document. With target 45 and want 55, any
            // bound from 46 to 55 is right.
            ASSERT_LE(r.lower_bound(), want);
            // The bound itself need not be a common document, so a seek puts the intersection back
            // on one before the next step.
            doc = x.seek(r.lower_bound());
            ASSERT_EQ(doc, want);
          }
        }
      }
    }
    ASSERT_EQ(x.advance(), TERMINATED);
  }
}

}  // namespace
}  // namespace tessary::docset
