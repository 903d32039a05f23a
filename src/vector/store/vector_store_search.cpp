// The dense search entry points of `VectorStore`: query validation, the
// unfiltered path with oversampling for exact rescoring, the filtered path
// under the metadata lock, the distance limit, and batch search on the
// oneTBB pool. The steps over the graph are dense_search.h's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "src/common/invariant.h"
#include "src/common/saturating_cast.h"
#include "src/common/task_fence.h"
#include "src/vector/store/batch_spread.h"
#include "src/vector/store/dense_search.h"
#include "src/vector/store/live_places.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

template <class Hit>
std::vector<Hit> apply_max_distance(std::vector<Hit> results, std::optional<float> max_distance) {
  if (!max_distance.has_value()) return results;
  const float limit = *max_distance;
  // A NaN distance fails the comparison and is dropped; a NaN limit keeps
  // nothing.
  std::erase_if(results, [&](const Hit& r) { return !(r.distance <= limit); });
  return results;
}

template <class Hit>
std::vector<Hit> hits_of_slots(const RecordStore& records, const Candidates& candidates) {
  if constexpr (std::is_same_v<Hit, SearchHit>) {
    return slots_to_search_hits(records, candidates);
  } else {
    return slots_to_search_results(records, candidates);
  }
}

template <class Hit>
std::vector<Hit> as_hits(std::vector<SearchResult> results) {
  if constexpr (std::is_same_v<Hit, SearchHit>) {
    std::vector<SearchHit> hits;
    hits.reserve(results.size());
    for (SearchResult& r : results) {
      hits.push_back(SearchHit{std::move(r.id), r.distance, std::move(r.metadata)});
    }
    return hits;
  } else {
    return results;
  }
}

std::size_t query_count(std::span<const Vector> queries) { return queries.size(); }
std::size_t query_count(const QueryRows& queries) { return queries.count; }

// Query i of a batch: the caller's own vector, or row i copied into `scratch`.
const Vector& query_at(std::span<const Vector> queries, std::size_t i, Vector& /*scratch*/) {
  return queries[i];
}
const Vector& query_at(const QueryRows& queries, std::size_t i, Vector& scratch) {
  const std::span<const float> row = queries.row(i);
  scratch.data.assign(row.begin(), row.end());
  return scratch;
}

// Query i of a batch, borrowed.
std::span<const float> query_span(std::span<const Vector> queries, std::size_t i) { return queries[i].data; }
std::span<const float> query_span(const QueryRows& queries, std::size_t i) { return queries.row(i); }

// Batches of at most this many queries per thread of the pool are searched
// on the calling thread.
constexpr std::size_t SERIAL_QUERIES_PER_THREAD = 4;

// Batches from this size on are searched in locality order; below it the
// ordering pass would cost more than the cache saves.
constexpr std::size_t LOCALITY_BATCH = 64;

// The order in which to search a batch, and each query's descent through
// the upper levels of the view's largest graph, made once for both. Queries
// that land on the same node of the graph's upper levels are searched one
// after another, so that each thread meets the same neighbourhood of the
// graph query after query while it is still in its cache (a third less CPU
// per query on clustered data, where a batch in arrival order jumps across
// the graph from query to query), and each query's search of that graph
// goes on from where its descent ended instead of descending again. Both
// empty for arrival order and full searches. Each query's search is
// independent of the others and continues the same descent, so neither the
// order nor the descents change a result.
using BatchDescents = std::vector<std::optional<hnsw::SegmentDescent>>;

struct BatchPlan {
  std::vector<std::size_t> order;
  BatchDescents descents;
};

const hnsw::SegmentDescent* descent_of(const BatchDescents& descents, std::size_t i) {
  return descents.empty() || !descents[i] ? nullptr : &*descents[i];
}

template <class Queries>
BatchPlan plan_batch(const hnsw::ViewPtr& view, const Queries& queries) {
  const std::size_t count = query_count(queries);
  if (!view || count < LOCALITY_BATCH) return {};
  BatchPlan plan;
  plan.descents.resize(count);
  std::vector<std::uint64_t> keys(count);
  // Pool threads woken for this pass move off processors that its other
  // threads already run on. The search's pass has a spread of its own: the
  // threads sleep between the two, and each wake-up places them anew.
  BatchSpread spread(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      (void)spread.join();
                      Vector scratch;
                      for (std::size_t i = range.begin(); i < range.end(); ++i) {
                        plan.descents[i] = view->batch_descent(query_at(queries, i, scratch).data, count);
                        // Queries without a descent (refused ones) keep their order at the end.
                        // Within a node's run, queries that reach level 0 at the same node
                        // come together.
                        const std::optional<hnsw::SegmentDescent>& reached = plan.descents[i];
                        keys[i] = reached ? (std::uint64_t{reached->reached.marked} << 32) |
                                                reached->reached.start.node
                                          : UINT64_MAX;
                      }
                    });
  plan.order.resize(count);
  for (std::size_t i = 0; i < count; ++i) plan.order[i] = i;
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return plan;
}

// Calls `searched` once per run of consecutive query numbers among
// order[begin, end).
void hand_over(std::span<const std::size_t> order, std::size_t begin, std::size_t end,
               const std::function<void(std::size_t, std::size_t)>& searched) {
  std::size_t first = order[begin];
  std::size_t last = first;
  for (std::size_t pos = begin + 1; pos < end; ++pos) {
    if (order[pos] == last + 1) {
      last = order[pos];
      continue;
    }
    searched(first, last + 1);
    first = last = order[pos];
  }
  searched(first, last + 1);
}

}  // namespace

DenseSearch VectorStore::dense_search() const {
  return DenseSearch(records_, settings_, metadata_index_, filter_matches_, sparse_);
}

StoreResult<std::vector<SearchResult>> VectorStore::search_with_options(
    const Vector& query, std::size_t k, const std::optional<MetadataFilter>& filter,
    std::optional<std::size_t> ef, std::optional<float> max_distance,
    hnsw::FrozenFanOut fan_out) const {
  return search_as<SearchResult>(query, k, filter, ef, max_distance, fan_out);
}

template <class Hit>
StoreResult<std::vector<Hit>> VectorStore::search_as(const Vector& query, std::size_t k,
                                                     const std::optional<MetadataFilter>& filter,
                                                     std::optional<std::size_t> ef,
                                                     std::optional<float> max_distance,
                                                     hnsw::FrozenFanOut fan_out,
                                                     const hnsw::SegmentDescent* descent) const {
  if (filter.has_value()) {
    ASSIGN_OR_RETURN(auto results, knn_search_with_filter_ef(query, k, *filter, ef));
    return apply_max_distance(as_hits<Hit>(std::move(results)), max_distance);
  }
  const ViewPtr view = published_view();
  const std::size_t clamped_k = dense_search().clamp_k(k, view);
  return unfiltered_search_in<Hit>(view, query.data, k, clamped_k, ef, max_distance, fan_out, descent);
}

template <class Hit>
StoreResult<std::vector<Hit>> VectorStore::unfiltered_search_in(const ViewPtr& view, std::span<const float> query,
                                                                std::size_t k, std::size_t clamped_k,
                                                                std::optional<std::size_t> ef,
                                                                std::optional<float> max_distance,
                                                                hnsw::FrozenFanOut fan_out,
                                                                const hnsw::SegmentDescent* descent) const {
  const std::size_t effective_ef = compute_effective_ef(ef, settings_.ef_search.load(), k);
  ASSIGN_OR_RETURN(const Candidates candidates,
                   knn_search_in(view, query, clamped_k, effective_ef, fan_out, descent));
  std::vector<Hit> results = hits_of_slots<Hit>(records_, candidates);
  if (places_lost(records_, results.size(), clamped_k)) {
    ASSIGN_OR_RETURN(const Candidates refilled,
                     refill_dropped_places(view, query, clamped_k, effective_ef, fan_out, descent));
    results = hits_of_slots<Hit>(records_, refilled);
  }
  if (results.empty() && records_.len() > 0) {
    // Every hit named a record deleted or replaced since it was indexed.
    results = hits_of_slots<Hit>(records_, brute_force_search(records_, query, k, settings_.metric));
  }
  return apply_max_distance(std::move(results), max_distance);
}

StoreResult<Candidates> VectorStore::refill_dropped_places(const ViewPtr& view, std::span<const float> query,
                                                           std::size_t clamped_k, std::size_t ef,
                                                           hnsw::FrozenFanOut fan_out,
                                                           const hnsw::SegmentDescent* descent) const {
  return refill_live_places(
      records_, clamped_k, dense_search().clamp_k(SIZE_MAX, view),
      [&](std::size_t fetch, bool& exhausted) {
        return knn_search_in(view, query, fetch, std::max(ef, fetch), fan_out, descent, &exhausted);
      },
      [&] { return dense_search().exact_scan(query, clamped_k); });
}

StoreResult<Candidates> VectorStore::knn_search_ef(const Vector& query, std::size_t k,
                                                   std::size_t ef,
                                                   hnsw::FrozenFanOut fan_out,
                                                   const hnsw::SegmentDescent* descent) const {
  const ViewPtr view = published_view();
  const std::size_t clamped_k = dense_search().clamp_k(k, view);
  ASSIGN_OR_RETURN(Candidates found, knn_search_in(view, query.data, clamped_k, ef, fan_out, descent));
  if (places_lost(records_, count_live(records_, found), clamped_k)) {
    return refill_dropped_places(view, query.data, clamped_k, ef, fan_out, descent);
  }
  return found;
}

StoreResult<Candidates> VectorStore::knn_search_in(const ViewPtr& view, std::span<const float> query,
                                                   std::size_t clamped_k, std::size_t ef,
                                                   hnsw::FrozenFanOut fan_out,
                                                   const hnsw::SegmentDescent* descent, bool* exhausted) const {
  // The clamp keeps k = 0 as it is, so its refusal is the same.
  const std::size_t k = clamped_k;
  TRY(validate_search_query(settings_.metric, query, records_.dimensions(), k));
  const DenseSearch search = dense_search();
  const bool rescoring = settings_.rescore.load() && settings_.quantization.load();
  std::size_t fetch = k;
  if (rescoring) {
    const float product = std::ceil(static_cast<float>(k) * oversample());
    fetch = std::max(k, saturating_cast<std::size_t>(product));
  }
  ASSIGN_OR_RETURN(Candidates candidates,
                   search.knn_search_core(view, query, fetch, std::max(ef, fetch), fan_out, descent));
  if (exhausted != nullptr) *exhausted = candidates.size() < fetch;
  if (!rescoring) return candidates;
  return search.rescore_results(candidates, query, k);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_filter_ef(
    const Vector& query, std::size_t k, const MetadataFilter& filter,
    std::optional<std::size_t> ef) const {
  TRY(validate_search_query(settings_.metric, query.data, records_.dimensions(), k));
  const ViewPtr view = published_view();
  const DenseSearch search = dense_search();
  k = search.clamp_k(k, view);
  const std::size_t effective_ef = compute_effective_ef(ef, settings_.ef_search.load(), k);
  std::shared_lock metadata_lock(metadata_mutex_);
  return search.knn_search_filtered_core(view, query.data, k, effective_ef, filter);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search(const Vector& query, std::size_t k) const {
  return knn_search_with_ef(query, k, std::nullopt);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_ef(const Vector& query, std::size_t k,
                                                                       std::optional<std::size_t> ef) const {
  return search_with_options(query, k, std::nullopt, ef, std::nullopt);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_filter(const Vector& query, std::size_t k,
                                                                           const MetadataFilter& filter) const {
  return knn_search_with_filter_ef(query, k, filter, std::nullopt);
}

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
    const std::optional<MetadataFilter>& filter, std::optional<float> max_distance) const {
  std::vector<StoreResult<std::vector<SearchResult>>> outcomes(
      queries.size(), StoreResult<std::vector<SearchResult>>(std::vector<SearchResult>{}));
  search_batch_into(queries, k, ef, filter, max_distance, outcomes, nullptr);
  return outcomes;
}

void VectorStore::search_batch_into(std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
                                    const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                                    std::span<StoreResult<std::vector<SearchResult>>> outcomes,
                                    const std::function<void(std::size_t, std::size_t)>& searched) const {
  search_batch_as<SearchResult>(queries, k, ef, filter, max_distance, outcomes, searched);
}

void VectorStore::search_batch_hits_into(std::span<const Vector> queries, std::size_t k,
                                         std::optional<std::size_t> ef, const std::optional<MetadataFilter>& filter,
                                         std::optional<float> max_distance,
                                         std::span<StoreResult<std::vector<SearchHit>>> outcomes,
                                         const std::function<void(std::size_t, std::size_t)>& searched) const {
  search_batch_as<SearchHit>(queries, k, ef, filter, max_distance, outcomes, searched);
}

void VectorStore::search_batch_hits_into(const QueryRows& queries, std::size_t k, std::optional<std::size_t> ef,
                                         const std::optional<MetadataFilter>& filter,
                                         std::optional<float> max_distance,
                                         std::span<StoreResult<std::vector<SearchHit>>> outcomes,
                                         const std::function<void(std::size_t, std::size_t)>& searched) const {
  search_batch_as<SearchHit>(queries, k, ef, filter, max_distance, outcomes, searched);
}

template <class Hit, class Queries>
void VectorStore::search_batch_as(const Queries& queries, std::size_t k, std::optional<std::size_t> ef,
                                  const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                                  std::span<StoreResult<std::vector<Hit>>> outcomes,
                                  const std::function<void(std::size_t, std::size_t)>& searched) const {
  const std::size_t count = query_count(queries);
  if (outcomes.size() != count) {
    throw InvariantViolation("search_batch_into: one outcome per query");
  }
  // Small chunks let a consumer start on the first outcomes early and keep
  // the pool's threads evenly loaded to the end; a query costs tens of
  // microseconds, so a chunk's scheduling cost stays small beside it.
  constexpr std::size_t CHUNK = 4;
  // The caller holds the database lock: the pool region is isolated.
  tbb::this_task_arena::isolate([&] {
    // Held to the end of the batch: the descents point into its graphs.
    const ViewPtr view = published_view();
    // A filtered search is left in arrival order: whether a filter has been
    // searched before steers its plan.
    const BatchPlan plan = filter.has_value() ? BatchPlan{} : plan_batch(view, queries);
    // Named apart: the pool's lambda may not hold a member of this file's own types.
    const std::vector<std::size_t>& order = plan.order;
    const BatchDescents& descents = plan.descents;
    const std::size_t clamped_k = dense_search().clamp_k(k, view);
    const auto search_range = [&](std::size_t begin, std::size_t end) {
      Vector scratch;
      for (std::size_t pos = begin; pos < end; ++pos) {
        const std::size_t i = order.empty() ? pos : order[pos];
        // Unfiltered queries search the batch's view, clamped once, in place:
        // loading the published view and the counts of the clamp take shared
        // atomics and locks that every pool thread would otherwise contend for
        // once per query, and a row needs no copy.
        outcomes[i] = filter.has_value()
                          ? search_as<Hit>(query_at(queries, i, scratch), k, filter, ef, max_distance,
                                           hnsw::FrozenFanOut::Sequential)
                          : unfiltered_search_in<Hit>(view, query_span(queries, i), k, clamped_k, ef,
                                                      max_distance, hnsw::FrozenFanOut::Sequential,
                                                      descent_of(descents, i));
      }
      if (!searched) return;
      if (order.empty()) {
        searched(begin, end);
      } else {
        hand_over(order, begin, end, searched);
      }
    };
    // A batch of a few queries per pool thread is searched here: waking the
    // pool costs more than it shares, most of all on a busy machine, where
    // each woken thread waits for a processor (32 queries of about 12 us
    // took 3.5 ms through the pool at a load of 12 on 8 processors).
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    if (count <= SERIAL_QUERIES_PER_THREAD * threads) {
      for (std::size_t begin = 0; begin < count; begin += CHUNK) {
        search_range(begin, std::min(count, begin + CHUNK));
      }
      return;
    }
    // Pool threads woken for the batch move off processors that its other
    // threads already run on, as the first thing they do in it.
    BatchSpread spread(threads);
    TaskFence fence;
    fence.publish();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, CHUNK),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(fence);
                        (void)spread.join();
                        search_range(range.begin(), range.end());
                      },
                      tbb::simple_partitioner());
    fence.collect();
  });
}

}  // namespace quorvex::store
