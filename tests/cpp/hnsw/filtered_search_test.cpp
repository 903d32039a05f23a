#include "src/vector/hnsw/filtered_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "src/common/invariant.h"
#include "src/vector/hnsw/parallel_build.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::as_spans;
using testing::clustered_vectors;

constexpr std::size_t SIZE_MAX_K = std::numeric_limits<std::size_t>::max();

HNSWIndex build(const std::vector<std::vector<float>>& data, Metric metric = Metric::L2,
                bool sq8 = false) {
  HNSWParams params;
  auto index = build_parallel_from_refs(data.front().size(), params, metric, sq8, as_spans(data));
  EXPECT_TRUE(index.has_value());
  EXPECT_EQ(testing::check_graph_invariants(*index), "");
  return std::move(*index);
}

// Exact nearest slots among those passing `keep`, nearest first.
std::vector<std::uint32_t> filtered_truth(const std::vector<std::vector<float>>& data,
                                          std::span<const float> query, std::size_t k,
                                          const std::function<bool(std::uint32_t)>& keep,
                                          Metric metric = Metric::L2) {
  std::vector<std::pair<float, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    if (keep(i)) all.emplace_back(distance::distance_for_comparison(metric, query, data[i]), i);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
  return ids;
}

TEST(FilterStrategy, ChoiceByNodeCountAndSelectivity) {
  struct Case {
    std::size_t nodes;
    float selectivity;
    FilterStrategy expected;
  };
  const Case cases[] = {
      {0, 0.0f, FilterStrategy::PostFilter},
      {1000, 0.01f, FilterStrategy::PostFilter},  // small graphs are always post-filtered
      {1000, 0.0f, FilterStrategy::PostFilter},
      {1001, 1.0f, FilterStrategy::PostFilter},
      {1001, 0.41f, FilterStrategy::PostFilter},
      {1001, 0.4f, FilterStrategy::Acorn},  // 40 of 100 sampled is not above 0.4
      {1001, 0.01f, FilterStrategy::Acorn},
      {5000, 0.1f, FilterStrategy::Acorn},
      {100000, 0.0f, FilterStrategy::Acorn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_filter_strategy(c.nodes, c.selectivity), c.expected)
        << c.nodes << " nodes, s=" << c.selectivity;
  }
  EXPECT_EQ(40.0f / 100.0f, 0.4f);
}

TEST(EstimateSelectivity, SamplesFixedStrideOfSlotValues) {
  const auto ids = [](std::uint32_t count, std::uint32_t stride) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(i * stride);
    return out;
  };
  struct Case {
    std::size_t nodes;
    std::vector<std::uint32_t> sampled;
    float selectivity;  // of "slot is even"
  };
  const Case cases[] = {
      {5000, ids(100, 50), 1.0f},
      {150, ids(100, 1), 0.5f},
      {250, ids(100, 2), 1.0f},
      {3, ids(3, 1), 2.0f / 3.0f},
  };
  for (const Case& c : cases) {
    const HNSWIndex index = build(clustered_vectors(c.nodes, 4, 7));
    std::vector<std::uint32_t> seen;
    const auto record = [&](std::uint32_t slot) {
      seen.push_back(slot);
      return slot % 2 == 0;
    };
    EXPECT_EQ(estimate_selectivity(index, NodePredicate(record)), c.selectivity) << c.nodes;
    EXPECT_THAT(seen, ElementsAreArray(c.sampled)) << c.nodes << " nodes";
  }
  const HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2).value();
  EXPECT_EQ(estimate_selectivity(empty, NodePredicate([](std::uint32_t) { return false; })), 1.0f);
}

// A bitmap filter is sampled on up to 1,000 nodes, so one whose 100-node
// sample misleads (35 of them match where half of all nodes do, which once
// sent a search down the walk for selective filters) is placed near its
// true rate, in a frozen and in a mutable graph alike.
TEST(EstimateSelectivity, BitmapFiltersSampleAThousandNodes) {
  constexpr std::uint32_t NODES = 10000;
  const HNSWIndex index = build(clustered_vectors(NODES, 4, 9));
  std::mt19937_64 rng(10);
  std::bernoulli_distribution half(0.5);
  RoaringBitmap chosen;
  for (std::uint32_t slot = 0; slot < NODES; ++slot) {
    // The 100-node sample (ids 0, 100, …) sees 35 matches.
    const bool sampled = slot % 100 == 0;
    if (sampled ? slot / 100 < 35 : half(rng)) chosen.add(slot);
  }
  const SlotBitset bits = SlotBitset::from_bitmap(chosen, NODES);
  std::vector<std::uint32_t> identity(NODES);
  for (std::uint32_t i = 0; i < NODES; ++i) identity[i] = i;
  const float truth = static_cast<float>(chosen.cardinality()) / static_cast<float>(NODES);

  const auto in_bits = [&](std::uint32_t slot) { return bits.contains(slot); };
  EXPECT_EQ(estimate_selectivity(index, NodePredicate(in_bits)), 0.35f);
  const float frozen = estimate_selectivity(index, FrozenBitsetFilter{&bits, identity});
  const float mutable_graph = estimate_selectivity(index, MutableBitsetFilter{&bits, identity});
  EXPECT_NEAR(frozen, truth, 0.05f);
  EXPECT_EQ(mutable_graph, frozen);
  EXPECT_EQ(choose_filter_strategy(NODES, frozen), FilterStrategy::PostFilter);

  // Fewer nodes than the sample: every node is tested once.
  const HNSWIndex small = build(clustered_vectors(600, 4, 11));
  EXPECT_EQ(estimate_selectivity(small, FrozenBitsetFilter{&bits, identity}),
            static_cast<float>(chosen.rank(599)) / 600.0f);
}

TEST(PostFilterSchedule, FetchSizesAndRetries) {
  struct Case {
    std::size_t k, ef;
    float s;
    std::size_t nodes;
    // (fetch, ef) of every search the schedule allows, in order.
    std::vector<std::pair<std::size_t, std::size_t>> searches;
  };
  const Case cases[] = {
      // s at 0.01 on 1,000 nodes: one search covering the whole graph.
      {10, 10, 0.01f, 1000, {{1000, 1000}}},
      // Everything matches on 1,001 nodes: 10·k, and ef no larger than that:
      // the selectivity sets the work, no fixed floor does.
      {10, 20, 1.0f, 1001, {{100, 100}, {200, 200}, {400, 400}, {800, 800}, {1001, 1001}}},
      // s = 0.5 on 10,000 nodes: one search as wide as an unfiltered one at
      // ef 100; retries double the fetch with ef = fetch.
      {10, 50, 0.5f, 10000,
       {{100, 100}, {200, 200}, {400, 400}, {800, 800}, {1600, 1600}, {3200, 3200},
        {6400, 6400}, {10000, 10000}}},
      // s = 0.05: ⌈k/s⌉ = 200 is above 10·k.
      {10, 10, 0.05f, 1500, {{200, 200}, {400, 400}, {800, 800}, {1500, 1500}}},
      // Below 0.01 the factor stays at 100.
      {5, 5, 0.0f, 100000,
       {{500, 500}, {1000, 1000}, {2000, 2000}, {4000, 4000}, {8000, 8000}, {16000, 16000},
        {32000, 32000}, {64000, 64000}, {100000, 100000}}},
      // An ef above every fetch is kept for the first search only.
      {1, 5000, 1.0f, 600,
       {{10, 5000}, {20, 20}, {40, 40}, {80, 80}, {160, 160}, {320, 320}, {600, 600}}},
      // A huge k saturates instead of wrapping: one search of every node.
      {SIZE_MAX_K, SIZE_MAX_K, 0.5f, 2000, {{2000, SIZE_MAX_K}}},
  };
  for (const Case& c : cases) {
    PostFilterSchedule schedule(c.k, c.ef, c.s, c.nodes);
    std::vector<std::pair<std::size_t, std::size_t>> seen{{schedule.fetch(), schedule.ef()}};
    while (schedule.can_retry() && seen.size() < 64) {
      schedule.advance();
      seen.emplace_back(schedule.fetch(), schedule.ef());
    }
    EXPECT_EQ(seen, c.searches) << "k=" << c.k << " s=" << c.s << " N=" << c.nodes;
  }
}

TEST(PostFilterSchedule, RetriesWidenByTheMatchRateSeen) {
  struct Case {
    std::size_t k, ef;
    float s;
    std::size_t nodes;
    std::size_t matched;  // of the first search's hits
    std::size_t fetch;    // of the retry
  };
  const Case cases[] = {
      // No match among 100 hits: as if one in 100 matched, 2·k·100 hits.
      {10, 100, 0.5f, 100000, 0, 2000},
      {10, 100, 0.5f, 100000, 1, 2000},
      // 4 in 100: 500 hits hold about 20 matches.
      {10, 100, 0.5f, 100000, 4, 500},
      // 3 in 100: ⌈2000 / 3⌉.
      {10, 100, 0.5f, 100000, 3, 667},
      // Enough matches, but too far out: the fetch doubles at least.
      {10, 100, 0.5f, 100000, 10, 200},
      {10, 100, 0.5f, 100000, 60, 200},
      // Never beyond the graph.
      {10, 100, 0.5f, 1500, 0, 1500},
      // A huge k saturates instead of wrapping.
      {SIZE_MAX_K / 2, SIZE_MAX_K / 2, 0.5f, 5000, 0, 5000},
  };
  for (const Case& c : cases) {
    PostFilterSchedule schedule(c.k, c.ef, c.s, c.nodes);
    schedule.advance(c.matched);
    EXPECT_EQ(schedule.fetch(), c.fetch) << c.matched << " of " << c.nodes;
    EXPECT_EQ(schedule.ef(), c.fetch);
  }
}

TEST(PostFilterSchedule, WiderSearchWhenTooFewPassOrOnlyFromTheFarHalf) {
  struct Case {
    std::size_t kept, k, reach, fetched;
    bool wider;
  };
  const Case cases[] = {
      {10, 10, 20, 100, false},   // the k-th passed early
      {10, 10, 50, 100, false},   // exactly at the half
      {10, 10, 51, 100, true},    // from the far half
      {10, 10, 100, 100, true},   // the last hit was the k-th
      {9, 10, 100, 100, true},    // too few passed
      {0, 10, 7, 7, true},        // a search that found fewer than k hits
      {3, 3, 3, 3, true},         // every hit needed: as far as it goes
      {1, 1, 1, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_filter_needs_wider_search(c.kept, c.k, c.reach, c.fetched), c.wider)
        << c.kept << " " << c.k << " " << c.reach << " " << c.fetched;
  }
}

// A fixed neighbour table standing in for a graph's links at one level.
struct TableStorage {
  std::map<std::uint32_t, std::vector<std::uint32_t>> links;
  NeighborsCow neighbors_at_level_cow(std::uint32_t id, std::size_t /*level*/) const {
    const auto it = links.find(id);
    if (it == links.end()) return NeighborsCow{};
    return NeighborsCow::owned(it->second);
  }
};

TEST(CollectMatchingNeighbors, TwoHopExpansionTable) {
  // Source 0 has neighbours [a=1, b=2, c=3]; a has [x=4, y=5]; b has [6].
  const TableStorage storage{{{0, {1, 2, 3}}, {1, {4, 5}}, {2, {6}}, {3, {7, 4}}}};
  struct Case {
    const char* name;
    std::set<std::uint32_t> failing;
    std::set<std::uint32_t> visited;
    std::size_t m;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"m=2 stops inside the bridge", {1}, {}, 2, {4, 5}},
      {"m=3 continues with b", {1}, {}, 3, {4, 5, 2}},
      {"all match: direct neighbours only", {}, {}, 8, {1, 2, 3}},
      {"visited neighbours are neither listed nor expanded", {1}, {1, 2}, 8, {3}},
      {"visited two-hop nodes are skipped", {1}, {4}, 8, {5, 2, 3}},
      {"failing two-hop nodes are skipped", {1, 4}, {}, 8, {5, 2, 3}},
      {"a node reached twice through bridges is listed once", {1, 3}, {}, 8, {4, 5, 2, 7}},
      {"nothing matches", {1, 2, 3, 4, 5, 6, 7}, {}, 8, {}},
  };
  for (const Case& c : cases) {
    VisitedList visited;
    for (const std::uint32_t v : c.visited) visited.insert(v);
    const auto matches = [&](std::uint32_t id) { return !c.failing.contains(id); };
    std::vector<std::uint32_t> out{99, 98};  // emptied first
    collect_matching_neighbors(storage, 0, 0, visited, matches, c.m, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(AcornCollector, NonMatchingEntryPointIsReplacedNeverReturned) {
  const auto data = clustered_vectors(300, 8, 11);
  const HNSWIndex index = build(data);
  const std::uint32_t entry = *index.entry_point();
  const std::uint32_t excluded_slot = index.storage().slot(entry);
  const auto keep = [&](std::uint32_t slot) { return slot != excluded_slot; };
  const std::uint32_t entries[] = {entry};
  const auto hits =
      search_layer_with_filter(index, data[excluded_slot], entries, 20, 0, 20, NodePredicate(keep));
  ASSERT_TRUE(hits.has_value());
  ASSERT_FALSE(hits->empty());
  for (const LayerHit& hit : *hits) {
    EXPECT_NE(hit.first, entry);
    EXPECT_TRUE(keep(index.storage().slot(hit.first)));
  }

  // The whole ACORN-1 path (5,000 nodes, about 10% matching, entry excluded).
  const auto big = clustered_vectors(5000, 8, 12);
  const HNSWIndex graph = build(big);
  const std::uint32_t big_entry_slot = graph.storage().slot(*graph.entry_point());
  const auto tenth = [&](std::uint32_t slot) { return slot % 10 == 3 && slot != big_entry_slot; };
  ASSERT_EQ(choose_filter_strategy(graph.len(), estimate_selectivity(graph, NodePredicate(tenth))),
            FilterStrategy::Acorn);
  std::size_t found = 0;
  for (std::uint32_t q = 0; q < 20; ++q) {
    const auto query = big[q * 97];
    const auto got = search_with_filter(graph, query, 10, 64, NodePredicate(tenth));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 10u);
    std::set<std::uint32_t> ids;
    for (const SearchResult& r : *got) {
      EXPECT_TRUE(tenth(r.id));
      ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), 10u);
    for (const std::uint32_t t : filtered_truth(big, query, 10, tenth)) found += ids.count(t);
  }
  EXPECT_GE(static_cast<double>(found) / 200.0, 0.8);  // a floor; the build varies between runs

  // A huge k and ef on the ACORN-1 path: every matching node, nearest first,
  // through the exhaustive fallback; nothing is sized by k or ef.
  const auto every = search_with_filter(graph, big[1], SIZE_MAX_K, SIZE_MAX_K, NodePredicate(tenth));
  ASSERT_TRUE(every.has_value());
  std::set<std::uint32_t> ids;
  for (const SearchResult& r : *every) ids.insert(r.id);
  const auto truth = filtered_truth(big, big[1], big.size(), tenth);
  EXPECT_EQ(ids, std::set<std::uint32_t>(truth.begin(), truth.end()));
  EXPECT_TRUE(std::is_sorted(every->begin(), every->end(),
                             [](const auto& a, const auto& b) { return a.distance < b.distance; }));
}

// ACORN-1 finalizes its hits as the plain search does: with coordinates near
// 1e5 the norm decomposition cancels, so the hits must be ordered and
// reported by the direct distance to come out as the exact filtered top k.
TEST(SearchWithFilter, AcornRanksLargeCoordinatesByTheDirectDistance) {
  std::vector<std::vector<float>> data = clustered_vectors(2000, 8, 31);
  for (auto& v : data) v[0] += 1e5f;
  const HNSWIndex graph = build(data);
  const std::uint32_t entry_slot = graph.storage().slot(*graph.entry_point());
  const auto fifth = [&](std::uint32_t slot) { return slot % 5 == 1 && slot != entry_slot; };
  ASSERT_EQ(choose_filter_strategy(graph.len(), estimate_selectivity(graph, NodePredicate(fifth))),
            FilterStrategy::Acorn);
  for (const std::uint32_t qi : {1u, 501u, 1301u}) {
    std::vector<float> query = data[qi];
    query[1] += 0.25f;
    // ef covers every node, so the hits are exactly the k nearest matches.
    const auto got = search_with_filter(graph, query, 5, data.size(), NodePredicate(fifth));
    ASSERT_TRUE(got.has_value());
    const std::vector<std::uint32_t> truth = filtered_truth(data, query, 5, fifth);
    ASSERT_EQ(got->size(), truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
      EXPECT_EQ((*got)[i].id, truth[i]) << "query " << qi << " rank " << i;
      EXPECT_EQ((*got)[i].distance,
                distance::comparison_to_actual(
                    Metric::L2, distance::l2_distance_squared(query, data[truth[i]])))
          << "query " << qi << " rank " << i;
    }
  }
}

// The exact scan behind ACORN-1's fallback returns the k nearest matching
// nodes under the graph search's own distances (SQ8 codes included) and
// order, and on a fully reachable graph exactly what an ef = N graph search
// followed by the filter returns.
TEST(ExhaustiveFilteredScan, MatchesBruteForceAndTheFullGraphSearch) {
  const auto data = clustered_vectors(1500, 16, 71);
  const auto keep = [](std::uint32_t slot) { return slot % 29 == 4; };
  // SQ8 graphs are L2 only.
  const std::pair<Metric, bool> kinds[] = {
      {Metric::L2, false}, {Metric::L2, true}, {Metric::Cosine, false}, {Metric::InnerProduct, false}};
  std::size_t compared_with_full = 0;  // graphs the ef = N search reached whole
  for (const auto& [metric, sq8] : kinds) {
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << " sq8 " << sq8);
      const HNSWIndex index = build(data, metric, sq8);
      const NodeStorage& storage = index.storage();
      const std::size_t n = index.len();
      for (const std::uint32_t q : {2u, 333u, 1234u}) {
        const std::vector<float>& query = data[q];
        const std::optional<QueryPrep> qprep =
            sq8 ? storage.prepare_query(query) : std::optional<QueryPrep>();
        if (sq8) {
          ASSERT_TRUE(qprep.has_value());
        }
        std::vector<Candidate> matching;
        for (std::uint32_t id = 0; id < n; ++id) {
          const std::uint32_t slot = storage.slot(id);
          if (!keep(slot)) continue;
          const float d = sq8 ? storage.distance_sq8(*qprep, id).value()
                              : distance::distance_for_comparison(metric, query, data[slot]);
          matching.push_back(Candidate{d, id});
        }
        std::sort(matching.begin(), matching.end(), CandidateLess{});
        const auto full = search(index, query, n, n);
        ASSERT_TRUE(full.has_value());
        std::vector<SearchResult> filtered_full;
        for (const SearchResult& r : *full) {
          if (keep(r.id)) filtered_full.push_back(r);
        }
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, SIZE_MAX_K}) {
          const auto got = exhaustive_filtered_scan(index, query, k, NodePredicate(keep));
          ASSERT_TRUE(got.has_value());
          const std::size_t want = std::min(k, matching.size());
          ASSERT_EQ(got->size(), want) << "q " << q;
          for (std::size_t i = 0; i < want; ++i) {
            EXPECT_EQ((*got)[i].id, storage.slot(matching[i].node_id))
                << "q " << q << " rank " << i;
          }
          if (full->size() == n) {
            const std::vector<SearchResult> expected(
                filtered_full.begin(),
                filtered_full.begin() + static_cast<std::ptrdiff_t>(want));
            EXPECT_EQ(*got, expected) << "q " << q;
            ++compared_with_full;
          }
        }
      }
  }
  EXPECT_GT(compared_with_full, 0u);
}

// On the ACORN-1 path the predicate runs inside the layer search, which
// holds this thread's workset: a search started from there is refused with
// the invariant exception, and the thread searches normally afterwards.
TEST(SearchWithFilter, SearchFromInsideThePredicateThrows) {
  const auto data = clustered_vectors(3000, 8, 14);
  const HNSWIndex index = build(data);
  const auto tenth = [](std::uint32_t slot) { return slot % 10 == 3; };
  ASSERT_EQ(choose_filter_strategy(index.len(), estimate_selectivity(index, NodePredicate(tenth))),
            FilterStrategy::Acorn);
  const auto nested = [&](std::uint32_t slot) {
    return search(index, data[slot], 1, 1).has_value() && tenth(slot);
  };
  EXPECT_THROW((void)search_with_filter(index, data[7], 10, 50, NodePredicate(nested)),
               InvariantViolation);
  const auto after = search_with_filter(index, data[23], 1, 50, NodePredicate(tenth));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, 23u);
}

TEST(SearchWithFilter, PostFilterRetriesWhenTheSampleMisleads) {
  // Every sampled node (ids 0, 100, 200, …) matches, so s = 1.0 and the
  // first fetch is only 10·k; the true rate is 2%, so retries must follow.
  const auto data = clustered_vectors(10000, 8, 21);
  const HNSWIndex index = build(data);
  const auto rare = [](std::uint32_t slot) { return slot % 50 == 0; };
  ASSERT_EQ(estimate_selectivity(index, NodePredicate(rare)), 1.0f);
  for (std::uint32_t q = 0; q < 5; ++q) {
    const auto query = data[q * 1111 + 1];
    const auto got = search_with_filter(index, query, 10, 10, NodePredicate(rare));
    ASSERT_TRUE(got.has_value());
    std::vector<std::uint32_t> ids;
    for (const SearchResult& r : *got) ids.push_back(r.id);
    EXPECT_EQ(ids, filtered_truth(data, query, 10, rare));
  }
}

TEST(SearchWithFilter, PredicateMatchingNothingOrFewer) {
  for (const std::size_t n : {200u, 10000u}) {
    const auto data = clustered_vectors(n, 8, 31);
    const HNSWIndex index = build(data);
    const auto none = [](std::uint32_t) { return false; };
    const auto got = search_with_filter(index, data[5], 10, 10, NodePredicate(none));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty()) << n;

    // Three matching records: all three, nearest first, whatever the strategy.
    const auto three = [](std::uint32_t slot) { return slot == 7 || slot == 70 || slot == 170; };
    const auto few = search_with_filter(index, data[70], 10, 10, NodePredicate(three));
    ASSERT_TRUE(few.has_value());
    std::vector<std::uint32_t> ids;
    for (const SearchResult& r : *few) ids.push_back(r.id);
    EXPECT_EQ(ids, filtered_truth(data, data[70], 10, three)) << n;
    EXPECT_EQ(few->front().distance, 0.0f);
  }
}

TEST(SearchWithFilter, ArgumentErrorsComeFirstAndHugeKIsSafe) {
  const auto data = clustered_vectors(50, 4, 41);
  const HNSWIndex index = build(data, Metric::Cosine);
  const HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::Cosine).value();
  const auto all = [](std::uint32_t) { return true; };
  const std::vector<float> ok{1, 2, 3, 4};
  const std::vector<float> zero{0, 0, 0, 0};
  const std::vector<float> short_query{1, 2, 3};
  const std::vector<float> nan_query{1, std::numeric_limits<float>::quiet_NaN(), 0, 0};
  struct Case {
    std::span<const float> query;
    std::size_t k, ef;
    std::string error;
  };
  const Case cases[] = {
      {ok, 0, 10, "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},
      {ok, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {short_query, 1, 1, "Dimension mismatch: expected 4, got 3"},
      {nan_query, 1, 1, "Vector contains invalid values (NaN or Infinity)"},
      {zero, 1, 1, "Invalid parameters: Cosine query vector must have non-zero norm"},
  };
  for (const Case& c : cases) {
    for (const HNSWIndex* graph : {&index, &empty}) {
      const auto got = search_with_filter(*graph, c.query, c.k, c.ef, NodePredicate(all));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  const auto huge = search_with_filter(index, ok, SIZE_MAX_K, SIZE_MAX_K, NodePredicate(all));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 50u);
  const auto none = search_with_filter(empty, ok, 3, 3, NodePredicate(all));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SearchWithFilter, AgreesWithFilteredBruteForceOverRandomPredicates) {
  const auto data = clustered_vectors(4000, 16, 51);
  for (const bool sq8 : {false, true}) {
    const HNSWIndex index = build(data, Metric::L2, sq8);
    std::mt19937_64 rng(52);
    std::size_t found = 0;
    std::size_t wanted = 0;
    for (const double rate : {0.005, 0.02, 0.1, 0.5, 0.9}) {
      std::vector<char> member(data.size());
      std::bernoulli_distribution pick(rate);
      for (char& m : member) m = pick(rng) ? 1 : 0;
      const auto keep = [&](std::uint32_t slot) { return slot < member.size() && member[slot]; };
      for (std::uint32_t q = 0; q < 10; ++q) {
        const auto& query = data[(q * 389 + 17) % data.size()];
        const auto got = search_with_filter(index, query, 10, 64, NodePredicate(keep));
        ASSERT_TRUE(got.has_value());
        std::set<std::uint32_t> ids;
        for (const SearchResult& r : *got) {
          EXPECT_TRUE(keep(r.id)) << "slot " << r.id << " fails the predicate";
          EXPECT_TRUE(ids.insert(r.id).second) << "slot " << r.id << " twice";
        }
        const auto truth = filtered_truth(data, query, 10, keep);
        EXPECT_EQ(got->size(), truth.size());
        for (const std::uint32_t t : truth) found += ids.count(t);
        wanted += truth.size();
      }
    }
    // A floor, not a quality target: the parallel build varies between runs,
    // and ACORN-1 loses recall at low selectivity (see the benchmark).
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.8) << "sq8=" << sq8;
  }
}

// A selective filter goes to ACORN-1; its answers must still be the nearest
// matching records, not whatever matches near a stranded entry point.
TEST(SearchWithFilter, SelectiveFiltersKeepRecallThroughAcorn) {
  const auto data = clustered_vectors(6000, 16, 61);
  // Built on one pool thread, where the parallel build is deterministic: the
  // recall below is then the same figure in every run, not a draw.
  tbb::task_arena one_thread(1);
  std::optional<HNSWIndex> built;
  one_thread.execute([&] { built.emplace(build(data)); });
  const HNSWIndex& index = *built;
  std::mt19937_64 rng(62);
  std::vector<char> member(data.size());
  std::bernoulli_distribution pick(0.02);
  for (char& m : member) m = pick(rng) ? 1 : 0;
  const auto keep = [&](std::uint32_t slot) { return slot < member.size() && member[slot]; };
  ASSERT_EQ(choose_filter_strategy(index.len(), estimate_selectivity(index, NodePredicate(keep))),
            FilterStrategy::Acorn);
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (std::uint32_t q = 0; q < 60; ++q) {
    const auto& query = data[(q * 293 + 5) % data.size()];
    const auto got = search_with_filter(index, query, 10, 100, NodePredicate(keep));
    ASSERT_TRUE(got.has_value());
    std::set<std::uint32_t> ids;
    for (const SearchResult& r : *got) ids.insert(r.id);
    for (const std::uint32_t t : filtered_truth(data, query, 10, keep)) found += ids.count(t);
    wanted += 10;
  }
  // This graph gives 0.875; a filtered descent of the upper levels strands
  // the search at about 0.5 to 0.75.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.78)
      << found << " of " << wanted;
}

// The bitmap filters are the inlined form of a predicate testing the same
// bitmap: every strategy (post-filter, ACORN-1, the exhaustive fallback) must
// give the same hits with either, in a frozen and in a mutable graph.
TEST(SearchWithFilter, BitmapFiltersGiveThePredicatesHits) {
  const auto data = clustered_vectors(3000, 16, 71);
  std::mt19937_64 rng(72);
  // The frozen graph stores slot = 5·node + 3 (a mapping that is not the
  // identity); the mutable one its node ids, translated through `slots`.
  HNSWIndex frozen = build(data);
  std::vector<std::uint32_t> node_slots(frozen.len());
  for (std::uint32_t node = 0; node < frozen.len(); ++node) {
    node_slots[node] = 5 * node + 3;
    frozen.storage().set_slot(node, node_slots[node]);
  }
  const HNSWIndex mutable_graph = build(data);
  std::vector<std::uint32_t> slots(mutable_graph.len() - 7);  // the last 7 nodes have none
  for (std::uint32_t node = 0; node < slots.size(); ++node) slots[node] = 5 * node + 3;

  for (const double rate : {0.002, 0.03, 0.2, 0.6, 1.0}) {
    RoaringBitmap chosen;
    std::bernoulli_distribution pick(rate);
    for (std::uint32_t slot = 0; slot < 5 * 3000 + 3; ++slot) {
      if (pick(rng)) chosen.add(slot);
    }
    const SlotBitset bits = SlotBitset::from_bitmap(chosen, 5 * 3000);
    const auto in_bits = [&](std::uint32_t slot) { return bits.contains(slot); };
    const auto translated = [&](std::uint32_t node) {
      return node < slots.size() && bits.contains(slots[node]);
    };
    for (std::uint32_t q = 0; q < 8; ++q) {
      const auto& query = data[(q * 577 + 11) % data.size()];
      for (const std::size_t ef : {std::size_t{10}, std::size_t{64}}) {
        const auto want = search_with_filter(frozen, query, 10, ef, NodePredicate(in_bits));
        const auto got =
            search_with_filter(frozen, query, 10, ef, FrozenBitsetFilter{&bits, node_slots});
        ASSERT_TRUE(want.has_value() && got.has_value());
        EXPECT_EQ(*got, *want) << "frozen, rate " << rate;
        const auto want_m =
            search_with_filter(mutable_graph, query, 10, ef, NodePredicate(translated));
        const auto got_m =
            search_with_filter(mutable_graph, query, 10, ef, MutableBitsetFilter{&bits, slots});
        ASSERT_TRUE(want_m.has_value() && got_m.has_value());
        EXPECT_EQ(*got_m, *want_m) << "mutable, rate " << rate;
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::hnsw
