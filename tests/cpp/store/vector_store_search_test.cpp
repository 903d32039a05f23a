/*
 * Checks the store's single and batch searches, and the helper functions beneath them, against
 * answers worked out separately: hand-written cases, a stable sort, or a brute-force pass over the
 * same data. The store tests fill a fresh store, search it and compare ids, distances and metadata
 * with that answer. Exact paths are held to equal results, often bit for bit, while searches
 * through the graph are measured by the share of true neighbours they return. Random data comes
 * from generators with fixed seeds that are passed along by reference, so the order of the draws
 * is part of each test.
 */
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/float_order.h"
#include "src/common/invariant.h"
#include "src/vector/store/search.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/store/store_with.h"

namespace quorvex::store {
namespace {

using search_fixtures::store_with;
using F = metadata::MetadataFilter;

// What the store should hold under one id. The differential test keeps a map of these in step with
// its writes and deletes, and exact() searches that map.
struct ModelRecord {
  std::vector<float> vector;
  Json metadata;
};

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Exact answer over the model: (distance, id), nearest first.
std::vector<std::pair<float, std::string>> exact(const std::map<std::string, ModelRecord>& model,
                                                 const std::vector<float>& query, Metric metric,
                                                 const std::optional<F>& filter) {
  std::vector<std::pair<float, std::string>> out;
  // The query's length does not depend on the record, so it is worked out once and handed to every
  // distance call.
  const float norm = std::sqrt(distance::norm_squared(query));
  for (const auto& [id, record] : model) {
    if (filter.has_value() && !filter->matches(record.metadata)) continue;
    out.emplace_back(compute_distance(metric, query, record.vector, norm), id);
  }
  // Equal distances are ordered by id, which makes the answer independent of how the records are
  // stored. The NaN-aware comparison is needed because a plain < on NaN is not a valid ordering
  // for a sort.
  std::ranges::sort(out, [](const auto& a, const auto& b) {
    return total_less_nan_last(a.first, b.first) ||
           (!total_less_nan_last(b.first, a.first) && a.second < b.second);
  });
  return out;
}

TEST(SearchHelpersTest, ValidationReportsTheFirstFailureInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Metric metric;
    std::vector<float> query;
    std::size_t k;
    const char* message;
  };
  // Several cases carry two faults, and the message shows which check comes first: k = 0 wins over
  // a query of three values, and that wrong length wins over the NaN in it.
  const std::vector<Case> cases = {
      {Metric::L2, {1, 2, 3}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {Metric::L2, {nan, 2, 3}, 1, "Query dimension mismatch: expected 4, got 3"},
      {Metric::L2, {nan, 2, 3, 4}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::Cosine, {0, 0, 0, 0}, 1, "Cannot search cosine index with zero vector query"},
      // A bad value in an otherwise zero query is reported as such.
      {Metric::Cosine, {0, 0, 0, nan}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::Cosine, {inf, 0, 0, 0}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {Metric::L2, {1, -inf, 3, 4}, 1, "Query vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    const auto result = validate_search_query(c.metric, c.query, 4, c.k);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Only cosine refuses a zero query, as the two other metrics can measure a distance from the
  // origin.
  EXPECT_TRUE(validate_search_query(Metric::L2, std::vector<float>{0, 0, 0, 0}, 4, 1).has_value());
  EXPECT_TRUE(
      validate_search_query(Metric::InnerProduct, std::vector<float>{0, 0, 0, 0}, 4, 1).has_value());
  // Finite values whose squares overflow are valid queries of every metric.
  const std::vector<float> huge = {3e38f, -3e38f, 3e38f, 1};
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_TRUE(validate_search_query(metric, huge, 4, 1).has_value());
  }
}

TEST(SearchHelpersTest, ExactDistancesAndTopK) {
  const std::vector<float> a = {0, 0};
  const std::vector<float> b = {1e-6f, 0};
  // The result is the root of the sum of squares: the difference of 1e-6 squares to 1e-12 and
  // comes back as 1e-6, not as zero.
  EXPECT_EQ(compute_distance(Metric::L2, a, b, 0.0f), 1e-6f);  // no small-distance rule
  // A zero vector has no direction, so its cosine distance is NaN; the orderings used in these
  // tests put such a record last.
  EXPECT_TRUE(std::isnan(compute_distance(Metric::Cosine, std::vector<float>{1, 0}, a, 1.0f)));
  // The product is 1 * 3 + 2 * 4 = 11, and it is negated so that a larger product counts as
  // nearer, as with the other metrics.
  EXPECT_EQ(compute_distance(Metric::InnerProduct, std::vector<float>{1, 2}, std::vector<float>{3, 4}, 0),
            -11.0f);
  // A requested width of 5 is raised to the last argument, 20. With none requested the default of
  // 100 holds, as it is already above 10.
  EXPECT_EQ(compute_effective_ef(5, 100, 20), 20u);
  EXPECT_EQ(compute_effective_ef(std::nullopt, 100, 10), 100u);

  // Ties keep slot order and NaN goes last, whether k covers every pair or
  // only a few of many: the k kept are always the stable sort's first k.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Slots 2 and 3 tie at 1.0 and stay in slot order, slot 1 follows, and the NaN of slot 0 is the
  // one left out although it came first.
  Candidates small = {{0, nan}, {1, 2.0f}, {2, 1.0f}, {3, 1.0f}};
  select_top_k(small, 3);
  EXPECT_EQ(small, (Candidates{{2, 1.0f}, {3, 1.0f}, {1, 2.0f}}));
  Candidates many;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> few_values(0, 20);
  for (std::size_t i = 0; i < 1000; ++i) {
    // Only 21 distinct values over 1000 slots give long runs of ties. The NaNs fall on slots 0, 97
    // and so on up to 970, eleven in all, so k = 999 has to cut inside the run of NaNs and keep
    // ten of them.
    many.emplace_back(i, i % 97 == 0 ? nan : static_cast<float>(few_values(rng)));
  }
  Candidates sorted = many;
  std::ranges::stable_sort(sorted, [](auto& x, auto& y) { return total_less_nan_last(x.second, y.second); });
  // Slots are compared: each names its distance, and NaN is not equal to
  // itself.
  const auto slots_of = [](const Candidates& pairs, std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pairs[i].first);
    return out;
  };
  for (const std::size_t k : {1u, 10u, 200u, 999u, 1000u}) {
    Candidates kept = many;
    select_top_k(kept, k);
    ASSERT_EQ(kept.size(), k);
    EXPECT_EQ(slots_of(kept, k), slots_of(sorted, k)) << k;
  }
  // The largest possible k must act as "all of them": the single pair stays, and nothing may be
  // computed from k that would overflow.
  Candidates huge = {{0, 1.0f}};
  select_top_k(huge, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(huge.size(), 1u);
}

TEST(SearchHelpersTest, ScansOfScatteredAndGatheredRowsGiveTheOraclesPairs) {
  // Every metric, dimensions with and without a kernel tail, many ties
  // (each vector stored three times), a zero vector (NaN under Cosine) and
  // a record of another length, which both scans skip. The oracle measures
  // each row with compute_distance and keeps a stable sort's first k.
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (const std::size_t dims : {std::size_t{16}, std::size_t{37}}) {
      std::mt19937 rng(static_cast<unsigned>(dims) * 3 + static_cast<unsigned>(metric));
      std::vector<std::optional<Record>> slots;
      std::vector<std::vector<float>> distinct;
      for (int i = 0; i < 100; ++i) distinct.push_back(random_vector(rng, dims));
      distinct[5] = std::vector<float>(dims, 0.0f);
      for (int i = 0; i < 300; ++i) {
        slots.push_back(Record{fmt::format("r{}", i), distinct[static_cast<std::size_t>(i) % 100], std::nullopt});
      }
      // Only slot 17 loses a value. Slots 117 and 217 hold the same vector at full length and must
      // still be found.
      slots[17]->vector.resize(dims - 1);
      const RecordStore records = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{}, static_cast<std::uint32_t>(dims));
      std::vector<std::uint32_t> chosen;
      for (std::uint32_t slot = 0; slot < 300; ++slot) {
        // Leaving out every fourth slot keeps 225 of 300, so the scans have to follow the list
        // instead of walking all slots. Slot 17 stays in, since 17 % 4 is 1, as do the zero
        // vectors at 5, 105 and 205.
        if (slot % 4 != 3) chosen.push_back(slot);
      }
      const GatheredRows rows = gather_rows(records, static_cast<std::uint32_t>(dims), chosen);
      ASSERT_EQ(rows.slots.size(), chosen.size() - 1);  // the short record
      // The gathered rows lie one after another without gaps, with one slot number and one norm
      // for each; the short record must leave no hole, or every later row would be read under the
      // wrong slot.
      ASSERT_EQ(rows.values.size(), rows.slots.size() * dims);
      ASSERT_EQ(rows.norms.size(), rows.slots.size());
      for (int q = 0; q < 3; ++q) {
        // The first query sits on a stored vector: its copies tie at the top.
        const std::vector<float> query = q == 0 ? distinct[7] : random_vector(rng, dims);
        const float norm = std::sqrt(distance::norm_squared(query));
        Candidates oracle;
        for (const std::uint32_t slot : chosen) {
          // The oracle measures from the distinct vectors, where number 17 still has its full
          // length, so the shortened record has to be skipped by hand.
          if (slot == 17) continue;
          oracle.emplace_back(slot, compute_distance(metric, query, distinct[slot % 100], norm));
        }
        std::ranges::stable_sort(oracle, [](const auto& a, const auto& b) {
          return total_less_nan_last(a.second, b.second);
        });
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{1000}}) {
          // With 224 usable rows, k = 1000 asks for more than there are, and both scans must then
          // return every row, including the NaN ones under cosine.
          const std::size_t n = std::min(k, oracle.size());
          // One scan reads each chosen record where it lies, the other reads the copied block;
          // both must give the oracle's slots in the oracle's order, ties included.
          const Candidates scattered = exact_scan_slots(records, query, k, metric, chosen);
          const Candidates gathered = exact_scan_rows(rows, query, k, metric);
          ASSERT_EQ(scattered.size(), n);
          ASSERT_EQ(gathered.size(), n);
          for (std::size_t i = 0; i < n; ++i) {
            const std::string where = fmt::format("metric {} dims {} query {} k {} at {}",
                                                  static_cast<int>(metric), dims, q, k, i);
            EXPECT_EQ(scattered[i].first, oracle[i].first) << where;
            EXPECT_EQ(gathered[i].first, oracle[i].first) << where;
            // Bit for bit (NaN included).
            EXPECT_EQ(std::bit_cast<std::uint32_t>(scattered[i].second),
                      std::bit_cast<std::uint32_t>(oracle[i].second)) << where;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(gathered[i].second),
                      std::bit_cast<std::uint32_t>(oracle[i].second)) << where;
          }
        }
      }
    }
  }
}

TEST(SearchHelpersTest, ExactScanCostFollowsWhatTheScanReads) {
  // 100 dimensions, 200,000 nodes, ef 100: the graph search is costed at
  // about 7.94 million units, a row where the records lie at 612, in a kept
  // block at 228, as codes at 153. Above 40 % of the nodes (80,000 rows)
  // every scan is costed as one of the records.
  struct Case {
    std::uint64_t matches;
    ScanSource source;
    bool cheaper;
  };
  // The rows sit close on both sides of each break-even point. For records 12,900 * 612 is about
  // 7.89 million, below the graph's 7.94 million, while 13,100 * 612 is about 8.02 million. The
  // same 13,100 rows are cheap again from a kept block, at about 2.99 million.
  const Case cases[] = {
      {12'900, ScanSource::Records, true},   {13'100, ScanSource::Records, false},
      {13'100, ScanSource::Gathered, true},  {34'700, ScanSource::Gathered, true},
      {35'000, ScanSource::Gathered, false}, {51'800, ScanSource::Codes, true},
      {52'100, ScanSource::Codes, false},    {80'001, ScanSource::Gathered, false},
      {80'001, ScanSource::Codes, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_scan_is_cheaper(c.matches, 100, 200'000, 100, c.source), c.cheaper)
        << c.matches << " rows from source " << static_cast<int>(c.source);
  }
}

TEST(VectorStoreSearchTest, EmptyStoreAndInvalidQueries) {
  // The length is fixed at 3 from the start, so queries can be checked even though nothing has
  // been stored.
  auto store = store_with(3, Metric::L2, false);
  const auto empty = store->search_with_options(Vector{{1, 2, 3}}, 5, std::nullopt, std::nullopt,
                                                std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty store does not excuse bad parameters: k = 0 is an error here, where the valid query
  // above gave an empty success.
  const auto zero_k = store->search_with_options(Vector{{1, 2, 3}}, 0, std::nullopt, std::nullopt,
                                                 std::nullopt);
  ASSERT_FALSE(zero_k.has_value());
  // A search with a filter checks the query's length too, although no record could match.
  const auto filtered = store->search_with_options(Vector{{1, 2}}, 1, F(F::Eq{"a", Json(1)}),
                                                   std::nullopt, std::nullopt);
  ASSERT_FALSE(filtered.has_value());
  EXPECT_EQ(filtered.error().message(), "Query dimension mismatch: expected 3, got 2");
}

TEST(VectorStoreSearchTest, MaxDistanceIsInclusiveAndNanKeepsNothing) {
  auto store = store_with(0, Metric::L2, false);
  ASSERT_TRUE(store->set("origin", Vector{{0, 0}}, Json::object()).has_value());
  ASSERT_TRUE(store->set("one", Vector{{1, 0}}, Json::object()).has_value());
  // The record at distance exactly 0 must survive a limit of 0, so the comparison has to be "at
  // most" and not "less than".
  const auto at_zero = store->search_with_options(Vector{{0, 0}}, 5, std::nullopt, std::nullopt, 0.0f);
  ASSERT_TRUE(at_zero.has_value());
  ASSERT_EQ(at_zero->size(), 1u);
  EXPECT_EQ((*at_zero)[0].id, "origin");
  // No record has the key x, and a missing key counts as different from 1, so this filter admits
  // both records and tests the same limit on the filtered path.
  const auto at_one = store->search_with_options(Vector{{0, 0}}, 5, F(F::Ne{"x", Json(1)}),
                                                 std::nullopt, 1.0f);
  ASSERT_TRUE(at_one.has_value());
  EXPECT_EQ(at_one->size(), 2u);
  // No distance compares as less than or equal to NaN, so the search succeeds and keeps nothing.
  const auto nan = store->search_with_options(Vector{{0, 0}}, 5, std::nullopt, std::nullopt,
                                              std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(nan->empty());
}

// Random writes, overwrites and deletes, then every search path against an
// exact scan of a model: distances must be the exact ones of the returned
// ids, no dead record may appear, k above the count returns everything that
// matches, and the approximate top k must nearly equal the exact one.
TEST(VectorStoreSearchTest, DifferentialAgainstExactScan) {
  constexpr std::size_t DIMS = 8;
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(distance::metric_name(metric));
    auto store = store_with(0, metric, false);
    std::map<std::string, ModelRecord> model;
    std::mt19937 rng(1234 + static_cast<int>(metric));
    // Only 300 ids are in play, so the later rounds often overwrite or delete ids that already
    // exist, which leaves replaced and dead nodes in the graph.
    std::uniform_int_distribution<int> pick(0, 299);
    for (int round = 0; round < 6; ++round) {
      std::vector<BatchItem> batch;
      std::set<std::string> in_batch;
      for (int i = 0; i < 60; ++i) {
        const std::string id = fmt::format("id{}", pick(rng));
        // An id drawn twice is skipped, so each batch names an id once and the model need not
        // settle which of two writes wins.
        if (!in_batch.insert(id).second) continue;
        Json meta = {{"g", static_cast<std::uint64_t>(pick(rng) % 4)}, {"s", pick(rng) % 2 ? "a" : "b"}};
        batch.push_back({id, Vector{random_vector(rng, DIMS)}, meta});
      }
      ASSERT_TRUE(store->set_batch(batch).has_value());
      // The model follows only after the store has accepted the batch, and in the same order as
      // the store: batch, single writes, then deletes.
      for (const BatchItem& item : batch) model[item.id] = {item.vector.data, item.metadata};
      for (int i = 0; i < 20; ++i) {
        const std::string id = fmt::format("id{}", pick(rng));
        Json meta = {{"g", static_cast<std::uint64_t>(pick(rng) % 4)}};
        const std::vector<float> v = random_vector(rng, DIMS);
        ASSERT_TRUE(store->set(id, Vector{v}, meta).has_value());
        model[id] = {v, meta};
      }
      std::vector<std::string> doomed;
      // The draws may name an id that is absent or was already drawn. The delete must succeed
      // regardless, just as erasing a missing key from the map does nothing.
      for (int i = 0; i < 10; ++i) doomed.push_back(fmt::format("id{}", pick(rng)));
      ASSERT_TRUE(store->delete_batch(doomed).has_value());
      for (const auto& id : doomed) model.erase(id);
    }
    ASSERT_EQ(store->len(), model.size());

    // Every record has a g from 0 to 3, so the last two filters split the records into roughly a
    // quarter and the rest.
    const std::vector<std::optional<F>> filters = {std::nullopt, F(F::Eq{"g", Json(std::uint64_t{1})}),
                                                   F(F::Ne{"g", Json(std::uint64_t{1})})};
    std::size_t hits = 0;
    std::size_t wanted = 0;
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = random_vector(rng, DIMS);
      for (const auto& filter : filters) {
        const auto truth = exact(model, query, metric, filter);
        // The small k measures how close the approximate search comes; the huge one exceeds any
        // possible record count, so the answer must be complete.
        for (const std::size_t k : {std::size_t{5}, std::size_t{100000}}) {
          const auto results =
              store->search_with_options(Vector{query}, k, filter, std::nullopt, std::nullopt);
          ASSERT_TRUE(results.has_value()) << results.error().message();
          std::map<std::string, float> exact_by_id;
          for (const auto& [d, id] : truth) exact_by_id[id] = d;
          for (std::size_t i = 0; i < results->size(); ++i) {
            const SearchResult& r = (*results)[i];
            ASSERT_TRUE(exact_by_id.contains(r.id)) << r.id;
            // The allowed error grows with the distance: 1e-4 near zero, and about 1.1e-3 at a
            // distance of 10.
            EXPECT_NEAR(r.distance, exact_by_id[r.id], 1e-4f * (1 + std::fabs(exact_by_id[r.id])));
            // The metadata must be that of the latest write, so an overwritten record that still
            // showed its old values would fail here.
            EXPECT_TRUE(strict_equal(r.metadata, model[r.id].metadata));
            if (i > 0) {
              EXPECT_FALSE(total_less_nan_last(r.distance, (*results)[i - 1].distance));
            }
          }
          if (k > model.size()) {
            EXPECT_EQ(results->size(), truth.size());
          } else {
            const std::size_t n = std::min(k, truth.size());
            std::set<std::string> expected_ids;
            for (std::size_t i = 0; i < n; ++i) expected_ids.insert(truth[i].second);
            // Graph nodes of replaced or deleted records may take some of
            // the k places and are dropped, so only what came back is
            // measured: it must be the exact nearest.
            for (const auto& r : *results) hits += expected_ids.count(r.id);
            wanted += results->size();
          }
        }
        if (truth.size() >= 2) {
          // Halfway between two exact distances, so that the last ulp of an
          // index distance cannot move a record across the limit.
          const std::size_t m = truth.size() / 2;
          // With four matches m is 2, and the limit falls between the second and third distances,
          // so two records are expected unless distances tie.
          const float limit = (truth[m - 1].first + truth[m].first) / 2;
          const auto bounded =
              store->search_with_options(Vector{query}, 100000, filter, std::nullopt, limit);
          ASSERT_TRUE(bounded.has_value());
          std::size_t within = 0;
          for (const auto& [d, id] : truth) within += d <= limit;
          EXPECT_EQ(bounded->size(), within);
          for (const auto& r : *bounded) EXPECT_LE(r.distance, limit);
        }
      }
    }
    // The share is taken over all queries and filters of one metric, so a single poor query does
    // not fail the test.
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(wanted), 0.95);
  }
}

TEST(VectorStoreSearchTest, BatchSearchKeepsQueryOrderAndPerQueryErrors) {
  auto store = store_with(0, Metric::L2, false);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{{float(i), 0}}, Json::object()).has_value());
  }
  std::vector<Vector> queries;
  for (int i = 0; i < 20; ++i) queries.push_back(Vector{{float(i), 0}});
  queries[7] = Vector{{1, 2, 3}};
  const auto outcomes = store->search_batch_with_filter(queries, 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(outcomes.size(), queries.size());
  for (int i = 0; i < 20; ++i) {
    if (i == 7) {
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(outcomes[i].error().message(), "Query dimension mismatch: expected 2, got 3");
      continue;
    }
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_EQ(outcomes[i]->size(), 1u);
    EXPECT_EQ((*outcomes[i])[0].id, fmt::format("id{}", i));
  }
  // An empty batch gives an empty list of outcomes, not an error.
  EXPECT_TRUE(store->search_batch_with_filter({}, 1, std::nullopt, std::nullopt, std::nullopt).empty());
  // A batch of a few queries per thread is searched on the calling thread:
  // every query is still handed over once, after its outcome is written.
  const std::vector<Vector> few(queries.begin(), queries.begin() + 3);
  std::vector<StoreResult<std::vector<SearchResult>>> written(few.size(), std::vector<SearchResult>{});
  std::vector<int> handed(few.size(), 0);
  store->search_batch_into(few, 1, std::nullopt, std::nullopt, std::nullopt, written,
                           [&](std::size_t begin, std::size_t end) {
                             for (std::size_t i = begin; i < end; ++i) {
                               ++handed[i];
                               // A failed ASSERT returns from the callback only, not from the
                               // test. The indices after it in the range then go uncounted, so the
                               // comparison of handed below fails as well.
                               ASSERT_TRUE(written[i].has_value());
                               ASSERT_EQ(written[i]->size(), 1u);
                               EXPECT_EQ((*written[i])[0].id, fmt::format("id{}", i));
                             }
                           });
  EXPECT_EQ(handed, std::vector<int>(few.size(), 1));
}

TEST(VectorStoreSearchTest, BatchHitsLeaveOutOnlyMetadataWithoutKeys) {
  // What each record's metadata is, and whether its hit carries a copy.
  struct Case {
    Json metadata;
    bool carried;
  };
  // Only an object that is empty at the top level is left out. Null is a value of its own, and an
  // object whose only key holds something empty still has that key, so these are carried.
  const std::vector<Case> cases = {
      {Json::object(), false},
      {Json(nullptr), true},
      {Json::parse(R"({"a": 1})"), true},
      {Json::parse(R"({"inner": {}})"), true},
      {Json::parse(R"({"list": []})"), true},
  };
  auto store = store_with(0, Metric::L2, false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{{float(i), 0}}, cases[i].metadata).has_value());
  }
  const std::vector<Vector> queries = {Vector{{0, 0}}, Vector{{4, 0}}, Vector{{1, 2}}};
  // The filter admits every record (the one absent key differs from 1), so
  // that the filtered path hands over the same hits.
  for (const std::optional<F>& filter : {std::optional<F>(), std::optional<F>(F(F::Ne{"zz", Json(1)}))}) {
    // The full results are the reference: the same queries, k and filter go through both calls,
    // and every hit is compared with the result at its position.
    const auto results = store->search_batch_with_filter(queries, cases.size(), std::nullopt, filter, std::nullopt);
    std::vector<StoreResult<std::vector<SearchHit>>> hits(queries.size(), std::vector<SearchHit>{});
    store->search_batch_hits_into(queries, cases.size(), std::nullopt, filter, std::nullopt, hits, nullptr);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      ASSERT_TRUE(results[q].has_value() && hits[q].has_value());
      ASSERT_EQ(hits[q]->size(), cases.size());
      ASSERT_EQ(results[q]->size(), cases.size());
      for (std::size_t h = 0; h < cases.size(); ++h) {
        const SearchResult& result = (*results[q])[h];
        const SearchHit& hit = (*hits[q])[h];
        EXPECT_EQ(hit.id, result.id);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.distance), std::bit_cast<std::uint32_t>(result.distance));
        // A hit without metadata stands for an empty object; read that way, it must equal what the
        // full search returns.
        EXPECT_TRUE(strict_equal(hit.metadata.value_or(Json::object()), result.metadata)) << hit.id;
        // Hits come in order of distance, so the record's number is read back from its id: "id3"
        // gives 3, the index into the cases.
        const std::size_t record = std::stoul(hit.id.substr(2));
        // The filtered path copies every record's metadata as it is.
        EXPECT_EQ(hit.metadata.has_value(), cases[record].carried || filter.has_value()) << hit.id;
      }
    }
  }
}

// Points around 64 centres, the shape of embedding data rather than of an
// isotropic cloud.
struct ClusteredData {
  // Drawn once by the constructor and not changed by sample, so data and queries sampled from one
  // object share the same groups.
  std::vector<std::vector<float>> centres;

  explicit ClusteredData(std::mt19937& rng, std::size_t dims) {
    for (int c = 0; c < 64; ++c) {
      std::vector<float> centre = random_vector(rng, dims);
      // The factor of three sets the centres further apart than the unit noise added in sample.
      for (float& x : centre) x *= 3.0f;
      centres.push_back(std::move(centre));
    }
  }
  std::vector<float> sample(std::mt19937& rng) const {
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::vector<float> v = random_vector(rng, centres[0].size());
    const std::vector<float>& centre = centres[pick(rng)];
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += centre[i];
    return v;
  }
};

double recall_at_10(VectorStore& store, const std::vector<std::vector<float>>& data,
                    const ClusteredData& shape, std::mt19937& rng) {
  // Element i of the data must be stored under the id "v" followed by i, since that is how true
  // neighbours and results are matched. The data must have at least ten elements, as the partial
  // sort places the first ten.
  std::size_t found = 0;
  std::size_t total = 0;
  for (int q = 0; q < 50; ++q) {
    const std::vector<float> query = shape.sample(rng);
    std::vector<std::pair<float, std::size_t>> all;
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Squared distances rank the records as the distances themselves do, so the root can be left
      // out.
      all.emplace_back(distance::l2_distance_squared(query, data[i]), i);
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<std::string> truth;
    for (int i = 0; i < 10; ++i) truth.insert(fmt::format("v{}", all[i].second));
    const auto results = store.search_with_options(Vector{query}, 10, std::nullopt, 100, std::nullopt);
    EXPECT_TRUE(results.has_value());
    for (const auto& r : *results) found += truth.count(r.id);
    // Ten are counted for each query however many hits came back, so a search that returns too few
    // loses recall.
    total += 10;
  }
  return static_cast<double>(found) / static_cast<double>(total);
}

// Each thread of the process (by its id) and the processors it may use.
std::map<pid_t, std::set<int>> processors_of_every_thread() {
  std::map<pid_t, std::set<int>> threads;
  // The directory is closed on every way out, and if it cannot be opened the result is an empty
  // map.
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) return threads;
  while (const dirent* entry = readdir(tasks.get())) {
    // The entries "." and ".." turn into 0 here and are dropped by the check on the id below.
    const pid_t id = static_cast<pid_t>(std::atoi(entry->d_name));
    cpu_set_t set;
    CPU_ZERO(&set);
    // A thread that ended meanwhile is left out.
    if (id <= 0 || sched_getaffinity(id, sizeof(set), &set) != 0) continue;
    // The map entry is made only once the processors have been read, so no thread appears with an
    // empty set merely because the reading failed.
    std::set<int>& processors = threads[id];
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) processors.insert(cpu);
    }
  }
  return threads;
}

// A batch that the pool shares, whose threads move between processors while
// it runs, gives every query the single search's hits, and leaves every
// thread of the process, the caller and the pool's alike, with the
// processors it had before.
TEST(VectorStoreSearchTest, PooledBatchGivesTheSingleSearchesHitsAndLeavesEveryThreadsProcessors) {
  std::mt19937 rng(17);
  auto store = store_with(0, Metric::L2, false);
  std::vector<BatchItem> items;
  for (int i = 0; i < 3000; ++i) {
    items.push_back({fmt::format("v{}", i), Vector{random_vector(rng, 16)}, Json::object()});
  }
  ASSERT_TRUE(store->set_batch(items).has_value());
  std::vector<Vector> queries;
  for (int i = 0; i < 600; ++i) queries.push_back(Vector{random_vector(rng, 16)});
  // The first batch starts the pool's threads.
  (void)store->search_batch_with_filter(queries, 5, 24, std::nullopt, std::nullopt);
  // Taken after the warm-up batch; taken earlier, it would lack the pool threads which that batch
  // starts, and they would go unchecked.
  const std::map<pid_t, std::set<int>> before = processors_of_every_thread();
  for (int round = 0; round < 5; ++round) {
    const auto outcomes = store->search_batch_with_filter(queries, 5, 24, std::nullopt, std::nullopt);
    ASSERT_EQ(outcomes.size(), queries.size());
    // A step of 37 samples 17 of the 600 queries in each round, from 0 to 592, which spreads the
    // checks over the batch at little cost.
    for (std::size_t i = 0; i < queries.size(); i += 37) {
      SCOPED_TRACE(i);
      const auto single = store->knn_search_with_ef(queries[i], 5, 24);
      ASSERT_TRUE(single.has_value());
      ASSERT_TRUE(outcomes[i].has_value());
      ASSERT_EQ(outcomes[i]->size(), single->size());
      for (std::size_t hit = 0; hit < single->size(); ++hit) {
        EXPECT_EQ((*outcomes[i])[hit].id, (*single)[hit].id);
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*outcomes[i])[hit].distance),
                  std::bit_cast<std::uint32_t>((*single)[hit].distance));
      }
    }
  }
  const std::map<pid_t, std::set<int>> after = processors_of_every_thread();
  for (const auto& [id, processors] : before) {
    SCOPED_TRACE(id);
    const auto found = after.find(id);
    // A thread that ended in between has nothing left to compare. Threads that appeared after the
    // first reading are not looked at.
    if (found != after.end()) {
      EXPECT_EQ(found->second, processors);
    }
  }
}

TEST(VectorStoreSearchTest, RecallThroughTheStore) {
  std::mt19937 rng(99);
  const ClusteredData shape(rng, 64);
  std::vector<std::vector<float>> data;
  std::vector<BatchItem> items;
  // Sanitizers slow the build and the searches down a great deal, so such a build uses a fifth of
  // the records.
  const int count = hnsw::testing::SANITIZED_BUILD ? 4000 : 20000;
  for (int i = 0; i < count; ++i) {
    data.push_back(shape.sample(rng));
    // The id carries the element's index in data, as recall_at_10 expects.
    items.push_back({fmt::format("v{}", i), Vector{data.back()}, Json::object()});
  }
  for (const bool quantization : {false, true}) {
    SCOPED_TRACE(quantization);
    auto store = store_with(0, Metric::L2, quantization);
    ASSERT_TRUE(store->set_batch(items).has_value());
    // The generator runs on from the first pass, so the two stores hold the same records but are
    // asked different queries.
    const double recall = recall_at_10(*store, data, shape, rng);
    // Out of 500 true neighbours, the quantized store must find at least 485 and the plain one at
    // least 475.
    EXPECT_GE(recall, quantization ? 0.97 : 0.95);
  }
}

}  // namespace
}  // namespace quorvex::store
