// Costs of the store's maintenance operations against building from scratch.
//
// Flush with compaction: an on-disk store of N × 128 seeded clustered vectors
// (one batch, flushed), 30% of them deleted; the flush that compacts (index
// rebuilt over the survivors, segment set saved, storage file rewritten) is
// timed against a fresh parallel build of the survivors' index alone.
//
// Optimize: a segment manager with merges disabled holding 8 frozen batch
// segments of S vectors; `optimize` (one merged, cache-ordered segment) is
// timed against a fresh parallel build of all 8 × S vectors, and recall@10 of
// both (ef 100, 200 queries) is measured against an exact scan.
//
// Usage: store_maintenance_bench [N] [S]   (defaults 200000 and 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "src/distance/ops.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/vector_store.h"

namespace {

using namespace quorvex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t D = 128;
constexpr std::size_t K = 10;
constexpr std::size_t EF = 100;
// The queries are taken from the end of the generated rows, so this count is added to the data
// set's size and later cut off again.
constexpr std::size_t QUERIES = 200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gaussian clusters around 100 seeded centres, row-major.
std::vector<std::vector<float>> clustered(std::size_t n, std::uint32_t seed) {
  // One generator feeds the centres, the choice of cluster and the noise in turn, so a given seed
  // and n repeat the same rows. Changing the order of the draws changes the data.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<std::vector<float>> centres(100, std::vector<float>(D));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::vector<std::vector<float>> rows(n, std::vector<float>(D));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t d = 0; d < D; ++d) rows[i][d] = c[d] + noise(rng);
  }
  return rows;
}

// The spans point into the rows' own buffers and copy nothing, so the rows must outlive the result
// and must not be resized while it is in use.
std::vector<std::span<const float>> refs_of(const std::vector<std::vector<float>>& rows) {
  return {rows.begin(), rows.end()};
}

// Slot i stands for row i, which lets a slot found by a search be compared directly with a row
// index from the exact scan.
std::vector<std::uint32_t> iota_slots(std::size_t n) {
  std::vector<std::uint32_t> slots(n);
  std::iota(slots.begin(), slots.end(), 0u);
  return slots;
}

// Unwraps a result or ends the process with status 1. `std::exit` does not unwind the callers'
// locals, so a failure in the flush benchmark leaves its temporary directory behind.
template <class T>
T must(Result<T, StoreError> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Same contract as `must`, for errors that give their text through `to_string()` instead of
// `message()`.
template <class T, class E>
T must_hnsw(Result<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void flush_with_compaction(std::size_t n) {
  const auto rows = clustered(n, 7);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("quorvex_maint_{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The store lives in this inner block so that it is destroyed before its directory is removed
    // below.
    store::VectorStoreOptions options;
    options.dimensions = D;
    auto db = must(store::VectorStore::open_with_options(dir / "db", options), "open");
    std::vector<store::BatchItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each row is copied into its item, because `rows` is read again below to collect the
      // survivors.
      items.push_back({fmt::format("r{}", i), store::Vector{rows[i]}, Json{{"i", i}}});
    }
    auto start = Clock::now();
    (void)must(db->set_batch(items), "set_batch");
    // `must` moves a value out of the result, so the flush is mapped to a dummy int to give it
    // one.
    must(db->flush().transform([] { return 0; }), "first flush");
    std::printf("setup: batch of %zu and first flush %.2f s\n", n, seconds_since(start));

    std::vector<std::string> doomed;
    std::vector<std::vector<float>> survivors;
    for (std::size_t i = 0; i < n; ++i) {
      // The first three of every ten ids go: 0, 1, 2, then 10, 11, 12. With n = 200000 that
      // deletes 60000 and keeps 140000.
      if (i % 10 < 3) {
        doomed.push_back(fmt::format("r{}", i));
      } else {
        survivors.push_back(rows[i]);
      }
    }
    (void)must(db->delete_batch(doomed), "delete_batch");

    // The clock restarts after the deletes, so only the flush itself is measured.
    start = Clock::now();
    must(db->flush().transform([] { return 0; }), "flush with compaction");
    const double flush_s = seconds_since(start);
    // Slots equal survivors only once the deleted ones are gone. Without this check a flush that
    // skipped compaction would be reported as a very good ratio.
    if (db->records().slot_count() != survivors.size()) {
      std::fprintf(stderr, "flush did not compact\n");
      std::exit(1);
    }

    start = Clock::now();
    // Building the refs and slots counts towards the fresh build's time here; `optimize_segments`
    // prepares them before its clock starts.
    const auto refs = refs_of(survivors);
    const auto slots = iota_slots(survivors.size());
    // The store's own segment configuration is used, so both sides build with the same parameters.
    auto fresh = must_hnsw(hnsw::SegmentManager::build_parallel_with_slots_from_refs(
                               db->segment_config(D), refs, slots),
                           "fresh build");
    const double build_s = seconds_since(start);
    std::printf("flush with compaction (%zu of %zu survive): %.2f s\n", survivors.size(), n,
                flush_s);
    std::printf("fresh parallel build of the survivors:      %.2f s\n", build_s);
    std::printf("ratio flush/build: %.2f (target <= 1.3)\n", flush_s / build_s);
  }
  std::filesystem::remove_all(dir);
}

// Counts how many returned slots are among the true K, ignoring their order. With 200 queries the
// divisor is 2000, so 1900 hits give 0.95.
double recall_at_k(const hnsw::PublishedSegmentView& view,
                   const std::vector<std::vector<float>>& queries,
                   const std::vector<std::vector<std::uint32_t>>& truth) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    auto found = view.search(queries[q], K, EF);
    // A failed search adds no hits but stays in the divisor, so it lowers the recall.
    if (!found) continue;
    for (const auto& r : *found) {
      if (std::find(truth[q].begin(), truth[q].end(), r.slot) != truth[q].end()) ++hits;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(queries.size() * K);
}

void optimize_segments(std::size_t segment) {
  constexpr std::size_t SEGMENTS = 8;
  const std::size_t n = SEGMENTS * segment;
  // Data and queries come from one call so that they share the same centres; a second call with
  // another seed would place the queries around different clusters.
  auto all = clustered(n + QUERIES, 11);
  std::vector<std::vector<float>> queries(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  all.resize(n);

  std::vector<std::vector<std::uint32_t>> truth(QUERIES);
  for (std::size_t q = 0; q < QUERIES; ++q) {
    std::vector<std::pair<float, std::uint32_t>> scored(n);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t d = 0; d < D; ++d) {
        const float diff = queries[q][d] - all[i][d];
        // The square root is left out because it does not change the ranking.
        sum += diff * diff;
      }
      scored[i] = {sum, static_cast<std::uint32_t>(i)};
    }
    // Pairs compare by distance first and then by row index, so ties go to the lower row.
    std::partial_sort(scored.begin(), scored.begin() + K, scored.end());
    for (std::size_t k = 0; k < K; ++k) truth[q].push_back(scored[k].second);
  }

  // This empty default store serves only to supply a segment configuration for D dimensions.
  auto base = store::VectorStoreOptions{}.build();
  const hnsw::SegmentConfig config = (*base)->segment_config(D);
  hnsw::MergePolicy policy;
  policy.enabled = false;
  auto manager = must_hnsw(hnsw::SegmentManager::with_merge_policy(config, policy), "manager");
  const auto refs = refs_of(all);
  const auto slots = iota_slots(n);
  for (std::size_t s = 0; s < SEGMENTS; ++s) {
    // Batch s covers rows s × S up to (s + 1) × S; with S = 10000, batch 3 holds 30000 to 39999.
    // The slots stay global, as the recall check needs.
    const std::span<const std::span<const float>> part(refs.data() + s * segment, segment);
    const std::span<const std::uint32_t> part_slots(slots.data() + s * segment, segment);
    must_hnsw(manager.insert_batch_parallel_from_refs(part, part_slots).transform([] { return 0; }),
              "batch segment");
  }
  // Must run before `optimize`, which replaces the eight segments; the view is fetched again
  // afterwards to measure the merged one.
  const double segmented_recall = recall_at_k(*manager.read_view(), queries, truth);

  auto start = Clock::now();
  const auto stats = must_hnsw(manager.optimize(), "optimize");
  const double optimize_s = seconds_since(start);
  const double merged_recall = recall_at_k(*manager.read_view(), queries, truth);

  start = Clock::now();
  auto fresh =
      must_hnsw(hnsw::SegmentManager::build_parallel_with_slots_from_refs(config, refs, slots),
                "fresh build");
  const double build_s = seconds_since(start);
  const double fresh_recall = recall_at_k(*fresh.read_view(), queries, truth);

  std::printf("optimize of %zu segments of %zu (%zu reordered): %.2f s\n", SEGMENTS, segment,
              stats.vectors_reordered, optimize_s);
  std::printf("fresh parallel build of %zu:                 %.2f s\n", n, build_s);
  std::printf("ratio optimize/build: %.2f (target <= 1.2)\n", optimize_s / build_s);
  // The recall difference is scaled to percentage points: 0.9800 merged against 0.9750 fresh
  // prints +0.50.
  std::printf("recall@10: 8 segments %.4f, merged %.4f, fresh %.4f (merged - fresh %+.2f points)\n",
              segmented_recall, merged_recall, fresh_recall, 100.0 * (merged_recall - fresh_recall));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional, so S can be set only when N is given too.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t segment = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  flush_with_compaction(n);
  optimize_segments(segment);
  return 0;
}
