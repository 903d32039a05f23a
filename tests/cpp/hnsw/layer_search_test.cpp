/*
 * Exercises the graph search as a whole and in its parts: query validation, the beam search on one
 * layer, the descent through the upper levels, grouped distance computation and the choice of a
 * grouping level. Graph tests build an index with make_index and insert_all, then query it; some
 * edit the storage directly to reach states that plain insertion does not produce. Expected
 * results come from hand-worked tables, from a slower second route such as a sorted scan or
 * reference_layer_search, or from another entry point that must agree. Many comparisons are exact,
 * some down to the float's bits, so even a changed order of summation can fail a test.
 */
#include "src/vector/hnsw/layer_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/reorder.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. A failed
// creation therefore does not stop the helper before the dereference, so callers must pass
// parameters that create accepts.
HNSWIndex make_index(std::size_t d, Metric metric, HNSWParams params = {}, bool sq8 = false) {
  auto index = HNSWIndex::create(d, params, metric, sq8);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Inserts in the given order, so ids continue from the current node count and the tests can name
// nodes by position. The invariant check runs once per batch, after the last insert, which is why
// tests that damage lists by hand do so only after this call. A failed ASSERT leaves this helper
// but not the calling test.
void insert_all(HNSWIndex& index, const std::vector<std::vector<float>>& vectors) {
  for (const auto& v : vectors) {
    const auto r = insert(index, v);
    ASSERT_TRUE(r.has_value()) << r.error().error.to_string();
  }
  EXPECT_EQ(testing::check_graph_invariants(index), "");
}

// Several rows carry more than one mistake, to fix which error wins. The first has k=0, a query of
// one component instead of three, and that component is NaN, yet the parameter error is reported.
// "ef below k" also has a short query, so the parameter check comes before the dimension check.
TEST(SearchValidation, ErrorsComeInOrderAndBeforeTheEmptyCheck) {
  struct Case {
    const char* name;
    Metric metric;
    std::size_t k;
    std::size_t ef;
    std::vector<float> query;
    std::string expected;
  };
  // Default-constructed and so empty: a row with this expectation must succeed, and the loop below
  // branches on it.
  const std::string ok;
  const std::vector<Case> cases = {
      {"k zero beats everything", Metric::Cosine, 0, 0, {NaN}, "Invalid search parameters: k=0, ef=0. Requirements: k > 0, ef >= k"},
      {"k zero keeps ef", Metric::L2, 0, 7, {1, 2, 3}, "Invalid search parameters: k=0, ef=7. Requirements: k > 0, ef >= k"},
      {"ef below k", Metric::L2, 10, 5, {1}, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {"ef equal to k runs", Metric::L2, 10, 10, {1, 2, 3}, ok},
      {"short query", Metric::L2, 1, 1, {1, 2}, "Dimension mismatch: expected 3, got 2"},
      {"NaN component", Metric::L2, 1, 1, {1, NaN, 3}, "Vector contains invalid values (NaN or Infinity)"},
      {"infinite component", Metric::InnerProduct, 1, 1, {1, 2, -Inf}, "Vector contains invalid values (NaN or Infinity)"},
      {"zero cosine query", Metric::Cosine, 1, 1, {0, 0, 0}, "Invalid parameters: Cosine query vector must have non-zero norm"},
      {"zero L2 query is fine", Metric::L2, 1, 1, {0, 0, 0}, ok},
      {"zero dot query is fine", Metric::InnerProduct, 1, 1, {0, 0, 0}, ok},
  };
  // Each row runs on an empty and on a filled index. The empty run shows that a bad query is
  // refused even when there is nothing to search, and that a good one yields a success with no
  // hits.
  for (const bool populated : {false, true}) {
    for (const Case& c : cases) {
      HNSWIndex index = make_index(3, c.metric);
      if (populated) insert_all(index, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
      const auto r = search(index, c.query, c.k, c.ef);
      if (c.expected.empty()) {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
        // Asking for more hits than there are nodes is no error: the row with k=10 gets min(10, 3)
        // = 3 hits from the filled index and 0 from the empty one.
        EXPECT_EQ(r->size(), populated ? std::min<std::size_t>(c.k, 3) : 0u) << c.name;
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.expected) << c.name << " populated=" << populated;
      }
    }
  }
}

// A caller that checked the query's values skips only those checks: the
// others keep their errors and order, and a valid query gets the same hits.
TEST(SearchValidation, ValuesCheckedKeepsTheOtherChecksAndTheHits) {
  struct Case {
    const char* name;
    std::size_t k;
    std::size_t ef;
    std::vector<float> query;
    std::string expected;
  };
  // No row holds a NaN or an infinity, nor a zero vector: with ValuesChecked the caller vouches
  // for the values, so such a row would break the precondition of the call under test.
  const std::vector<Case> cases = {
      {"k zero", 0, 4, {1, 2, 3}, "Invalid search parameters: k=0, ef=4. Requirements: k > 0, ef >= k"},
      {"ef below k", 3, 2, {1, 2, 3}, "Invalid search parameters: k=3, ef=2. Requirements: k > 0, ef >= k"},
      {"short query", 1, 1, {1, 2}, "Dimension mismatch: expected 3, got 2"},
      {"valid query", 2, 8, {0.2f, 0.9f, 0.1f}, ""},
  };
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (const bool populated : {false, true}) {
      HNSWIndex index = make_index(3, metric);
      if (populated) insert_all(index, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}});
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " populated=" + std::to_string(populated));
        const auto checked = search(index, c.query, c.k, c.ef, QueryChecks::ValuesChecked);
        const auto full = search(index, c.query, c.k, c.ef);
        if (!c.expected.empty()) {
          ASSERT_FALSE(checked.has_value());
          EXPECT_EQ(checked.error().to_string(), c.expected);
          continue;
        }
        ASSERT_TRUE(checked.has_value() && full.has_value());
        // Ids and distances must be equal without tolerance, because skipping the value checks may
        // not change the arithmetic that follows.
        EXPECT_EQ(*checked, *full);
        EXPECT_EQ(checked->size(), populated ? 2u : 0u);
      }
    }
  }
}

TEST(Search, SmallGraphsReturnEveryReachableNodeNearestFirst) {
  HNSWIndex index = make_index(2, Metric::L2);
  const std::vector<float> q{0.0f, 0.0f};
  auto empty = search(index, q, 5, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A single node at (3, 4) is sqrt(9 + 16) = 5 from the origin, a root that floats hold exactly,
  // so equality can be tested without tolerance.
  insert_all(index, {{3.0f, 4.0f}});
  auto one = search(index, q, 1, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (SearchResult{0, 5.0f})) << "reported L2 distance is the square root";

  // This second batch gets ids 1 to 3 after node 0 from the first. The nearest vector is inserted
  // last, so hits returned in id order would fail the checks below.
  insert_all(index, {{1.0f, 0.0f}, {0.0f, 2.0f}, {0.0f, 0.0f}});
  auto all = search(index, q, 10, 10);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], (SearchResult{3, 0.0f}));
  EXPECT_EQ((*all)[1], (SearchResult{1, 1.0f}));
  EXPECT_EQ((*all)[2], (SearchResult{2, 2.0f}));
  EXPECT_EQ((*all)[3], (SearchResult{0, 5.0f}));
}

TEST(Search, ExactMatchReportsZeroEvenWhenTheDecompositionGoesNegative) {
  // Values whose (|v|² + |q|²) − 2 q·v does not cancel exactly in f32.
  const std::vector<std::vector<float>> data = testing::clustered_vectors(300, 16, 7);
  HNSWIndex index = make_index(16, Metric::L2);
  insert_all(index, data);
  // Steps of 17 pick 18 stored vectors, ids 0 to 289, as their own queries.
  for (std::uint32_t i = 0; i < 300; i += 17) {
    const auto r = search(index, data[i], 1, 50);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, i);
    // A squared distance left slightly below zero would become NaN under the square root, and NaN
    // equals nothing, so this line fails unless the result is brought to zero first.
    EXPECT_EQ((*r)[0].distance, 0.0f);
  }
}

// The norm decomposition cancels once |q|² and |v|² dwarf the distance;
// the final hits must still come in the order of Σ(q − v)² and report it.
TEST(Search, LargeCoordinatesAreRankedAndReportedByTheDirectDistance) {
  struct Case {
    const char* name;
    float offset;  // added to the first coordinate of every vector and query
    std::size_t k;
  };
  const Case cases[] = {
      {"unit scale, one hit", 0.0f, 1},        {"unit scale, five hits", 0.0f, 5},
      {"1e4, one hit", 1e4f, 1},               {"1e4, five hits", 1e4f, 5},
      {"1e5, five hits", 1e5f, 5},             {"1e6, every node", 1e6f, 60},
  };
  // Shared by the rows, which each shift a fresh copy; the offset thus does not add up from one
  // row to the next.
  const std::vector<std::vector<float>> base = testing::clustered_vectors(60, 8, 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> data = base;
    // At an offset of 1e6 the squared norms are near 1e12, where neighbouring floats lie 65536
    // apart, so distances of ordinary size vanish in the decomposition. The shift also rounds the
    // first coordinate to steps of about 0.06, but the index and the exact scan both use the
    // rounded data, so they still agree.
    for (auto& v : data) v[0] += c.offset;
    HNSWIndex index = make_index(8, Metric::L2);
    insert_all(index, data);
    for (const std::uint32_t qi : {0u, 13u, 41u}) {
      std::vector<float> query = data[qi];
      // Moves the query off its stored vector, so the nearest hit has a small but real distance,
      // about 0.25 for the vector it came from, instead of an easy zero.
      query[1] += 0.25f;
      // ef covers every node, so the hits are exactly the k nearest.
      const auto r = search(index, query, c.k, data.size());
      ASSERT_TRUE(r.has_value());
      std::vector<Candidate> exact;
      for (std::uint32_t i = 0; i < data.size(); ++i) {
        exact.push_back({distance::l2_distance_squared(query, data[i]), i});
      }
      // Sorting with the library's own candidate order settles equal distances the same way as the
      // search does, so the id comparison below is also valid for ties.
      std::sort(exact.begin(), exact.end(), CandidateLess{});
      ASSERT_EQ(r->size(), c.k);
      for (std::size_t i = 0; i < c.k; ++i) {
        EXPECT_EQ((*r)[i].id, exact[i].node_id) << "query " << qi << " rank " << i;
        // The scan keeps squared distances, the search reports roots; the conversion used here is
        // the library's own, which makes exact equality a fair demand.
        EXPECT_EQ((*r)[i].distance, distance::comparison_to_actual(Metric::L2, exact[i].distance))
            << "query " << qi << " rank " << i;
        // A second opinion in double precision that does not go through the library's distance
        // code, so an error shared by the search and the scan above would still show.
        double squared = 0.0;
        for (std::size_t j = 0; j < query.size(); ++j) {
          const double diff =
              static_cast<double>(query[j]) - static_cast<double>(data[exact[i].node_id][j]);
          squared += diff * diff;
        }
        // The tolerance is relative and shrinks with the distance, so hits closer than about 0.003
        // are left to the exact comparison above.
        if (squared > 1e-5) {
          EXPECT_NEAR((*r)[i].distance, std::sqrt(squared), 1e-5 * std::sqrt(squared))
              << "query " << qi << " rank " << i;
        }
      }
    }
  }
}

// Negating the dot product lets one ascending order serve all three metrics: the dots 1, 3 and -2
// become -1, -3 and 2, which puts node 1 first and node 2, pointing away from the query, last with
// a positive value.
TEST(Search, InnerProductReportsNegatedDotsLargestFirst) {
  HNSWIndex index = make_index(2, Metric::InnerProduct);
  insert_all(index, {{1.0f, 0.0f}, {3.0f, 0.0f}, {-2.0f, 0.0f}});
  const auto r = search(index, std::vector<float>{1.0f, 0.0f}, 3, 3);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (SearchResult{1, -3.0f}));
  EXPECT_EQ((*r)[1], (SearchResult{0, -1.0f}));
  EXPECT_EQ((*r)[2], (SearchResult{2, 2.0f}));
}

TEST(Search, HugeKAndEfBehaveLikeTheNodeCount) {
  const auto data = testing::clustered_vectors(500, 8, 3);
  HNSWIndex index = make_index(8, Metric::L2);
  insert_all(index, data);
  // The largest size_t passes the ef >= k check, so sizes derived from either value must be
  // bounded by the node count before anything is allocated or added to them. The outcome has to
  // match a request for exactly 500.
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  const auto huge = search(index, data[0], MAX, MAX);
  const auto exact = search(index, data[0], 500, 500);
  ASSERT_TRUE(huge.has_value());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*huge, *exact);
  EXPECT_EQ(huge->size(), 500u);
}

// Node 1 is given three times as an entry, yet takes one place in the result. The distance 2.0 for
// node 0 is 1 + 1 without a root: layer searches return the comparison value, and only the full
// search converts it to the reported one.
TEST(SearchLayer, DuplicateEntryPointsAreEvaluatedOnce) {
  HNSWIndex index = make_index(2, Metric::L2);
  insert_all(index, {{0.0f, 0.0f}, {1.0f, 1.0f}});
  const std::vector<std::uint32_t> entries{1, 1, 0, 1};
  const auto r = search_layer_for_construction(index, std::vector<float>{1.0f, 1.0f}, entries, 10, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (LayerHit{1, 0.0f}));
  EXPECT_EQ((*r)[1], (LayerHit{0, 2.0f}));
}

TEST(SearchLayer, DamagedListsYieldEachInRangeNodeOnceAndIgnoreTheRest) {
  // Lists as a damaged file could hold them: ids past the node count, a
  // node listed twice, a node listing itself. Each table row gives node 0's
  // list; the other lists are emptied, so the hits are exactly the nodes
  // node 0 lists that exist, each once, plus node 0.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> list;
    std::vector<std::uint32_t> expected;  // nearest first
  };
  const std::vector<Case> cases = {
      {"ids past the count are missing links", {4, 2, 1000, 0xFFFFFFFFu}, {0, 2}},
      {"a node listed twice is evaluated once", {3, 1, 3, 1}, {0, 1, 3}},
      {"a node listing itself is already visited", {0, 2, 0}, {0, 2}},
      {"everything at once", {5, 3, 3, 0, 2, 4, 1, 2}, {0, 1, 2, 3}},
  };
  // A new index per row keeps the damage of one row out of the next. The search width of 10
  // exceeds the four nodes, so no hit can be lost to the limit and a missing id means a link was
  // not followed.
  for (const Case& c : cases) {
    HNSWIndex index = make_index(1, Metric::L2);
    insert_all(index, {{0.0f}, {1.0f}, {2.0f}, {3.0f}});
    // With these lists empty, nodes 1 to 3 can be found only through node 0. The original graph
    // would link them to each other and hide a link that was skipped by mistake.
    for (std::uint32_t node = 1; node < 4; ++node) index.storage().set_neighbors(node, {});
    index.storage().set_neighbors(0, c.list);
    const std::vector<std::uint32_t> entries{0};
    const auto r = search_layer_for_construction(index, std::vector<float>{0.0f}, entries, 10, 0);
    ASSERT_TRUE(r.has_value()) << c.name;
    std::vector<std::uint32_t> ids;
    for (const LayerHit& hit : *r) ids.push_back(hit.first);
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

// The textbook two-heap beam search, one node at a time, with the
// system's candidate order: what the layer search must return whatever its
// bookkeeping (marking, prefetching, grouped distances).
std::vector<LayerHit> reference_layer_search(const HNSWIndex& index, std::span<const float> query,
                                             std::span<const std::uint32_t> entries,
                                             std::size_t ef, std::uint8_t level) {
  const NodeStorage& storage = index.storage();
  std::set<std::uint32_t> visited;
  // The two heaps use opposite orders: CandidateGreater keeps the nearest open node on top of
  // frontier, CandidateLess keeps the farthest result on top of accepted, where it serves as the
  // bound and is the first to be dropped.
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateGreater> frontier;
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateLess> accepted;
  // Tied to the L2 rule, so this reference is valid only for float graphs built with Metric::L2.
  const auto measure = [&](std::uint32_t id) {
    return Candidate{L2::distance_precomputed(query, storage.vector(id), 0.0f), id};
  };
  for (const std::uint32_t ep : entries) {
    // Entry points are admitted without regard to ef, so accepted can start out larger than ef;
    // the cut at the end makes up for it.
    if (!visited.insert(ep).second) continue;
    frontier.push(measure(ep));
    accepted.push(measure(ep));
  }
  while (!frontier.empty()) {
    const Candidate current = frontier.top();
    frontier.pop();
    // The nearest open node is already worse than the worst result, so the search ends. The
    // comparison is strict: a node at an equal distance is still expanded. Until the first
    // eviction every open node is also in accepted, so the break cannot come before the beam has
    // filled.
    if (!accepted.empty() && distance_greater(current.distance, accepted.top().distance)) break;
    // Ids are copied out because the upper-level list belongs to an object that goes out of scope
    // before the loop below runs.
    std::vector<std::uint32_t> listed;
    if (level == 0) {
      const std::span<const std::uint32_t> ids = storage.neighbors(current.node_id);
      listed.assign(ids.begin(), ids.end());
    } else {
      const NeighborsCow cow = storage.neighbors_at_level_cow(current.node_id, level);
      listed.assign(cow.ids().begin(), cow.ids().end());
    }
    for (const std::uint32_t id : listed) {
      // The range test must come first: an id past the node count is dropped before it is marked,
      // and above all before its vector is read.
      if (id >= storage.len() || !visited.insert(id).second) continue;
      const Candidate c = measure(id);
      if (accepted.size() < ef) {
        frontier.push(c);
        // A newcomer that only ties with the farthest result is turned away, so among equals the
        // order of arrival counts. Pushing before popping evicts the farthest and leaves the size
        // unchanged.
        accepted.push(c);
      } else if (distance_less(c.distance, accepted.top().distance)) {
        frontier.push(c);
        accepted.push(c);
        accepted.pop();
      }
    }
  }
  std::vector<LayerHit> hits;
  while (!accepted.empty()) {
    hits.push_back({accepted.top().node_id, accepted.top().distance});
    accepted.pop();
  }
  // The heap gives up its farthest entry first, so the list is turned round to nearest first.
  std::reverse(hits.begin(), hits.end());
  // Matters when there are more entries than ef. With ef 1 and two distinct entries, accepted
  // holds two throughout, the farther one is the bound, and this line drops it.
  if (hits.size() > ef) hits.resize(ef);
  return hits;
}

TEST(SearchLayer, ConstructionSearchMatchesTheOneNodeAtATimeSearch) {
  // Small integer coordinates make many equal distances, so the ties'
  // order by node id decides admissions and the order of expansion; some
  // lists get duplicates and ids past the count, as a damaged file holds.
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 8;
  HNSWIndex index = make_index(3, Metric::L2, params);
  std::mt19937 rng(5);
  // Three coordinates from 0 to 3 give only 64 different points for 300 nodes, so at least 236
  // nodes repeat an earlier point and ties are certain.
  std::uniform_int_distribution<int> coordinate(0, 3);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 300; ++i) {
    vectors.push_back({static_cast<float>(coordinate(rng)), static_cast<float>(coordinate(rng)),
                       static_cast<float>(coordinate(rng))});
  }
  insert_all(index, vectors);
  for (std::uint32_t node = 0; node < 300; node += 7) {
    // Copied in full before set_neighbors replaces the list it was read from.
    std::vector<std::uint32_t> list(index.storage().neighbors(node).begin(),
                                    index.storage().neighbors(node).end());
    // Room for the two extra ids within the level-0 capacity of 2·m.
    if (list.size() > 6) list.resize(6);
    // Repeats a neighbour already listed, or names the node itself if the list is empty; both are
    // visited by the time they are met. The 5000 added next lies past the 300 nodes.
    list.push_back(list.empty() ? node : list.front());
    list.push_back(5000);
    index.storage().set_neighbors(node, list);
  }
  std::uint8_t top = 0;
  for (std::uint32_t node = 0; node < 300; ++node) top = std::max(top, index.storage().level(node));
  // The comparison below covers level 1, which would prove nothing if no node had been placed
  // there.
  ASSERT_GE(top, 1);
  for (const std::size_t ef : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{64}}) {
    for (std::uint8_t level = 0; level <= 1; ++level) {
      for (int q = 0; q < 20; ++q) {
        // The half step puts the query midway between two grid values: a first coordinate of 1.5
        // is equally far from 1 and 2. That rules out exact matches and adds more ties.
        const std::vector<float> query{static_cast<float>(coordinate(rng)) + 0.5f,
                                       static_cast<float>(coordinate(rng)),
                                       static_cast<float>(coordinate(rng))};
        std::vector<std::uint32_t> entries{*index.entry_point()};
        // The second entry is added only on level 0, where each node has a list; an arbitrary node
        // need not exist on level 1. The ids run from 0 to 247, and one that equals the entry
        // point merely repeats it.
        if (level == 0) entries.push_back(static_cast<std::uint32_t>(q * 13 % 300));
        const auto r = search_layer_for_construction(index, query, entries, ef, level);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, reference_layer_search(index, query, entries, ef, level))
            << "ef " << ef << " level " << int{level} << " query " << q;
      }
    }
  }
}

// The query lies exactly on node 1, but the search starts from node 0 on level 5, finds no link to
// follow there, and must return its start instead of failing or giving nothing.
TEST(SearchLayer, AnUnlinkedUpperLevelReturnsItsEntryPoint) {
  HNSWIndex index = make_index(2, Metric::L2);
  insert_all(index, {{0.0f, 0.0f}, {1.0f, 1.0f}});
  const std::vector<std::uint32_t> entries{0};
  const auto r = search_layer(index, std::vector<float>{1.0f, 1.0f}, entries, 4, 5, 4);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].first, 0u);
}

TEST(Search, Sq8GraphReportsCodeDistances) {
  HNSWParams params;
  params.m = 8;
  params.ef_construction = 40;
  const auto data = testing::clustered_vectors(400, 16, 11);
  HNSWIndex index = make_index(16, Metric::L2, params, /*sq8=*/true);
  insert_all(index, data);
  // Guards the premise: the comparison below is about code distances and needs a trained
  // quantizer.
  ASSERT_TRUE(index.storage().sq8_trained());
  const auto prep = index.storage().prepare_query(data[5]);
  ASSERT_TRUE(prep.has_value());
  const auto r = search(index, data[5], 10, 64);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 10u);
  for (const SearchResult& hit : *r) {
    const auto d = index.storage().distance_sq8(*prep, hit.id);
    ASSERT_TRUE(d.has_value());
    // The reported value must be the code distance, converted but not recomputed from the floats.
    // For this reason the test does not ask for node 5 to come first or at zero, although the
    // query is its own vector.
    EXPECT_EQ(hit.distance, distance::comparison_to_actual(Metric::L2, *d));
  }
}

// A Cosine graph keeps each node's norm in memory; whatever changed the
// graph, the kept norms match the stored vectors and every reported distance
// has the bits of the distance measured from the vectors themselves.
TEST(Search, CosineKeptNormsFollowEveryChangeAndLeaveDistancesUnchanged) {
  HNSWParams params;
  params.m = 6;
  params.ef_construction = 40;
  const auto split = testing::clustered_split(300, 12, 8, 5);
  const std::vector<std::vector<float>>& data = split.first;
  const std::vector<std::vector<float>>& queries = split.second;
  const auto build = [&] {
    return build_parallel_from_refs(8, params, Metric::Cosine, false, testing::as_spans(data)).value();
  };
  struct Case {
    const char* name;
    // Each case builds its own index when called, so changes made by one do not reach another. The
    // lambdas capture the test's locals by reference and must run before it returns, as the loop
    // below does.
    std::function<HNSWIndex()> make;
  };
  const std::vector<Case> cases = {
      {"single inserts",
       [&] {
         HNSWIndex index = make_index(8, Metric::Cosine, params);
         insert_all(index, data);
         return index;
       }},
      {"parallel build", build},
      {"reordered",
       [&] {
         HNSWIndex index = build();
         EXPECT_TRUE(optimize_cache_locality(index).has_value());
         return index;
       }},
      {"a removed last node's id stored anew",
       [&] {
         HNSWIndex index = make_index(8, Metric::Cosine, params);
         insert_all(index, std::vector(data.begin(), data.begin() + 150));
         NodeStorage& storage = index.storage();
         // Puts another vector under the next id and takes it away again, so that data[150] is
         // then inserted under that same id. A norm left over from queries[0] would give wrong
         // distances for it.
         const std::uint32_t dropped = storage.allocate_node();
         EXPECT_TRUE(storage.set_vector(dropped, queries[0]).has_value());
         storage.remove_last_node();
         insert_all(index, std::vector(data.begin() + 150, data.end()));
         return index;
       }},
      {"vectors stored out of id order, one stored twice",
       [&] {
         HNSWIndex index = build();
         NodeStorage& storage = index.storage();
         const std::uint32_t first = storage.allocate_node();
         const std::uint32_t second = storage.allocate_node();
         // The later node is written before the earlier one, so storing norms by simply appending
         // would mix them up. Overwriting node 7 then requires its old norm to be replaced. Its
         // links still suit the old vector, which does no harm here because distances are checked,
         // not ranking.
         EXPECT_TRUE(storage.set_vector(second, queries[1]).has_value());
         EXPECT_TRUE(storage.set_vector(first, queries[2]).has_value());
         EXPECT_TRUE(storage.set_vector(7, queries[3]).has_value());
         // Gives the two added nodes the slots that match their ids, so that the slots still map
         // one to one to nodes when the table below is filled.
         storage.set_slot(first, first);
         storage.set_slot(second, second);
         return index;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HNSWIndex index = c.make();
    const NodeStorage& storage = index.storage();
    EXPECT_EQ(testing::check_kept_cosine_norms(index), "");
    // Hits carry slots, not node ids, and the two differ once a graph has been reordered. The
    // table inverts the mapping: if node 12 has slot 3, entry 3 holds 12, and a hit with id 3 is
    // measured against the vector of node 12.
    std::vector<std::uint32_t> node_of_slot(storage.len());
    for (std::uint32_t node = 0; node < storage.len(); ++node) {
      ASSERT_LT(storage.slot(node), storage.len());
      node_of_slot[storage.slot(node)] = node;
    }
    for (const auto& q : queries) {
      const auto hits = search(index, q, 10, 48);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 10u);
      for (const SearchResult& hit : *hits) {
        const float expected = distance::cosine_distance(q, storage.vector(node_of_slot[hit.id]));
        // Comparing bits is stricter than comparing floats, which would accept -0 for +0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.distance), std::bit_cast<std::uint32_t>(expected));
      }
    }
  }
}

// The search measures a neighbour list four nodes per kernel call; each
// distance must keep the bits of the one-node rules, for every metric, with
// and without the L2 norm decomposition, on dimension counts with and
// without a lane tail, and on a node stored without an insertion, which has
// no stored squared norm for the decomposition.
TEST(DistanceContext, GroupedDistancesKeepTheBitsOfTheOneNodeRules) {
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    // 37 leaves a remainder for lanes of 4, 8 or 16 floats, 16 and 128 leave none, and 3 is
    // shorter than any of these lanes.
    for (const std::size_t d : {3u, 16u, 37u, 128u}) {
      SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << ", d " << d);
      const auto split = testing::clustered_split(60, 6, d, 11);
      HNSWIndex index = make_index(d, metric);
      insert_all(index, split.first);
      NodeStorage& storage = index.storage();
      const std::uint32_t late = storage.allocate_node();
      ASSERT_TRUE(storage.set_vector(late, split.second[1]).has_value());
      // The order is mixed on purpose: node 5 and the late node appear twice, and the late node
      // falls on different places of a group as the window below moves.
      const std::vector<std::uint32_t> ids = {0, 5, late, 17, 5, 59, 1, 2, late};
      for (const bool full_precision : {false, true}) {
        // A generic lambda, since the distance rule is a type and the metric a run-time value;
        // dispatch_distance makes the link by calling it with the matching rule.
        const auto check = [&]<Distance D>(D) {
          const DistanceContext<D> ctx(storage, split.second[0], full_precision);
          ASSERT_TRUE(ctx.has_rows());
          for (std::size_t start = 0; start < ids.size(); ++start) {
            // Windows of one to four ids from each start, cut at the end of the list, make 30
            // groups, so groups shorter than the full four are tested as well.
            for (std::size_t count = 1; count <= 4 && start + count <= ids.size(); ++count) {
              // Prefilled with NaN, so a place that the grouped call fails to write does not pass
              // for a computed distance.
              float grouped[4] = {NaN, NaN, NaN, NaN};
              const auto group = std::span(ids).subspan(start, count);
              ASSERT_TRUE(ctx.compute_rows(group, grouped).has_value());
              for (std::size_t j = 0; j < count; ++j) {
                const auto single = ctx.compute(group[j]);
                ASSERT_TRUE(single.has_value());
                EXPECT_EQ(std::bit_cast<std::uint32_t>(grouped[j]), std::bit_cast<std::uint32_t>(*single))
                    << "node " << group[j] << ", full precision " << full_precision;
              }
            }
          }
        };
        dispatch_distance(metric, check);
      }
    }
  }
}

// has_rows tells whether grouped measuring is available. The float test above requires it before
// calling compute_rows; over codes it must be false, even though full precision was not asked for.
TEST(DistanceContext, Sq8GraphsKeepTheOneNodeRules) {
  HNSWIndex quantized = make_index(8, Metric::L2, {}, /*sq8=*/true);
  insert_all(quantized, testing::clustered_vectors(300, 8, 9));
  const std::vector<float> query(8, 0.5f);
  EXPECT_FALSE(DistanceContext<L2>(quantized.storage(), query, false).has_rows());
}

// Code that reads the kept norms has to allow for an empty list, which is what the L2, inner
// product and quantized graphs here must have after their inserts.
TEST(Search, OnlyCosineFloatGraphsKeepNorms) {
  const auto data = testing::clustered_vectors(300, 8, 9);
  for (const Metric metric : {Metric::L2, Metric::InnerProduct}) {
    HNSWIndex index = make_index(8, metric);
    insert_all(index, std::vector(data.begin(), data.begin() + 20));
    EXPECT_TRUE(index.storage().cosine_norms().empty());
  }
  HNSWIndex quantized = make_index(8, Metric::L2, {}, /*sq8=*/true);
  insert_all(quantized, data);
  EXPECT_TRUE(quantized.storage().cosine_norms().empty());
}

TEST(GreedyDescent, StopsOnTheNodeThatTheSearchDescentReachesThere) {
  // The oracle is the descent written out with one-wide layer searches,
  // level by level from the entry point, as the search itself descends.
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(static_cast<int>(metric));
    HNSWParams params;
    params.m = 4;
    params.ef_construction = 32;
    HNSWIndex index = make_index(6, metric, params);
    const auto [data, queries] = testing::clustered_split(600, 40, 6, 5);
    insert_all(index, data);
    const std::uint32_t entry = *index.entry_point();
    const int top = index.storage().level(entry);
    // At least two upper levels are needed, or there would be no step from one level to the next
    // to compare.
    ASSERT_GE(top, 2);
    for (const std::vector<float>& query : queries) {
      // Starts one level above the top, where the expected answer is the entry point itself. From
      // there each level's winner is the start for the next: with a top of 3, level 4 gives the
      // entry, level 3 is searched from it, level 2 from that result, and level 1 last.
      std::uint32_t node = entry;
      for (int level = top + 1; level >= 1; --level) {
        if (level <= top) {
          const std::vector<std::uint32_t> from{node};
          const auto best = search_layer(index, query, from, 1, static_cast<std::uint8_t>(level), 1);
          ASSERT_TRUE(best.has_value() && best->size() == 1);
          node = best->front().first;
        }
        const std::optional<std::uint32_t> reached =
            descend_to_level(index, query, static_cast<std::uint8_t>(level));
        ASSERT_EQ(reached, std::optional<std::uint32_t>(node)) << "level " << level;
      }
      // Level 0 is not a stop: the descent ends on level 1 as for level 1.
      EXPECT_EQ(descend_to_level(index, query, 0), descend_to_level(index, query, 1));
    }
  }
}

TEST(GreedyDescent, SearchGoesOnFromTheWholeDescentWithTheHitsOfAFullSearch) {
  struct Case {
    const char* name;
    Metric metric;
    bool sq8;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"l2", Metric::L2, false, 600},
      {"cosine", Metric::Cosine, false, 600},
      {"inner product", Metric::InnerProduct, false, 600},
      {"l2 over sq8 codes", Metric::L2, true, 600},
      // One node: no upper level, the descent ends where it starts.
      {"a single node", Metric::L2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HNSWParams params;
    params.m = 4;
    params.ef_construction = 32;
    HNSWIndex index = make_index(6, c.metric, params, c.sq8);
    const auto [data, queries] = testing::clustered_split(c.count, 40, 6, 9);
    insert_all(index, data);
    const std::uint32_t entry = *index.entry_point();
    const int top = index.storage().level(entry);
    ASSERT_GE(top, c.count > 1 ? 2 : 0);
    for (const std::vector<float>& query : queries) {
      // The marks cover the lowest upper level, a middle one, the top and a level above the top.
      // With a single node top is 0, so the marks are 1, 2, 0 and 2, and each must give the entry
      // point.
      for (const int mark : {1, 2, top, top + 2}) {
        const auto mark_level = static_cast<std::uint8_t>(mark);
        const std::optional<UpperDescent> reached = descend_upper_levels(index, query, mark_level);
        ASSERT_TRUE(reached.has_value()) << "mark " << mark;
        EXPECT_EQ(std::optional<std::uint32_t>(reached->marked), descend_to_level(index, query, mark_level));
        // The start must not depend on the mark: marking only notes a node on the way, while the
        // descent goes on to level 1. A graph without upper levels starts from its entry point.
        const DescentStart start{top == 0 ? entry : *descend_to_level(index, query, 1), 0};
        EXPECT_EQ(reached->start, start) << "mark " << mark;
        for (const std::size_t ef : {std::size_t{5}, std::size_t{40}}) {
          const auto full = search(index, query, 5, ef);
          // Handing over the start replaces the descent inside search. Equal hits at a narrow and
          // a wide beam show that a caller can descend once and reuse the result.
          const auto continued = search(index, query, 5, ef, QueryChecks::All, &reached->start);
          ASSERT_TRUE(full.has_value() && continued.has_value());
          EXPECT_EQ(*continued, *full) << "ef " << ef;
        }
      }
    }
  }
}

// Both descents signal refusal by an absent value and give no error text, so a caller cannot tell
// a bad query from an empty graph here. Only the first row uses an empty graph, and its query is
// valid; the others use a filled graph, so each row has a single cause.
TEST(GreedyDescent, RefusedQueriesAndEmptyGraphsReachNoNode) {
  struct Case {
    const char* name;
    Metric metric;
    bool empty;
    std::vector<float> query;
  };
  const std::vector<Case> cases = {
      {"empty graph", Metric::L2, true, {1, 2, 3}},
      {"short query", Metric::L2, false, {1, 2}},
      {"NaN component", Metric::L2, false, {1, NaN, 3}},
      {"infinite component", Metric::InnerProduct, false, {Inf, 0, 0}},
      {"zero cosine query", Metric::Cosine, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HNSWIndex index = make_index(3, c.metric);
    if (!c.empty) insert_all(index, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    EXPECT_EQ(descend_to_level(index, c.query, 1), std::nullopt);
    EXPECT_FALSE(descend_upper_levels(index, c.query, 1).has_value());
  }
}

// The expected levels agree with the logarithm to base m of nodes * per_node / queries, rounded to
// the nearest whole number and held at 1 or more. For m = 16 the half-way ratio is 16^1.5 = 64, so
// 48 gives level 1 and 80 gives level 2.
TEST(GroupingLevel, PicksTheLevelWithAboutOneNodePerRunOfQueries) {
  struct Case {
    const char* name;
    // Four neighbouring fields of the same type, in the order of the arguments of grouping_level;
    // a swapped pair in a row would compile without complaint.
    std::size_t nodes, m, queries, per_node;
    std::uint8_t level;
  };
  // The row without queries shows that the number of runs may be a fraction: one query at 16 per
  // node is 1/16 of a run, so 100 nodes give a ratio of 1600 and level 3. Rounding the runs up to
  // one would give a ratio of 100 and level 2.
  const std::vector<Case> cases = {
      // 100,000 / 16^2 = 390 nodes for 5,000 / 16 = 312 runs.
      {"level two", 100'000, 16, 5'000, 16, 2},
      // A million nodes: 244 on level three.
      {"level three", 1'000'000, 16, 5'000, 16, 3},
      {"rounds down below the half-way ratio", 16 * 3, 16, 16, 16, 1},
      {"rounds up above it", 16 * 5, 16, 1, 1, 2},
      {"never below level one", 10, 16, 10'000, 16, 1},
      {"no nodes", 0, 16, 100, 16, 1},
      {"no queries count as one", 100, 16, 0, 16, 3},
      {"m below two counts as two", 1024, 1, 16, 16, 10},
      {"a huge graph of m two", std::size_t{1} << 62, 2, 1, 1, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grouping_level(c.nodes, c.m, c.queries, c.per_node), c.level);
  }
}

}  // namespace
}  // namespace quorvex::hnsw
