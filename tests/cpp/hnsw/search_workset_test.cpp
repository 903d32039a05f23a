/*
 * Pins the rules of the scratch state a search runs on: the visited marks, the accepted set, the
 * frontier, and the per-thread borrowing of all three. Marks are stamps compared with a current
 * generation, so clearing makes old marks stale without resetting each one. Candidates enter
 * through `seed`, which has no bound, or `consider`, which applies ef; `finalize` then returns the
 * nearest accepted ones in order. `with_workset` lends a cleared workset to one borrower at a time
 * on each thread.
 */
#include "src/vector/hnsw/search_workset.h"

#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/invariant.h"

namespace quorvex::hnsw {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint32_t> ids_of(const std::vector<std::pair<std::uint32_t, float>>& hits) {
  std::vector<std::uint32_t> ids;
  for (const auto& h : hits) ids.push_back(h.first);
  return ids;
}

TEST(VisitedList, GenerationsSeparateSearchesAndWrapZeroesStamps) {
  VisitedList v;
  v.insert(10);
  // Inserting id 10 grows the list to cover ids 0 to 10. The ten new stamps before it must read as
  // unvisited, and so must an id past the end.
  EXPECT_EQ(v.size(), 11u);
  EXPECT_TRUE(v.contains(10));
  for (std::uint32_t id = 0; id < 10; ++id) EXPECT_FALSE(v.contains(id)) << id;
  EXPECT_FALSE(v.contains(1000));

  v.clear();
  EXPECT_FALSE(v.contains(10)) << "a mark of the previous search must not count";

  // Jumps to the last generation, so that the next clear has to wrap.
  v.set_generation_for_testing(std::numeric_limits<std::uint32_t>::max());
  v.insert(3);
  EXPECT_TRUE(v.contains(3));
  v.clear();
  // The wrap lands on 1, not 0: at generation 0 the freshly zeroed stamps would all count as
  // visited.
  EXPECT_EQ(v.generation(), 1u);
  EXPECT_FALSE(v.contains(3)) << "a stamp of 2^32-1 must not survive the wrap";
  v.insert(4);
  EXPECT_TRUE(v.contains(4));
  EXPECT_FALSE(v.contains(3));
}

TEST(VisitedList, BranchlessContainsAgreesWithContains) {
  // Empty, then stamps of two generations, with ids at, inside and past the
  // end of the stamp list (node 0 visited, so that an id past the end
  // reading stamp 0's slot would show).
  VisitedList v;
  // Once id 5 is inserted the list holds six stamps, so 5 is the last id inside it and 6 the first
  // one past the end.
  const std::vector<std::uint32_t> probes = {0, 1, 4, 5, 6, 1000,
                                             std::numeric_limits<std::uint32_t>::max()};
  for (const std::uint32_t id : probes) EXPECT_FALSE(v.contains_branchless(id)) << id;
  v.insert(0);
  v.insert(5);
  EXPECT_TRUE(v.contains_branchless(0));
  EXPECT_TRUE(v.contains_branchless(5));
  // The first round sees 0 and 5 marked. The second sees both stale and only 1 marked.
  for (int generation = 0; generation < 2; ++generation) {
    for (const std::uint32_t id : probes) {
      EXPECT_EQ(v.contains_branchless(id), v.contains(id)) << "id " << id << ", generation " << generation;
    }
    v.clear();
    v.insert(1);
  }
  EXPECT_TRUE(v.contains_branchless(1));
  EXPECT_FALSE(v.contains_branchless(0)) << "a mark of the previous search must not count";
}

TEST(VisitedList, CoverAddsUnmarkedStampsAndKeepsMarks) {
  VisitedList v;
  // `cover` takes a count and not an id: cover(1) gives one stamp, while insert(2) needs three.
  v.cover(1);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_FALSE(v.contains(0));
  v.insert(2);
  v.cover(2);
  EXPECT_EQ(v.size(), 3u) << "a cover below the size changes nothing";
  v.cover(100);
  EXPECT_GE(v.size(), 100u);
  for (std::uint32_t id = 0; id < 100; ++id) {
    EXPECT_EQ(v.contains(id), id == 2) << id;
    // Code that reads the raw stamps must reach the same answer as `contains`: visited means equal
    // to the current generation.
    EXPECT_EQ(v.stamps()[id] == v.generation(), id == 2) << id;
  }
  v.clear();
  v.cover(200);
  for (std::uint32_t id = 0; id < 200; ++id) EXPECT_FALSE(v.contains(id)) << id;
}

TEST(SearchWorkset, ConsiderAdmitsAndEvicts) {
  struct Case {
    const char* name;
    // A candidate is written as distance, then node id.
    std::vector<Candidate> accepted;
    Candidate incoming;
    std::size_t ef;
    std::vector<std::uint32_t> expected;  // finalize(10) ids
  };
  const std::vector<Case> cases = {
      {"closer candidate replaces the worst", {{1.0f, 1}, {3.0f, 3}}, {2.0f, 2}, 2, {1, 2}},
      {"equal to the worst is rejected", {{1.0f, 1}, {3.0f, 3}}, {3.0f, 4}, 2, {1, 3}},
      {"room left admits anything, NaN too", {{1.0f, 1}}, {NaN, 5}, 2, {1, 5}},
      {"ties evict the larger id", {{3.0f, 7}, {3.0f, 9}}, {2.0f, 2}, 2, {2, 7}},
      {"NaN never beats a full set", {{1.0f, 1}, {3.0f, 3}}, {NaN, 6}, 2, {1, 3}},
  };
  for (const Case& c : cases) {
    SearchWorkset ws;
    ws.clear();
    for (const Candidate& a : c.accepted) ws.consider(a, c.ef);
    // With ef 2 and both accepted distances at 3.0, the larger id counts as worse, so an incoming
    // 2.0 evicts 9 and leaves 2 and 7.
    ws.consider(c.incoming, c.ef);
    EXPECT_EQ(ids_of(ws.finalize(10)), c.expected) << c.name;
  }
}

TEST(SearchWorkset, ShouldStopIsStrict) {
  SearchWorkset ws;
  ws.clear();
  EXPECT_FALSE(ws.should_stop({100.0f, 1})) << "empty accepted set never stops";
  ws.seed({2.0f, 1});
  EXPECT_TRUE(ws.should_stop({2.5f, 2}));
  EXPECT_FALSE(ws.should_stop({2.0f, 2}));
  EXPECT_FALSE(ws.should_stop({1.0f, 2}));
  EXPECT_TRUE(ws.should_stop({NaN, 2}));
  // NaN ranks above every number, so this seed becomes the worst accepted entry. Another NaN is
  // then not strictly worse, even with a larger id.
  ws.seed({NaN, 3});
  EXPECT_FALSE(ws.should_stop({NaN, 4})) << "NaN is not above a NaN top";
}

TEST(SearchWorkset, SeedIsUnboundedAndFinalizeCutsToTheLimit) {
  SearchWorkset ws;
  ws.clear();
  // Ids 0 to 4 get distances 5 down to 1, so id 0 is the worst.
  for (std::uint32_t i = 0; i < 5; ++i) ws.seed({static_cast<float>(5 - i), i});
  EXPECT_EQ(ws.accepted_size(), 5u);
  ws.consider({10.0f, 9}, 1);  // rejected: not closer, set already above ef
  EXPECT_EQ(ws.accepted_size(), 5u);
  // 0.5 beats the worst distance, 5, so id 8 enters and id 0 leaves. The set stays at five and is
  // not trimmed down to ef.
  ws.consider({0.5f, 8}, 1);   // admitted, pops exactly one
  EXPECT_EQ(ws.accepted_size(), 5u);
  const auto hits = ws.finalize(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 8u);
  // Finalizing empties the whole accepted set, including the four entries that the limit cut off.
  EXPECT_EQ(ws.accepted_size(), 0u);
}

TEST(SearchWorkset, FinalizeSelectsOrSortsWithTheSameResult) {
  // One size below the limit of 10 and two above it.
  for (const std::size_t n : {3u, 40u, 100u}) {
    SearchWorkset ws;
    ws.clear();
    // Distances in a scrambled order so neither heap order nor input order
    // happens to be sorted.
    for (std::uint32_t i = 0; i < n; ++i) {
      // 37 shares no factor with 3, 40 or 100, so each value below n comes up exactly once; for n
      // = 40 the sequence starts 0, 37, 34. Distance equals id, so hit i must be node i.
      const std::uint32_t scrambled = (i * 37u) % static_cast<std::uint32_t>(n);
      ws.seed({static_cast<float>(scrambled), scrambled});
    }
    const auto hits = ws.finalize(10);
    ASSERT_EQ(hits.size(), std::min<std::size_t>(n, 10)) << n;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].first, i) << "n=" << n;
      EXPECT_EQ(hits[i].second, static_cast<float>(i)) << "n=" << n;
    }
  }
}

TEST(SearchWorkset, FinalizeWithZeroLimitLeavesAcceptedAlone) {
  SearchWorkset ws;
  ws.clear();
  ws.seed({1.0f, 1});
  EXPECT_TRUE(ws.finalize(0).empty());
  EXPECT_EQ(ws.accepted_size(), 1u);
}

TEST(SearchWorkset, PopFrontierYieldsNearestFirstWithIdTies) {
  SearchWorkset ws;
  ws.clear();
  ws.seed({2.0f, 5});
  ws.seed({1.0f, 9});
  ws.seed({1.0f, 3});
  ws.seed({NaN, 1});
  std::vector<std::uint32_t> order;
  while (const auto c = ws.pop_frontier()) order.push_back(c->node_id);
  // Both candidates at 1.0 come first, smaller id ahead, then 2.0, and NaN last although it has
  // the smallest id.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 9, 5, 1}));
}

TEST(WithWorkset, NestedBorrowThrowsAndOuterBorrowSurvives) {
  with_workset([](SearchWorkset& outer) {
    outer.seed({1.0f, 1});
    // The nested call must throw before it clears anything, or the outer borrower would lose its
    // seeded candidate.
    EXPECT_THROW(with_workset([](SearchWorkset&) {}), InvariantViolation);
    EXPECT_EQ(outer.accepted_size(), 1u);
  });
  // The failed nested attempt must not have released or poisoned the borrow.
  EXPECT_NO_THROW(with_workset([](SearchWorkset&) {}));
}

TEST(WithWorkset, ReleasesOnExceptionAndClearsEachTime) {
  EXPECT_THROW(with_workset([](SearchWorkset& ws) {
                 ws.seed({1.0f, 1});
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  // If the exception had left the borrow held, this call would throw as a nested one does.
  with_workset([](SearchWorkset& ws) {
    EXPECT_EQ(ws.accepted_size(), 0u);
    EXPECT_EQ(ws.frontier_size(), 0u);
    EXPECT_FALSE(ws.visited().contains(1));
  });
}

TEST(WithWorkset, EachThreadHasItsOwn) {
  const SearchWorkset* main_ws = nullptr;
  with_workset([&](SearchWorkset& ws) {
    main_ws = &ws;
    const SearchWorkset* other = nullptr;
    // Borrowing on another thread while this one holds its borrow works.
    std::thread t([&] { with_workset([&](SearchWorkset& w) { other = &w; }); });
    // Joining inside the outer borrow makes the two borrows overlap, and `other` is read only
    // after the thread has ended. Just its address is compared; the workset behind it is not
    // touched.
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, main_ws);
  });
}

}  // namespace
}  // namespace quorvex::hnsw
