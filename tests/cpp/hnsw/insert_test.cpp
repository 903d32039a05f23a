/*
 * Tests insertion from the level draw to the finished graph, together with the neighbour selection
 * heuristic it relies on. Levels and selections are checked against independent reference
 * versions, and whole graphs against `check_graph_invariants`, which returns an empty string when
 * it finds nothing wrong. The failure tests inject an error at a chosen insert stage through a
 * process-wide hook: before linking, the insert must be undone completely, while during linking
 * the node stays and its id is reported.
 */
#include "src/vector/hnsw/insert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/float_order.h"
#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/hnsw/insert_fixture.h"

namespace quorvex::hnsw {
namespace {

using insert_testing::has;
using insert_testing::list_at;
using insert_testing::make_index;
using insert_testing::reference_levels;

TEST(LevelDraw, MatchesTheReferenceSequenceAndCaps) {
  HNSWParams params;
  params.ml = 1.5f;  // a large multiplier reaches the cap often
  HNSWIndex index = make_index(4, Metric::L2, params);
  const auto expected = reference_levels(params.seed, params.ml, params.max_level, 2000);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(random_level(index), expected[i]) << "draw " << i;
  }
  // Guards the comparison above against being trivial: level 7 must really occur among the
  // expected draws.
  EXPECT_TRUE(std::find(expected.begin(), expected.end(), 7) != expected.end());

  // The state whose successor is 0, so u = 0 and −ln(u) is infinite.
  constexpr std::uint64_t a = 6364136223846793005ULL;
  // Finds the inverse of `a` modulo 2^64 by Newton's iteration. An odd number is its own inverse
  // modulo 8, so the start is right in 3 bits and each round doubles that: 6, 12, 24, 48, 96. Five
  // rounds already cover 64 bits.
  std::uint64_t inverse = a;
  for (int i = 0; i < 6; ++i) inverse *= 2 - a * inverse;
  // The generator steps to state * a + 1, which is 0 exactly when state is the negated inverse of
  // `a`.
  std::uint64_t zero_next = 0 - inverse;
  EXPECT_EQ(draw_level(zero_next, 1.0f, 255), 254) << "u = 0 saturates to 255, then the cap";
  EXPECT_EQ(zero_next, 0u);

  HNSWParams flat;
  // The highest level allowed is `max_level` - 1, so with 1 each node must land on level 0
  // whatever it draws.
  flat.max_level = 1;
  HNSWIndex single_level = make_index(2, Metric::L2, flat);
  for (int i = 0; i < 200; ++i) {
    const auto r = insert(single_level, std::vector<float>{static_cast<float>(i), 1.0f});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(single_level.storage().level(*r), 0);
  }
}

TEST(Insert, NodesGetTheirDrawnLevelsAndTheEntryPointOnlyRises) {
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  params.ml = 1.0f;
  const auto data = testing::clustered_vectors(1500, 6, 21);
  HNSWIndex index = make_index(6, Metric::L2, params);
  // Indexing this sequence by node id works only because each successful insert consumes exactly
  // one draw.
  const auto levels = reference_levels(params.seed, params.ml, params.max_level, data.size());
  std::size_t promotions = 0;
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    // Read before the insert, which may replace the entry point.
    const auto old_ep = index.entry_point();
    const auto r = insert(index, data[i]);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, i);
    ASSERT_EQ(index.storage().level(i), levels[i]);
    EXPECT_EQ(index.storage().slot(i), i);
    if (!old_ep.has_value()) {
      EXPECT_EQ(index.entry_point(), std::optional<std::uint32_t>(0));
      EXPECT_TRUE(list_at(index, 0, 0).empty());
      continue;
    }
    const std::uint8_t old_level = index.storage().level(*old_ep);
    // Only a strictly higher level takes over as entry point; an equal one leaves it alone. If the
    // old entry point is on level 1 and the new node on level 3, they must be linked on levels 2
    // and 3, although the old node's recorded level remains 1.
    if (levels[i] > old_level) {
      ++promotions;
      ASSERT_EQ(index.entry_point(), std::optional<std::uint32_t>(i));
      // Above the old entry point's level the two are linked both ways.
      for (std::size_t l = old_level + 1; l <= levels[i]; ++l) {
        EXPECT_TRUE(has(list_at(index, i, l), *old_ep)) << "level " << l;
        EXPECT_TRUE(has(list_at(index, *old_ep, l), i)) << "level " << l;
      }
      EXPECT_EQ(index.storage().level(*old_ep), old_level) << "recorded level stays";
    } else {
      ASSERT_EQ(index.entry_point(), old_ep);
    }
  }
  // Without a single promotion the linking checks above would never have run.
  EXPECT_GT(promotions, 0u);
  EXPECT_EQ(testing::check_graph_invariants(index), "");
}

TEST(Insert, SecondNodeLinksBothWays) {
  HNSWIndex index = make_index(2);
  ASSERT_TRUE(insert(index, std::vector<float>{0, 0}).has_value());
  ASSERT_TRUE(insert(index, std::vector<float>{1, 0}).has_value());
  EXPECT_EQ(list_at(index, 1, 0), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(list_at(index, 0, 0), (std::vector<std::uint32_t>{1}));
}

TEST(Insert, RejectedVectorsChangeNothing) {
  HNSWIndex index = make_index(3);
  ASSERT_TRUE(insert(index, std::vector<float>{1, 2, 3}).has_value());
  // A refused vector must not advance the generator, or later nodes would get other levels than in
  // an index that never saw the vector.
  const std::uint64_t rng = index.rng_state();
  struct Case {
    std::vector<float> v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 2}, "Dimension mismatch: expected 3, got 2"},
      {{1, 2, 3, 4}, "Dimension mismatch: expected 3, got 4"},
      {{1, std::numeric_limits<float>::quiet_NaN(), 3}, "Vector contains invalid values (NaN or Infinity)"},
      {{std::numeric_limits<float>::infinity(), 0, 0}, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    const auto r = insert(index, c.v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.to_string(), c.text);
    EXPECT_FALSE(r.error().kept_node.has_value());
    EXPECT_EQ(index.len(), 1u);
    EXPECT_EQ(index.rng_state(), rng);
  }
}

TEST(Heuristic, KeepsDiverseCandidatesThenBackFills) {
  // Query at the origin; candidates in the plane.
  HNSWIndex index = make_index(2);
  const std::vector<std::vector<float>> points = {
      {1, 0}, {0, 1.5f}, {2, 0}, {-2, 0}, {3, 0}};  // A C B D E
  // Nodes are stored without links, since the heuristic needs only their vectors. Ids follow the
  // order of `points`: A 0, C 1, B 2, D 3, E 4.
  for (const auto& p : points) ASSERT_TRUE(store_and_create_node(index, p).has_value());
  // The distances are squared lengths from the origin, listed nearest first as the heuristic
  // expects; C at height 1.5 gives 2.25.
  const LayerHit A{0, 1.0f}, C{1, 2.25f}, B{2, 4.0f}, D{3, 4.0f}, E{4, 9.0f};
  struct Case {
    const char* name;
    std::vector<LayerHit> candidates;
    std::size_t m;
    std::vector<std::uint32_t> expected;
  };
  // Third case, traced with m = 3: A is taken; C is 3.25 from A, not below its own 2.25, so it
  // stays; B is 1 from A, below 4, so it is dominated; D is 9 from A and 6.25 from C, so it stays.
  // In the fourth, A dominates both B and E, and B fills the free place as the nearer one.
  const std::vector<Case> cases = {
      {"at most m are returned unchanged", {A, C, B, D}, 4, {0, 1, 2, 3}},
      {"selection stops at m", {A, C, B, D}, 2, {0, 1}},
      {"dominated B is skipped for D", {A, C, B, D}, 3, {0, 1, 3}},
      {"back-fill with the closest dominated", {A, B, E}, 2, {0, 2}},
      {"back-fill fills up to exactly m", {A, B, E}, 3, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    const auto r = select_neighbors_heuristic_with_distances(index, c.candidates, c.m);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // The bare-id form ranks by distance to the query first.
  const std::vector<std::uint32_t> ids{4, 3, 2, 1, 0};
  // B and D tie at distance 4, but the result does not depend on their order: B is dominated by A
  // either way, and D takes the third place.
  const auto r = select_neighbors_heuristic(index, ids, 3, std::vector<float>{0, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{0, 1, 3}));
}

// The heuristic as written: one pair distance at a time, the first selected
// node that is closer, or (L2, Cosine) a copy of the query as the candidate
// is, decides, then the back-fill.
std::vector<std::uint32_t> reference_heuristic(const HNSWIndex& index,
                                               const std::vector<LayerHit>& candidates,
                                               std::size_t m) {
  // A short list is returned in its given order with no domination test at all.
  if (candidates.size() <= m) {
    std::vector<std::uint32_t> ids;
    for (const LayerHit& c : candidates) ids.push_back(c.first);
    return ids;
  }
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> pruned;
  for (const auto& [c, d_c] : candidates) {
    // Once m nodes are selected, the remaining candidates go to `pruned` unmeasured; the back-fill
    // then adds nothing because there is no room.
    bool dominated = selected.size() >= m;
    for (std::size_t i = 0; i < selected.size() && !dominated; ++i) {
      const auto d = distance_between_cmp(index, c, selected[i]);
      EXPECT_TRUE(d.has_value());
      // Rounding can leave the Cosine distance between copies slightly off zero, so a few epsilons
      // are allowed; for L2 a copy is at exactly 0.
      const float copies = index.distance_fn() == Metric::Cosine ? 4 * std::numeric_limits<float>::epsilon() : 0.0f;
      // The strict comparison alone would let copies of the query through: with both distances 0,
      // neither is smaller, and duplicates could fill the list. Inner product is left out because
      // a copy is not at distance 0 there. A NaN makes both tests false, so it never dominates.
      dominated = *d < d_c || (index.distance_fn() != Metric::InnerProduct && *d <= copies && d_c <= copies);
    }
    (dominated ? pruned : selected).push_back(c);
  }
  // `pruned` keeps the candidates' order, so the nearest rejected ones come back first.
  for (std::size_t i = 0; i < pruned.size() && selected.size() < m; ++i) selected.push_back(pruned[i]);
  return selected;
}

// Float graphs measure several nodes per kernel call; every decision must be
// the one the pair distances give, for each metric, with a zero vector
// (Cosine NaN, which never dominates) and an exact duplicate (ties) in the
// candidate lists, and an odd dimension count (kernel tails).
TEST(Heuristic, SeveralNodesPerKernelCallDecideLikeOnePairAtATime) {
  auto data = testing::clustered_vectors(60, 7, 21, 60);
  // Norms from 1× to 5× the data's, so a norm paired with the wrong node
  // shows in the Cosine decisions.
  for (std::size_t i = 0; i < data.size(); ++i) {
    for (float& x : data[i]) x *= static_cast<float>(1 + i % 5);
  }
  // The zero vector gets id 60 and the copy of vector 5 gets id 61, which is why ids from 60 up
  // are filtered out further down.
  data.push_back(std::vector<float>(7, 0.0f));
  data.push_back(data[5]);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const std::string name = distance::metric_name(metric);
    HNSWIndex index = make_index(7, metric);
    for (const auto& v : data) ASSERT_TRUE(store_and_create_node(index, v).has_value());
    // Query 5 meets its own copy, id 61, among the candidates.
    for (const std::uint32_t query : {0u, 5u, 33u}) {
      std::vector<LayerHit> ranked;
      for (std::uint32_t id = 0; id < data.size(); ++id) {
        if (id == query) continue;
        const auto d = index.distance_cmp(data[query], id);
        ASSERT_TRUE(d.has_value());
        ranked.emplace_back(id, *d);
      }
      // Ties (the duplicate, NaNs) in id order. (std::sort: this test program
      // replaces the plain deletes, which stable_sort's buffer does not pair.)
      std::sort(ranked.begin(), ranked.end(), [](const LayerHit& a, const LayerHit& b) {
        if (total_less_nan_last(a.second, b.second)) return true;
        if (total_less_nan_last(b.second, a.second)) return false;
        return a.first < b.first;
      });
      // There are 61 candidates for each query, more than the largest m, so the shortcut for short
      // lists is never taken.
      for (const std::size_t m : {1u, 4u, 16u, 40u}) {
        const auto got = select_neighbors_heuristic_with_distances(index, ranked, m);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, reference_heuristic(index, ranked, m)) << name << " " << query << " " << m;
      }
      // The bare-id form ranks by the pair distances first. Without the zero
      // vector and the duplicate no two distances tie, so the ranking (and
      // with it the result) is fixed.
      std::vector<std::uint32_t> ids;
      std::vector<LayerHit> distinct;
      for (const LayerHit& h : ranked) {
        if (h.first >= 60) continue;
        distinct.push_back(h);
        // Inserting at the front hands the ids over farthest first, so a bare-id form that failed
        // to rank them would be caught.
        ids.insert(ids.begin(), h.first);
      }
      const auto bare = select_neighbors_heuristic(index, ids, 8, data[query]);
      ASSERT_TRUE(bare.has_value());
      EXPECT_EQ(*bare, reference_heuristic(index, distinct, 8)) << name << " " << query;
    }
  }
}

TEST(Insert, FullListsArePrunedAroundTheNeighboursOwnVector) {
  HNSWParams params;
  // Lists this short overflow quickly among 600 vectors, forcing existing neighbours to choose
  // again which links to keep.
  params.m = 2;
  params.ef_construction = 8;
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const auto data = testing::clustered_vectors(600, 5, 99, 4);
    HNSWIndex index = make_index(5, metric, params);
    for (const auto& v : data) ASSERT_TRUE(insert(index, v).has_value());
    EXPECT_EQ(testing::check_graph_invariants(index), "") << distance::metric_name(metric);
  }
}

// The context handed to the fault hook: the stage that should fail, and how many times the hook
// has failed it.
struct Fault {
  InsertStage stage;
  int calls = 0;
};

// Returning nullopt lets the insert carry on; an error makes it fail at that stage. `context` must
// point to a live `Fault`.
std::optional<HNSWError> fail_at(InsertStage stage, void* context) {
  auto* f = static_cast<Fault*>(context);
  if (stage != f->stage) return std::nullopt;
  ++f->calls;
  return HNSWError::storage("injected");
}

TEST(Insert, FailureBeforeLinkingLeavesNoTrace) {
  for (const bool sq8 : {false, true}) {
    HNSWParams params;
    params.m = 4;
    params.ef_construction = 8;
    const auto data = testing::clustered_vectors(40, 4, 5);
    HNSWIndex index = make_index(4, Metric::L2, params, sq8);
    HNSWIndex reference = make_index(4, Metric::L2, params, sq8);
    for (std::size_t i = 0; i < 30; ++i) {
      ASSERT_TRUE(insert(index, data[i]).has_value());
      ASSERT_TRUE(insert(reference, data[i]).has_value());
    }
    const std::uint64_t rng = index.rng_state();
    const std::size_t buffered = index.storage().training_buffer().size();

    Fault fault{InsertStage::NodeCreated};
    set_insert_fault_hook_for_testing(&fail_at, &fault);
    const auto failed = insert(index, data[30]);
    // The hook is cleared before any ASSERT can leave the test, because it would otherwise stay
    // installed for later inserts with a pointer to a dead local.
    set_insert_fault_hook_for_testing(nullptr, nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(fault.calls, 1);
    EXPECT_FALSE(failed.error().kept_node.has_value()) << "sq8=" << sq8;
    EXPECT_EQ(index.len(), 30u);
    // The level draw is taken back too, so the retry of the same vector below gets the level it
    // would have had.
    EXPECT_EQ(index.rng_state(), rng);
    EXPECT_EQ(index.storage().training_buffer().size(), buffered);

    // Afterwards the graph grows exactly as one that never saw the failure.
    for (std::size_t i = 30; i < 40; ++i) {
      ASSERT_TRUE(insert(index, data[i]).has_value());
      ASSERT_TRUE(insert(reference, data[i]).has_value());
    }
    ASSERT_EQ(index.len(), reference.len());
    const auto a = index.storage().record_bytes();
    const auto b = reference.storage().record_bytes();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "sq8=" << sq8;
    for (std::uint32_t id = 0; id < index.len(); ++id) {
      EXPECT_EQ(index.storage().get_dequantized(id), reference.storage().get_dequantized(id));
    }
  }
}

TEST(Insert, FailureDuringLinkingKeepsAndReportsTheNode) {
  HNSWIndex index = make_index(3);
  const auto data = testing::clustered_vectors(20, 3, 8);
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(insert(index, data[i]).has_value());
  Fault fault{InsertStage::Linking};
  set_insert_fault_hook_for_testing(&fail_at, &fault);
  const auto failed = insert(index, data[10]);
  set_insert_fault_hook_for_testing(nullptr, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error.to_string(), "Storage error: injected");
  // The caller needs this id because the failed insert still added a node: the count goes from 10
  // to 11.
  ASSERT_EQ(failed.error().kept_node, std::optional<std::uint32_t>(10));
  EXPECT_EQ(index.len(), 11u);
  EXPECT_EQ(index.storage().vector(10)[0], data[10][0]);
  // The failure strikes after the new node has received neighbours on its top level, so it is
  // partly linked, not isolated.
  EXPECT_FALSE(list_at(index, 10, index.storage().level(10)).empty());
  // Continues at 11 because vector 10 is already stored as node 10; inserting it again would add a
  // second copy.
  for (std::size_t i = 11; i < 20; ++i) ASSERT_TRUE(insert(index, data[i]).has_value());
  // The half-linked node never became the entry point, whatever its level.
  EXPECT_EQ(testing::check_graph_invariants(index, /*entry_on_top=*/false), "");
}

}  // namespace
}  // namespace quorvex::hnsw
