// Filtered search against an exact scan of the matching records: random
// filters over every operator, selectivities from 0.01 % to 90 %, a store
// with frozen and mutable segments, replaced and deleted records. The graph
// paths must reach recall 0.99; where the store scores the matches exactly,
// its answer must be the scan's, ties broken by slot.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/float_order.h"
#include "src/distance/ops.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/search.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {
namespace {

using F = metadata::MetadataFilter;

constexpr std::size_t DIMS = 16;
constexpr std::size_t K = 10;
// Attribute "u" is uniform over 0..U-1, so a threshold t on it selects t/U.
constexpr std::uint64_t U = 10000;

struct ModelRecord {
  std::vector<float> vector;
  Json metadata;
};
using Model = std::map<std::string, ModelRecord>;

std::vector<float> clustered_vector(std::mt19937& rng, const std::vector<std::vector<float>>& centers) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::vector<float>& c = centers[rng() % centers.size()];
  std::vector<float> v(DIMS);
  for (std::size_t i = 0; i < DIMS; ++i) v[i] = c[i] + normal(rng);
  return v;
}

Json record_metadata(std::mt19937& rng) {
  const std::uint64_t u = rng() % U;
  return Json{{"u", u},
              {"kw", fmt::format("c{}", u % 100)},
              {"flag", u % 2 == 0},
              {"text", fmt::format("w{}", u)}};
}

// The live records admitted by `filter`, nearest first, ties by id; ids are
// zero-padded in insertion order, so where no record was replaced that is
// also slot order.
std::vector<std::pair<float, std::string>> exact(const Model& model, const std::vector<float>& query,
                                                 const F& filter) {
  std::vector<std::pair<float, std::string>> out;
  const float norm = std::sqrt(distance::norm_squared(query));
  for (const auto& [id, record] : model) {
    if (!filter.matches(record.metadata)) continue;
    out.emplace_back(compute_distance(Metric::L2, query, record.vector, norm), id);
  }
  std::ranges::sort(out, [](const auto& a, const auto& b) {
    if (total_less_nan_last(a.first, b.first)) return true;
    if (total_less_nan_last(b.first, a.first)) return false;
    return a.second < b.second;
  });
  return out;
}

// A filter of the given operator that selects about `s` of the records.
F filter_for(int op, double s, std::mt19937& rng) {
  const auto t = static_cast<double>(std::llround(s * static_cast<double>(U)));
  const double start = static_cast<double>(rng() % static_cast<std::uint64_t>(U - t + 1));
  switch (op) {
    case 0:
      return F::Lt{"u", t};
    case 1:
      return F::Gte{"u", static_cast<double>(U) - t};
    case 2:
      return F::Gt{"u", static_cast<double>(U) - t - 1};
    case 3:
      return F::Lte{"u", t - 1};
    case 4:
      return F::And{{F::Gte{"u", start}, F::Lt{"u", start + t}}};
    case 5: {
      // Eq and In on the keyword (1 % a value); below that, Eq on the number.
      if (s < 0.01) return F::Eq{"u", Json(static_cast<std::uint64_t>(start))};
      std::vector<Json> values;
      for (int i = 0; i < static_cast<int>(s * 100); ++i) values.emplace_back(fmt::format("c{}", i));
      if (values.size() == 1) return F::Eq{"kw", values[0]};
      return F::In{"kw", values};
    }
    case 6:
      return F::Or{{F::Lt{"u", t / 2}, F::Gte{"u", static_cast<double>(U) - (t - t / 2)}}};
    case 7:
      // Half of the records carry flag = true, so twice the range.
      return F::And{{F::Eq{"flag", Json(true)}, F::Lt{"u", std::min(2 * t, static_cast<double>(U))}}};
    case 8:
      // Not and Ne: the index cannot answer them; records are tested one by one.
      return F::Not{F::Gte{"u", t}};
    case 9:
      return F::And{{F::Ne{"kw", Json("c0")}, F::Lt{"u", t}}};
    default:
      // Contains on "w<u>": "w1" prefixes w1, w10.., w100.., w1000..
      return F::Contains{"text", s < 0.01 ? fmt::format("w{}", 1000 + rng() % 9000)
                                          : fmt::format("w{}", 1 + rng() % 9)};
  }
}
constexpr int OPERATORS = 11;
constexpr int FIRST_RECORD_OPERATOR = 8;

struct Fixture {
  std::unique_ptr<VectorStore> store;
  Model model;
  std::vector<std::vector<float>> centers;
  std::mt19937 rng{20261212};
};

// 1,500 records in one batch (a frozen segment), 1,100 more one by one (the
// mutable segment): both graphs above 1,000 nodes, where ACORN-1 can run.
// Then 150 replaced and 100 deleted.
Fixture mixed_store() {
  Fixture f;
  VectorStoreOptions options;
  options.dimensions = DIMS;
  f.store = std::move(*options.build());
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int c = 0; c < 40; ++c) {
    std::vector<float> center(DIMS);
    for (float& x : center) x = normal(f.rng);
    f.centers.push_back(center);
  }
  std::vector<BatchItem> batch;
  for (int i = 0; i < 1500; ++i) {
    batch.push_back({fmt::format("r{:05}", i), Vector{clustered_vector(f.rng, f.centers)},
                     record_metadata(f.rng)});
  }
  EXPECT_TRUE(f.store->set_batch(batch).has_value());
  for (const BatchItem& item : batch) f.model[item.id] = {item.vector.data, item.metadata};
  EXPECT_TRUE(f.store->flush().has_value());
  for (int i = 1500; i < 2600; ++i) {
    const std::string id = fmt::format("r{:05}", i);
    const std::vector<float> v = clustered_vector(f.rng, f.centers);
    const Json meta = record_metadata(f.rng);
    EXPECT_TRUE(f.store->set(id, Vector{v}, meta).has_value());
    f.model[id] = {v, meta};
  }
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("r{:05}", f.rng() % 2600);
    const std::vector<float> v = clustered_vector(f.rng, f.centers);
    const Json meta = record_metadata(f.rng);
    EXPECT_TRUE(f.store->set(id, Vector{v}, meta).has_value());
    f.model[id] = {v, meta};
  }
  std::vector<std::string> doomed;
  for (int i = 0; i < 100; ++i) doomed.push_back(fmt::format("r{:05}", f.rng() % 2600));
  EXPECT_TRUE(f.store->delete_batch(doomed).has_value());
  for (const std::string& id : doomed) f.model.erase(id);
  return f;
}

TEST(FilteredSearchDifferential, RecallAgainstExactScanOfMatchesOverEveryOperator) {
  Fixture f = mixed_store();
  ASSERT_EQ(f.store->len(), f.model.size());
  const std::vector<double> selectivities = {0.0001, 0.001, 0.01, 0.05, 0.1, 0.3, 0.5, 0.9};
  constexpr int QUERIES = 2;
  const std::size_t nodes = f.store->published_view()->len();
  std::size_t graph_searches = 0;
  for (const double s : selectivities) {
    std::size_t found = 0;
    std::size_t wanted = 0;
    for (int op = 0; op < OPERATORS; ++op) {
      // Filters the index cannot answer test records one by one, on the
      // record's metadata where it lies.
      const bool by_record = op >= FIRST_RECORD_OPERATOR;
      const F filter = filter_for(op, s, f.rng);
      const int queries = by_record ? 1 : QUERIES;
      for (int q = 0; q < queries; ++q) {
        const std::vector<float> query = clustered_vector(f.rng, f.centers);
        const auto truth = exact(f.model, query, filter);
        // ef 10 makes the graph cheaper than the scan for the larger match
        // counts of this small store, so both paths run.
        const std::size_t ef = q % 2 == 0 ? 100 : 10;
        if (!by_record && !exact_scan_is_cheaper(truth.size(), DIMS, nodes, ef)) ++graph_searches;
        const auto results =
            f.store->search_with_options(Vector{query}, K, filter, ef, std::nullopt);
        ASSERT_TRUE(results.has_value()) << results.error().message();
        ASSERT_LE(results->size(), std::min(K, truth.size()));
        // Every hit matches, once, nearest first.
        std::set<std::string> seen;
        for (std::size_t i = 0; i < results->size(); ++i) {
          const SearchResult& r = (*results)[i];
          ASSERT_TRUE(f.model.contains(r.id)) << r.id;
          ASSERT_TRUE(filter.matches(f.model[r.id].metadata)) << r.id << " op " << op;
          ASSERT_TRUE(seen.insert(r.id).second) << r.id;
          if (i > 0) {
            ASSERT_FALSE(total_less_nan_last(r.distance, (*results)[i - 1].distance));
          }
        }
        // A hit counts when it is among the exact top k, or ties the k-th.
        const std::size_t n = std::min(K, truth.size());
        wanted += n;
        if (n == 0) continue;
        std::set<std::string> top;
        for (std::size_t i = 0; i < n; ++i) top.insert(truth[i].second);
        const float kth = truth[n - 1].first;
        const float norm = std::sqrt(distance::norm_squared(query));
        for (const SearchResult& r : *results) {
          const float d = compute_distance(Metric::L2, query, f.model[r.id].vector, norm);
          found += top.contains(r.id) || d == kth ? 1 : 0;
        }
      }
    }
    const double recall = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(wanted, 1));
    EXPECT_GE(recall, 0.99) << "selectivity " << s;
  }
  EXPECT_GT(graph_searches, 0u);
}

TEST(FilteredSearchDifferential, ExactPathEqualsTheScanWithTiesBySlot) {
  // Every vector twice (ids i and i + 2,000 share one), so that half of all
  // distances tie; nothing is replaced, so id order is slot order.
  VectorStoreOptions options;
  options.dimensions = DIMS;
  auto store = std::move(*options.build());
  std::mt19937 rng(77);
  std::vector<std::vector<float>> centers;
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int c = 0; c < 20; ++c) {
    std::vector<float> center(DIMS);
    for (float& x : center) x = normal(rng);
    centers.push_back(center);
  }
  Model model;
  std::vector<BatchItem> batch;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 2000; ++i) vectors.push_back(clustered_vector(rng, centers));
  for (int i = 0; i < 4000; ++i) {
    batch.push_back({fmt::format("r{:05}", i), Vector{vectors[i % 2000]}, record_metadata(rng)});
    model[batch.back().id] = {batch.back().vector.data, batch.back().metadata};
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  std::vector<std::string> doomed;
  for (int i = 0; i < 4000; i += 7) doomed.push_back(fmt::format("r{:05}", i));
  ASSERT_TRUE(store->delete_batch(doomed).has_value());
  for (const std::string& id : doomed) model.erase(id);

  const std::size_t nodes = store->published_view()->len();
  for (const double s : {0.0001, 0.001, 0.01, 0.05}) {
    for (const int op : {0, 1, 4, 5, 6, 7}) {
      const F filter = filter_for(op, s, rng);
      for (int q = 0; q < 5; ++q) {
        // Half of the queries sit on a stored vector: its two copies tie at 0.
        const std::vector<float> query =
            q % 2 == 0 ? vectors[rng() % vectors.size()] : clustered_vector(rng, centers);
        const auto truth = exact(model, query, filter);
        ASSERT_TRUE(exact_scan_is_cheaper(truth.size(), DIMS, nodes, 100)) << truth.size();
        for (const std::size_t k : {std::size_t{1}, K, std::size_t{100000}}) {
          const auto results =
              store->search_with_options(Vector{query}, k, filter, std::nullopt, std::nullopt);
          ASSERT_TRUE(results.has_value()) << results.error().message();
          ASSERT_EQ(results->size(), std::min(k, truth.size()));
          for (std::size_t i = 0; i < results->size(); ++i) {
            EXPECT_EQ((*results)[i].id, truth[i].second) << "s " << s << " op " << op << " at " << i;
            EXPECT_EQ((*results)[i].distance, truth[i].first);
          }
        }
      }
    }
  }
}

TEST(FilteredSearchDifferential, RepeatedCosineFilterWhoseMatchesFitABlockIsAnsweredExactly) {
  // About a third of 4,000 records match: more than a scan of the records
  // where they lie is worth at ef 10, fewer than a scan of the kept block
  // (Cosine rows are copied, not coded) is. From the filter's second search
  // on, the store reads the block with its norms, and its answer is the
  // scan's bit for bit, ties by slot.
  VectorStoreOptions options;
  options.dimensions = DIMS;
  options.metric = Metric::Cosine;
  auto store = std::move(*options.build());
  std::mt19937 rng(91);
  std::vector<std::vector<float>> centers;
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int c = 0; c < 20; ++c) {
    std::vector<float> center(DIMS);
    for (float& x : center) x = normal(rng);
    centers.push_back(center);
  }
  Model model;
  std::vector<BatchItem> batch;
  for (int i = 0; i < 4000; ++i) {
    batch.push_back({fmt::format("r{:05}", i), Vector{clustered_vector(rng, centers)}, record_metadata(rng)});
    model[batch.back().id] = {batch.back().vector.data, batch.back().metadata};
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  const std::size_t nodes = store->published_view()->len();
  const F filter = F::Lt{"u", 3250.0};
  constexpr std::size_t EF = 10;
  const auto cosine_truth = [&](const std::vector<float>& query) {
    std::vector<std::pair<float, std::string>> out;
    const float norm = std::sqrt(distance::norm_squared(query));
    for (const auto& [id, record] : model) {
      if (filter.matches(record.metadata)) {
        out.emplace_back(compute_distance(Metric::Cosine, query, record.vector, norm), id);
      }
    }
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return total_less_nan_last(a.first, b.first); });
    return out;
  };
  const std::size_t matches = cosine_truth(centers[0]).size();
  ASSERT_FALSE(exact_scan_is_cheaper(matches, DIMS, nodes, EF)) << matches;
  ASSERT_TRUE(exact_scan_is_cheaper(matches, DIMS, nodes, EF, ScanSource::Gathered)) << matches;
  for (int q = 0; q < 6; ++q) {
    const std::vector<float> query = clustered_vector(rng, centers);
    const auto truth = cosine_truth(query);
    const auto results = store->search_with_options(Vector{query}, K, filter, EF, std::nullopt);
    ASSERT_TRUE(results.has_value()) << results.error().message();
    if (q == 0) continue;
    ASSERT_EQ(results->size(), K);
    for (std::size_t i = 0; i < K; ++i) {
      EXPECT_EQ((*results)[i].id, truth[i].second) << "query " << q << " at " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*results)[i].distance), std::bit_cast<std::uint32_t>(truth[i].first))
          << "query " << q << " at " << i;
    }
  }
}

TEST(FilteredSearchDifferential, FilterAdmittingMostRecordsAwayFromTheQueryIsAnsweredExactly) {
  // "side" ranks the records' clusters along one direction, and the filter
  // admits the 55 % at the low end: a query at the high end has no match anywhere near
  // it, so the graph's first post-filter search cannot answer and a repeated
  // search scores the matches exactly (equal to the scan, ties by slot); a
  // query at the low end is answered by that first search (recall 0.99).
  VectorStoreOptions options;
  options.dimensions = DIMS;
  auto store = std::move(*options.build());
  std::mt19937 rng(4242);
  std::vector<std::vector<float>> centers;
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int c = 0; c < 30; ++c) {
    std::vector<float> center(DIMS);
    for (float& x : center) x = normal(rng);
    centers.push_back(center);
  }
  constexpr int N = 3000;
  // Whole clusters lie on one side: records are ranked by their cluster
  // centre's position along the direction.
  std::vector<std::vector<float>> vectors;
  std::vector<std::size_t> cluster;
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int i = 0; i < N / 2; ++i) {
    cluster.push_back(rng() % centers.size());
    std::vector<float> v = centers[cluster.back()];
    for (float& x : v) x += noise(rng);
    vectors.push_back(v);
  }
  std::vector<int> order(N);
  for (int i = 0; i < N; ++i) order[i] = i;
  // Every vector twice, so that ties between the two copies are broken by slot.
  const auto vector_of = [&](int i) { return vectors[static_cast<std::size_t>(i % (N / 2))]; };
  std::vector<float> direction(DIMS);
  for (float& x : direction) x = normal(rng);
  const auto along = [&](int i) {
    return distance::dot_product(centers[cluster[static_cast<std::size_t>(i % (N / 2))]], direction);
  };
  std::ranges::stable_sort(order, [&](int a, int b) { return along(a) < along(b); });
  std::vector<std::uint64_t> side(N);
  for (int r = 0; r < N; ++r) side[static_cast<std::size_t>(order[static_cast<std::size_t>(r)])] = static_cast<std::uint64_t>(r);
  Model model;
  std::vector<BatchItem> batch;
  for (int i = 0; i < N; ++i) {
    batch.push_back({fmt::format("r{:05}", i), Vector{vector_of(i)}, Json{{"side", side[static_cast<std::size_t>(i)]}}});
    model[batch.back().id] = {batch.back().vector.data, batch.back().metadata};
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  ASSERT_TRUE(store->flush().has_value());
  const F filter = F::Lt{"side", static_cast<double>(N) * 0.55};

  std::size_t exact_checked = 0;
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (int q = 0; q < 40; ++q) {
    // Even queries start from a record at the far high end.
    std::vector<float> query = clustered_vector(rng, centers);
    if (q % 2 == 0) {
      query = vector_of(order[static_cast<std::size_t>(N - 1 - static_cast<int>(rng() % 60))]);
      std::normal_distribution<float> jitter(0.0f, 0.1f);
      for (float& x : query) x += jitter(rng);
    }
    const auto truth = exact(model, query, filter);
    const auto nearest = exact(model, query, F::Gte{"side", 0.0});
    const bool none_near = std::none_of(nearest.begin(), nearest.begin() + 100, [&](const auto& hit) {
      return filter.matches(model[hit.second].metadata);
    });
    for (int repeat = 0; repeat < 2; ++repeat) {
      const auto results = store->search_with_options(Vector{query}, K, filter, std::nullopt, std::nullopt);
      ASSERT_TRUE(results.has_value()) << results.error().message();
      ASSERT_EQ(results->size(), K);
      if (none_near && repeat == 1) {
        ++exact_checked;
        for (std::size_t i = 0; i < K; ++i) {
          EXPECT_EQ((*results)[i].id, truth[i].second) << "query " << q << " at " << i;
          EXPECT_EQ((*results)[i].distance, truth[i].first);
        }
      }
      std::set<std::string> top;
      for (std::size_t i = 0; i < K; ++i) top.insert(truth[i].second);
      for (const SearchResult& r : *results) {
        ASSERT_TRUE(filter.matches(model[r.id].metadata)) << r.id;
        found += top.contains(r.id) ? 1 : 0;
      }
      wanted += K;
    }
  }
  EXPECT_GT(exact_checked, 0u);
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.99);
}

TEST(FilteredSearchDifferential, QueriesAgainstAGroupedFilterAnswerAreScoredExactlyWhereTheGraphCannotAnswer) {
  // Whole clusters ranked along one direction; the filter admits the 60 %
  // at the low end, enough matches for their kept block to be grouped after
  // repeated searches. Queries from the high end then lie apart from every
  // match and are scored exactly (equal to the scan, ties by slot) without
  // the graph's first search; queries among the matches, which the groups
  // show a short scan for, keep recall 0.99 at least.
  VectorStoreOptions options;
  options.dimensions = DIMS;
  auto store = std::move(*options.build());
  std::mt19937 rng(777);
  std::normal_distribution<float> spread(0.0f, 4.0f);
  std::vector<std::vector<float>> centers(40, std::vector<float>(DIMS));
  for (auto& center : centers) {
    for (float& x : center) x = spread(rng);
  }
  std::vector<float> direction(DIMS);
  for (float& x : direction) x = spread(rng);
  std::vector<std::size_t> by_side(centers.size());
  for (std::size_t c = 0; c < centers.size(); ++c) by_side[c] = c;
  std::ranges::sort(by_side, [&](std::size_t a, std::size_t b) {
    return distance::dot_product(centers[a], direction) < distance::dot_product(centers[b], direction);
  });
  std::vector<std::uint64_t> rank(centers.size());
  for (std::size_t r = 0; r < by_side.size(); ++r) rank[by_side[r]] = r;
  constexpr int N = 4000;
  Model model;
  std::vector<BatchItem> batch;
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int i = 0; i < N; ++i) {
    const std::size_t c = static_cast<std::size_t>(i) % centers.size();
    std::vector<float> v = centers[c];
    for (float& x : v) x += noise(rng);
    batch.push_back({fmt::format("r{:05}", i), Vector{v}, Json{{"side", rank[c]}}});
    model[batch.back().id] = {batch.back().vector.data, batch.back().metadata};
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  ASSERT_TRUE(store->flush().has_value());
  const F filter = F::Lt{"side", 24.0};  // 24 of 40 clusters: 2,400 records
  const auto query_from = [&](std::size_t rank_low) {
    return clustered_vector(rng, {centers[by_side[rank_low]]});
  };

  // Searches enough to have the matches scored often, so their block is grouped.
  for (std::uint32_t i = 0; i < 2 * FilterMatches::GROUP_AFTER_SCANS; ++i) {
    ASSERT_TRUE(store->search_with_options(Vector{query_from(30 + rng() % 10)}, K, filter, std::nullopt,
                                           std::nullopt)
                    .has_value());
  }
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (int round = 0; round < 2; ++round) {
    for (int q = 0; q < 40; ++q) {
      const bool apart = q % 2 == 0;
      const std::vector<float> query = query_from(apart ? 30 + rng() % 10 : rng() % 20);
      const auto truth = exact(model, query, filter);
      const auto results = store->search_with_options(Vector{query}, K, filter, std::nullopt, std::nullopt);
      ASSERT_TRUE(results.has_value()) << results.error().message();
      ASSERT_EQ(results->size(), K);
      if (apart) {
        for (std::size_t i = 0; i < K; ++i) {
          EXPECT_EQ((*results)[i].id, truth[i].second) << "round " << round << " query " << q << " at " << i;
          EXPECT_EQ((*results)[i].distance, truth[i].first);
        }
      }
      std::set<std::string> top;
      for (std::size_t i = 0; i < K; ++i) top.insert(truth[i].second);
      for (const SearchResult& r : *results) found += top.contains(r.id) ? 1 : 0;
      wanted += K;
    }
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.99);
}

TEST(FilteredSearchDifferential, KeptFilterAnswersFollowEveryWrite) {
  // The same filter before and after each kind of write: the answer the
  // store keeps for it must never outlive the state it was computed from.
  VectorStoreOptions options;
  options.dimensions = 2;
  auto store = std::move(*options.build());
  std::vector<BatchItem> batch;
  for (int i = 0; i < 50; ++i) {
    batch.push_back({fmt::format("r{}", i), Vector{{static_cast<float>(i), 0.0f}},
                     Json{{"g", std::uint64_t{static_cast<std::uint64_t>(i % 5)}}}});
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  const F filter = F::Eq{"g", Json(std::uint64_t{0})};
  const auto ids = [&] {
    std::vector<std::string> out;
    const auto results = store->search_with_options(Vector{{0.0f, 0.0f}}, 100, filter,
                                                    std::nullopt, std::nullopt);
    EXPECT_TRUE(results.has_value());
    for (const SearchResult& r : *results) out.push_back(r.id);
    std::ranges::sort(out);
    return out;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 50; i += 5) expected.push_back(fmt::format("r{}", i));
  std::ranges::sort(expected);
  ASSERT_EQ(ids(), expected);

  struct Step {
    const char* what;
    std::function<bool()> write;
    std::function<void()> expect;
  };
  const auto add = [&](const std::string& id) {
    expected.push_back(id);
    std::ranges::sort(expected);
  };
  const auto drop = [&](const std::string& id) { std::erase(expected, id); };
  const std::vector<Step> steps = {
      {"new matching record",
       [&] { return store->set("new", Vector{{1.5f, 0.0f}}, Json{{"g", std::uint64_t{0}}}).has_value(); },
       [&] { add("new"); }},
      {"metadata changed to match",
       [&] { return store->set("r1", Vector{{1.0f, 0.0f}}, Json{{"g", std::uint64_t{0}}}).has_value(); },
       [&] { add("r1"); }},
      {"metadata changed to no longer match",
       [&] { return store->set("r5", Vector{{5.0f, 0.0f}}, Json{{"g", std::uint64_t{3}}}).has_value(); },
       [&] { drop("r5"); }},
      {"metadata emptied",
       [&] { return store->set("r10", Vector{{10.0f, 0.0f}}, Json::object()).has_value(); },
       [&] { drop("r10"); }},
      {"matching record deleted",
       [&] {
         const std::vector<std::string> doomed = {"r15"};
         return store->delete_batch(doomed).has_value();
       },
       [&] { drop("r15"); }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.write()) << step.what;
    step.expect();
    EXPECT_EQ(ids(), expected) << step.what;
  }
}

TEST(FilteredSearchDifferential, DeeplyNestedFiltersAreAnsweredWithoutBeingKept) {
  VectorStoreOptions options;
  options.dimensions = 2;
  auto store = std::move(*options.build());
  ASSERT_TRUE(store->set("a", Vector{{0.0f, 0.0f}}, Json{{"g", std::uint64_t{1}}}).has_value());
  ASSERT_TRUE(store->set("b", Vector{{1.0f, 0.0f}}, Json{{"g", std::uint64_t{2}}}).has_value());
  // An odd number of negations of g == 1 selects "b" alone.
  std::optional<F> chain = F::Eq{"g", Json(std::uint64_t{1})};
  for (int i = 0; i < 100001; ++i) chain = F::Not{std::move(*chain)};
  for (int round = 0; round < 2; ++round) {
    const auto results =
        store->search_with_options(Vector{{0.0f, 0.0f}}, 5, chain, std::nullopt, std::nullopt);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].id, "b");
  }
}

}  // namespace
}  // namespace quorvex::store
