#include "src/vector/hnsw/published_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "src/common/invariant.h"
#include "src/common/roaring_bitmap.h"
#include "src/common/slot_bitset.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::as_spans;
using testing::clustered_vectors;

constexpr std::size_t VIEW_DIM = 8;
constexpr std::size_t HUGE = std::numeric_limits<std::size_t>::max();

SegmentManager make_manager() {
  auto manager = SegmentManager::create(SegmentConfig::create(VIEW_DIM));
  EXPECT_TRUE(manager.has_value());
  return std::move(*manager);
}

void add_batch(SegmentManager& m, const std::vector<std::vector<float>>& data, std::size_t first,
               std::size_t count) {
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = first; i < first + count; ++i) {
    refs.emplace_back(data[i]);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  ASSERT_TRUE(m.insert_batch_parallel_from_refs(refs, slots).has_value());
}

void add_singles(SegmentManager& m, const std::vector<std::vector<float>>& data,
                 std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    ASSERT_TRUE(m.insert_with_slot(data[i], static_cast<std::uint32_t>(i)).has_value());
  }
}

// Exact (slot, reported L2 distance) pairs among slots passing `keep`.
std::vector<EngineSearchResult> exact(const std::vector<std::vector<float>>& data,
                                      std::span<const float> query, std::size_t k,
                                      const std::function<bool(std::uint32_t)>& keep) {
  std::vector<std::pair<float, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    if (keep(i)) all.emplace_back(distance::l2_distance_squared(query, data[i]), i);
  }
  std::sort(all.begin(), all.end());
  std::vector<EngineSearchResult> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
    out.push_back({all[i].second, distance::comparison_to_actual(Metric::L2, all[i].first)});
  }
  return out;
}

// Same slots in the same order; distances up to the rounding of the norm
// decomposition that filtered graph searches still report (unfiltered ones
// measure their hits directly).
void expect_same_hits(const std::vector<EngineSearchResult>& got,
                      const std::vector<EngineSearchResult>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].slot, want[i].slot) << "rank " << i;
    EXPECT_NEAR(got[i].distance, want[i].distance, 1e-4f) << "rank " << i;
  }
}

std::vector<std::uint32_t> slots_of(const std::vector<EngineSearchResult>& hits) {
  std::vector<std::uint32_t> out;
  for (const EngineSearchResult& h : hits) out.push_back(h.slot);
  return out;
}

TEST(MergeTopK, ThreeBranchesUnderTheTotalOrderWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto make = [](std::initializer_list<float> distances) {
    std::vector<SegmentSearchResult> out;
    std::uint32_t id = 0;
    for (const float d : distances) out.push_back({id, d, id}), ++id;
    return out;
  };
  struct Case {
    std::vector<SegmentSearchResult> input;
    std::size_t k;
    std::vector<std::uint32_t> expected_slots;
  };
  const Case cases[] = {
      {make({3, 1, 2}), 5, {1, 2, 0}},                           // n ≤ k: all, sorted
      {make({3, 1, 2, 0.5f, 9}), 2, {3, 1}},                     // k < n ≤ 4k
      {make({5, 4, 3, 2, 1, 0, 7, 8, 9, 6}), 2, {5, 4}},         // n > 4k: selection
      {make({nan, 1, -nan, -0.0f, 0.0f}), 5, {3, 4, 1, 0, 2}},   // every NaN last, −0 before +0
      {make({0, 2, 0, 1, 0}), 5, {0, 2, 4, 3, 1}},               // equal distances keep their order
      {make({0, 2, 0, 1, 0, 0}), 2, {0, 2}},
      {make({nan, 2, 1, 3, nan, 4, 5, 6, 7, 8}), 2, {2, 1}},
      {make({}), 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<SegmentSearchResult> results = c.input;
    merge_top_k_segment_results(results, c.k);
    std::vector<std::uint32_t> slots;
    for (const SegmentSearchResult& r : results) slots.push_back(r.slot);
    EXPECT_EQ(slots, c.expected_slots);
  }
  // Equal distances keep their order past the short lists too.
  std::vector<SegmentSearchResult> ties;
  for (std::uint32_t id = 0; id < 100; ++id) ties.push_back({id, id % 2 == 0 ? 0.0f : 1.0f, id});
  merge_top_k_segment_results(ties, 30);
  ASSERT_EQ(ties.size(), 30u);
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(ties[i].slot, 2 * i);
  // A huge k keeps everything (4·k saturates instead of wrapping).
  std::vector<SegmentSearchResult> results = make({2, 1, 3});
  merge_top_k_segment_results(results, HUGE);
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(results.front().slot, 1u);
}

TEST(PublishedSegmentView, EmptyViewAndArgumentErrors) {
  SegmentManager m = make_manager();
  const std::vector<float> query(VIEW_DIM, 0.5f);
  const auto none = m.read_view()->search(query, 10, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_TRUE(m.read_view()->is_empty());

  const auto data = clustered_vectors(40, VIEW_DIM, 3);
  add_batch(m, data, 0, 20);
  add_singles(m, data, 20, 20);
  const std::vector<float> short_query(VIEW_DIM - 1, 0.5f);
  const std::vector<float> bad_query{1, 2, 3, 4, 5, 6, 7, std::numeric_limits<float>::infinity()};
  struct Case {
    std::span<const float> query;
    std::size_t k, ef;
    std::string message;
  };
  const Case cases[] = {
      {query, 0, 10, "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},
      {query, 10, 9, "Invalid search parameters: k=10, ef=9. Requirements: k > 0, ef >= k"},
      {short_query, 3, 10, "Dimension mismatch: expected 8, got 7"},
      {bad_query, 3, 10, "Vector contains invalid values (NaN or Infinity)"},
  };
  const auto all = [](std::uint32_t) { return true; };
  for (const Case& c : cases) {
    const auto plain = m.read_view()->search(c.query, c.k, c.ef);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), c.message);
    const auto filtered = m.read_view()->search_with_filter(c.query, c.k, c.ef, all);
    ASSERT_FALSE(filtered.has_value());
    EXPECT_EQ(filtered.error().message(), c.message);
  }
}

TEST(PublishedSegmentView, MergesSegmentsExactlyWhenEfCoversThem) {
  const auto data = clustered_vectors(150, VIEW_DIM, 5);
  SegmentManager m = make_manager();
  add_batch(m, data, 0, 40);
  add_batch(m, data, 40, 40);
  add_batch(m, data, 40 + 40, 30);
  add_singles(m, data, 110, 40);
  const auto all = [](std::uint32_t) { return true; };
  const auto odd = [](std::uint32_t s) { return s % 2 == 1; };
  for (std::uint32_t q = 0; q < 150; q += 13) {
    const auto got = m.read_view()->search(data[q], 7, 200);
    ASSERT_TRUE(got.has_value());
    expect_same_hits(*got, exact(data, data[q], 7, all));
    const auto filtered = m.read_view()->search_with_filter(data[q], 7, 200, odd);
    ASSERT_TRUE(filtered.has_value());
    expect_same_hits(*filtered, exact(data, data[q], 7, odd));
  }
  // k above the total: every vector, nearest first; a huge k and ef as well.
  for (const std::size_t k : {std::size_t{500}, HUGE}) {
    const auto got = m.read_view()->search(data[3], k, HUGE);
    ASSERT_TRUE(got.has_value());
    expect_same_hits(*got, exact(data, data[3], 150, all));
    const auto filtered = m.read_view()->search_with_filter(data[3], k, HUGE, odd);
    ASSERT_TRUE(filtered.has_value());
    expect_same_hits(*filtered, exact(data, data[3], 150, odd));
  }
}

TEST(PublishedSegmentView, ThreeAndFourFrozenSegmentsAgree) {
  // The same 120 vectors split into 3 and into 4 frozen segments; with ef
  // above every segment's size both searches are exact, so they must agree,
  // and forcing either fan-out over the same list gives identical hits.
  const auto data = clustered_vectors(120, VIEW_DIM, 7);
  SegmentManager three = make_manager();
  for (std::size_t i = 0; i < 3; ++i) add_batch(three, data, i * 40, 40);
  SegmentManager four = make_manager();
  for (std::size_t i = 0; i < 4; ++i) add_batch(four, data, i * 30, 30);
  const auto some = [](std::uint32_t s) { return s % 3 != 0; };
  for (std::uint32_t q = 0; q < 120; q += 11) {
    const auto a = three.read_view()->search(data[q], 10, 64);
    const auto b = four.read_view()->search(data[q], 10, 64);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    const SlotPredicate predicate = some;
    const auto fa = three.read_view()->search_with_filter(data[q], 10, 64, predicate);
    const auto fb = four.read_view()->search_with_filter(data[q], 10, 64, predicate);
    ASSERT_TRUE(fa.has_value() && fb.has_value());
    EXPECT_EQ(*fa, *fb);

    // Below four frozen segments no task is made: every predicate call runs
    // on the calling thread.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> off_caller{false};
    const SlotPredicate on_caller = [&](std::uint32_t s) {
      if (std::this_thread::get_id() != caller) off_caller.store(true);
      return some(s);
    };
    ASSERT_TRUE(three.read_view()->search_with_filter(data[q], 10, 64, on_caller).has_value());
    EXPECT_FALSE(off_caller.load());

    for (const SegmentManager* m : {&three, &four}) {
      const FrozenList& frozen = m->read_view()->frozen();
      std::vector<SegmentSearchResult> sequential;
      std::vector<SegmentSearchResult> parallel;
      search_frozen_segments(frozen, data[q], 10, 64, &predicate, FrozenFanOut::Sequential,
                             sequential);
      search_frozen_segments(frozen, data[q], 10, 64, &predicate, FrozenFanOut::Parallel, parallel);
      EXPECT_EQ(sequential, parallel);
    }
  }
}

TEST(PublishedSegmentView, FailingFrozenSegmentContributesNothing) {
  const auto data = clustered_vectors(60, VIEW_DIM, 9);
  SegmentManager m = make_manager();
  add_batch(m, data, 0, 30);
  // A segment of another dimension count: every search of it fails.
  const auto other = clustered_vectors(10, VIEW_DIM + 2, 10);
  HNSWIndex foreign =
      build_parallel_from_refs(VIEW_DIM + 2, HNSWParams{}, Metric::L2, false, as_spans(other)).value();
  m.publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(foreign), 99));
  add_singles(m, data, 30, 30);
  const auto all = [](std::uint32_t) { return true; };
  for (const std::size_t frozen_count : {std::size_t{2}, std::size_t{5}}) {
    // Empty batch segments raise the count to the pool's threshold.
    while (m.read_view()->frozen_count() < frozen_count) add_batch(m, data, 0, 0);
    const auto got = m.read_view()->search(data[4], 60, 64);
    ASSERT_TRUE(got.has_value());
    expect_same_hits(*got, exact(data, data[4], 60, all));
    const auto filtered = m.read_view()->search_with_filter(data[4], 60, 64, all);
    ASSERT_TRUE(filtered.has_value());
    expect_same_hits(*filtered, exact(data, data[4], 60, all));
  }
}

TEST(PublishedSegmentView, ViewsShareTheMutableCellUntilARollover) {
  const auto data = clustered_vectors(10, VIEW_DIM, 11);
  SegmentManager m = make_manager();
  add_singles(m, data, 0, 3);
  const ViewPtr before = m.read_view();
  add_batch(m, data, 3, 3);  // a new view over the same cell
  add_singles(m, data, 6, 2);
  EXPECT_EQ(before->mutable_cell(), m.read_view()->mutable_cell());
  EXPECT_EQ(before->mutable_len(), 5u);  // inserts made after it are visible
  EXPECT_EQ(before->frozen_count(), 0u);

  ASSERT_TRUE(m.freeze_mutable());
  // The old cell was emptied by the freeze and the old view never lists the
  // new frozen segment; the current view holds everything.
  EXPECT_EQ(before->mutable_len(), 0u);
  EXPECT_EQ(before->len(), 0u);
  EXPECT_NE(before->mutable_cell(), m.read_view()->mutable_cell());
  EXPECT_EQ(m.read_view()->len(), 8u);
  EXPECT_EQ(m.read_view()->frozen_count(), 2u);
  EXPECT_EQ(m.read_view()->segment_capacity(), 100000u);
  EXPECT_GT(m.read_view()->total_memory(), 0u);
  EXPECT_EQ(m.total_memory(), m.read_view()->total_memory());
}

TEST(PublishedSegmentView, BatchDescentGoesOnInTheLargestGraphWithTheSameHits) {
  // Two frozen segments and the mutable one; first a frozen segment is the
  // largest graph, then the mutable one.
  const auto [data, queries] = testing::clustered_split(1000, 30, VIEW_DIM, 13);
  SegmentManager m = make_manager();
  add_batch(m, data, 0, 150);
  add_batch(m, data, 150, 300);
  add_singles(m, data, 450, 200);
  const auto check = [&](const HNSWIndex& largest) {
    const ViewPtr view = m.read_view();
    for (const std::vector<float>& query : queries) {
      const std::optional<SegmentDescent> descent = view->batch_descent(query, 500);
      ASSERT_TRUE(descent.has_value());
      EXPECT_EQ(descent->graph, &largest);
      EXPECT_EQ(descent->graph_len, largest.len());
      for (const std::size_t ef : {std::size_t{10}, std::size_t{64}}) {
        const auto plain = view->search_values_checked(query, 10, ef, FrozenFanOut::Sequential);
        const auto continued = view->search_values_checked(query, 10, ef, FrozenFanOut::Sequential, &*descent);
        ASSERT_TRUE(plain.has_value() && continued.has_value());
        EXPECT_EQ(*continued, *plain) << "ef " << ef;
      }
    }
  };
  check(m.read_view()->frozen()[1]->index());
  add_singles(m, data, 650, 200);
  check(m.read_view()->mutable_cell()->segment.index());
  // A query the search refuses has no descent.
  EXPECT_FALSE(m.read_view()->batch_descent(std::vector<float>(VIEW_DIM, NAN), 500).has_value());
}

TEST(PublishedSegmentView, DescentOfAGraphThatGrewSinceIsNotFollowed) {
  // Only a sparse mutable graph (two links per node), so that a start in
  // the wrong place shows in the hits; the descent is made to start from the
  // node farthest from the query, which the check below proves would change
  // them.
  const auto [data, queries] = testing::clustered_split(400, 20, VIEW_DIM, 17);
  HNSWParams sparse;
  sparse.m = 2;
  sparse.ef_construction = 8;
  auto made = SegmentManager::create(SegmentConfig::create(VIEW_DIM).with_params(sparse));
  ASSERT_TRUE(made.has_value());
  SegmentManager& m = *made;
  add_singles(m, data, 0, 300);
  const ViewPtr view = m.read_view();
  const HNSWIndex other = std::move(*HNSWIndex::create(VIEW_DIM, HNSWParams{}, Metric::L2, false));
  std::size_t misled = 0;
  for (const std::vector<float>& query : queries) {
    std::optional<SegmentDescent> descent = view->batch_descent(query, 500);
    ASSERT_TRUE(descent.has_value());
    std::uint32_t farthest = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
      if (distance::l2_distance_squared(query, data[i]) > distance::l2_distance_squared(query, data[farthest])) {
        farthest = i;
      }
    }
    descent->reached.start = DescentStart{farthest, 0};
    const auto plain = view->search_values_checked(query, 1, 1, FrozenFanOut::Sequential);
    const auto followed = view->search_values_checked(query, 1, 1, FrozenFanOut::Sequential, &*descent);
    ASSERT_TRUE(plain.has_value() && followed.has_value());
    misled += *followed != *plain;
    // Made when the graph had a node less, or over another graph: a full
    // search.
    SegmentDescent grown = *descent;
    grown.graph_len -= 1;
    SegmentDescent elsewhere = *descent;
    elsewhere.graph = &other;
    for (const SegmentDescent* stale : {&grown, &elsewhere}) {
      const auto searched = view->search_values_checked(query, 1, 1, FrozenFanOut::Sequential, stale);
      ASSERT_TRUE(searched.has_value());
      EXPECT_EQ(*searched, *plain);
    }
  }
  EXPECT_GT(misled, 0u);
}

// The view's memory counts the node-to-slot tables beside the graphs: the
// mutable segment's always, a frozen segment's once a bitmap-filtered search
// has built it.
TEST(PublishedSegmentView, TotalMemoryCountsTheSlotTables) {
  const auto data = clustered_vectors(40, VIEW_DIM, 12);
  SegmentManager m = make_manager();
  add_singles(m, data, 0, 30);
  ASSERT_TRUE(m.freeze_mutable());
  add_singles(m, data, 30, 10);
  const ViewPtr view = m.read_view();
  ASSERT_EQ(view->frozen_count(), 1u);
  const MutableSegment& live = view->mutable_cell()->segment;
  const FrozenSegment& frozen = *view->frozen().front();
  const std::size_t graphs =
      live.index().storage().memory_usage() + frozen.index().storage().memory_usage();
  const std::size_t live_table = live.memory_usage() - live.index().storage().memory_usage();
  EXPECT_GE(live_table, 10 * sizeof(std::uint32_t));
  EXPECT_EQ(view->total_memory(), graphs + live_table);

  RoaringBitmap every;
  every.add_range_closed(0, 39);
  ASSERT_TRUE(view->search_with_filter(data[3], 5, 32, SlotBitset::from_bitmap(every, 40)).has_value());
  EXPECT_EQ(view->total_memory(), graphs + live_table + 30 * sizeof(std::uint32_t));
}

// A predicate that searches the view again from inside the mutable
// segment's search would lock the mutable cell twice on one thread; the
// nested search is refused with the invariant exception instead, and the
// view stays usable.
TEST(PublishedSegmentView, SearchFromInsideAPredicateThrows) {
  const auto data = clustered_vectors(20, VIEW_DIM, 13);
  SegmentManager m = make_manager();
  add_singles(m, data, 0, 10);
  add_batch(m, data, 10, 10);
  const ViewPtr view = m.read_view();
  const SlotPredicate nested = [&](std::uint32_t) {
    return view->search(data[0], 1, 1).has_value();
  };
  EXPECT_THROW((void)view->search_with_filter(data[3], 3, 10, nested), InvariantViolation);
  const auto after = view->search(data[3], 1, 10);
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(slots_of(*after), ElementsAre(3u));
}

TEST(MutableSegment, NodesWithoutSlotStandForNoRecord) {
  // A slot table shorter than the graph: reporting such a node's own id as a
  // slot would name another record, so its hits are dropped and it never
  // matches a predicate.
  const auto data = clustered_vectors(10, VIEW_DIM, 13);
  HNSWIndex index =
      build_parallel_from_refs(VIEW_DIM, HNSWParams{}, Metric::L2, false, as_spans(data)).value();
  const MutableSegment segment =
      MutableSegment::from_index(std::move(index), std::vector<std::uint32_t>{100, 101, 102, 103, 104});
  const auto hits = segment.search(data[7], 10, 10);
  ASSERT_TRUE(hits.has_value());
  std::vector<std::uint32_t> slots;
  for (const SegmentSearchResult& h : *hits) slots.push_back(h.slot);
  std::sort(slots.begin(), slots.end());
  EXPECT_THAT(slots, ElementsAre(100u, 101u, 102u, 103u, 104u));

  std::vector<std::uint32_t> asked;
  const SlotPredicate low = [&](std::uint32_t slot) {
    asked.push_back(slot);
    return slot < 10;
  };
  const auto filtered = segment.search_with_filter(data[7], 10, 10, low);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_THAT(*filtered, IsEmpty());
  for (const std::uint32_t slot : asked) EXPECT_GE(slot, 100u);
}

TEST(PublishedSegmentView, FilteredSearchAgreesWithBruteForce) {
  // Mutable and frozen segments of 2,000 nodes each, so that both strategies
  // run; random predicates of several selectivities.
  const auto data = clustered_vectors(8000, 16, 15);
  auto built = SegmentManager::create(SegmentConfig::create(16));
  ASSERT_TRUE(built.has_value());
  SegmentManager& m = *built;
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t i = 0; i < data.size(); ++i) refs.emplace_back(data[i]), slots.push_back(i);
  const std::span<const std::span<const float>> all_refs(refs);
  const std::span<const std::uint32_t> all_slots(slots);
  for (std::size_t part = 0; part < 3; ++part) {
    ASSERT_TRUE(m.insert_batch_parallel_from_refs(all_refs.subspan(part * 2000, 2000),
                                                  all_slots.subspan(part * 2000, 2000)));
  }
  for (std::uint32_t i = 6000; i < 8000; ++i) ASSERT_TRUE(m.insert_with_slot(data[i], i));

  std::mt19937_64 rng(16);
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (const double rate : {0.003, 0.01, 0.05, 0.3, 0.8}) {
    std::vector<char> member(data.size());
    std::bernoulli_distribution pick(rate);
    for (char& x : member) x = pick(rng) ? 1 : 0;
    const SlotPredicate keep = [&member](std::uint32_t s) { return s < member.size() && member[s]; };
    for (std::uint32_t q = 0; q < 8; ++q) {
      const auto& query = data[(q * 977 + 5) % data.size()];
      const auto got = m.read_view()->search_with_filter(query, 10, 64, keep);
      ASSERT_TRUE(got.has_value());
      std::set<std::uint32_t> ids;
      for (const EngineSearchResult& r : *got) {
        EXPECT_TRUE(keep(r.slot)) << "slot " << r.slot;
        EXPECT_TRUE(ids.insert(r.slot).second) << "slot " << r.slot << " twice";
      }
      EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance;
      }));
      const auto truth = exact(data, query, 10, keep);
      EXPECT_EQ(got->size(), truth.size());
      for (const std::uint32_t t : slots_of(truth)) found += ids.count(t);
      wanted += truth.size();
    }
  }
  // A floor against collapse; the parallel build varies between runs.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.85);
}

}  // namespace
}  // namespace quorvex::hnsw
