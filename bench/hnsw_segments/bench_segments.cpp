// Filtered search and frozen-segment fan-out of the segment set.
//
// Data: 100,000 × 128 seeded clustered vectors and 200 queries from the same
// distribution, generated in memory.
//
// Filtered search: one graph over all vectors (a batch segment, as the store
// builds it), slot predicates of selectivity 0.5%, 1%, 5%, 10% and 50%
// (seeded random slot sets). For each, ACORN-1 (the graph's own choice below
// 40%), forced post-filtering, and an exact filtered scan are timed; recall@10
// is measured against the scan. The summary prints each method's latency
// against the unfiltered search, the selectivity below which the exact scan
// is faster than every graph method reaching recall 0.9 (the store planner's
// crossover), and the cost of ACORN-1's exhaustive fallback (an exact scan
// of all N nodes that measures only the matching ones, at 1% selectivity).
//
// Fan-out: the same vectors as 8 frozen segments, searched one after another
// and on the pool (restricted to 2 threads, and unrestricted); the hits must
// be identical. The summary prints the speed-ups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "src/common/float_order.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment_manager.h"

namespace {

using namespace quorvex::hnsw;

constexpr std::size_t N = 100000;
constexpr std::size_t D = 128;
constexpr std::size_t Q = 200;
constexpr std::size_t K = 10;
constexpr std::size_t EF = 100;
constexpr std::size_t SEGMENTS = 8;
const std::vector<double> SELECTIVITIES = {0.005, 0.01, 0.05, 0.1, 0.5};

struct Fixture {
  std::vector<float> rows;  // (N + Q) × D
  std::optional<SegmentManager> single;    // one frozen segment of all N
  std::optional<SegmentManager> segmented; // SEGMENTS frozen segments
  std::vector<std::vector<char>> members;  // per selectivity, per slot
  std::vector<std::vector<std::vector<std::uint32_t>>> truth;  // per selectivity, per query
  std::map<std::string, double> micros;    // per-query latency by label
  std::map<std::string, double> recall;

  std::span<const float> row(std::size_t i) const { return {rows.data() + i * D, D}; }
  std::span<const float> query(std::size_t i) const { return row(N + i); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void generate(Fixture& f) {
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.2f);
  constexpr std::size_t CLUSTERS = 64;
  std::vector<float> centres(CLUSTERS * D);
  for (float& c : centres) c = centre(rng);
  std::uniform_int_distribution<std::size_t> pick(0, CLUSTERS - 1);
  f.rows.resize((N + Q) * D);
  for (std::size_t i = 0; i < N + Q; ++i) {
    const float* c = centres.data() + pick(rng) * D;
    for (std::size_t d = 0; d < D; ++d) f.rows[i * D + d] = c[d] + spread(rng);
  }
}

std::vector<std::uint32_t> scan(const Fixture& f, std::span<const float> query,
                                const std::vector<char>& member) {
  std::vector<std::pair<float, std::uint32_t>> hits;
  for (std::uint32_t slot = 0; slot < N; ++slot) {
    if (!member[slot]) continue;
    hits.emplace_back(quorvex::distance::l2_distance_squared(query, f.row(slot)), slot);
  }
  const std::size_t take = std::min(K, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(take), hits.end(),
                    [](const auto& a, const auto& b) {
                      return quorvex::candidate_less(a.first, a.second, b.first, b.second);
                    });
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < take; ++i) out.push_back(hits[i].second);
  return out;
}

Fixture& ready() {
  Fixture& f = fixture();
  if (f.single.has_value()) return f;
  generate(f);
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t i = 0; i < N; ++i) {
    refs.push_back(f.row(i));
    slots.push_back(i);
  }
  const SegmentConfig config = SegmentConfig::create(D);
  f.single.emplace(SegmentManager::create(config).value());
  (void)f.single->insert_batch_parallel_from_refs(refs, slots);
  f.segmented.emplace(SegmentManager::create(config).value());
  const std::size_t per = N / SEGMENTS;
  for (std::size_t s = 0; s < SEGMENTS; ++s) {
    const std::span<const std::span<const float>> part(refs.data() + s * per, per);
    (void)f.segmented->insert_batch_parallel_from_refs(
        part, std::span<const std::uint32_t>(slots.data() + s * per, per));
  }
  std::mt19937_64 rng(7);
  for (const double s : SELECTIVITIES) {
    std::bernoulli_distribution pick(s);
    std::vector<char> member(N);
    for (char& m : member) m = pick(rng) ? 1 : 0;
    std::vector<std::vector<std::uint32_t>> truth;
    for (std::size_t q = 0; q < Q; ++q) truth.push_back(scan(f, f.query(q), member));
    f.members.push_back(std::move(member));
    f.truth.push_back(std::move(truth));
  }
  return f;
}

const HNSWIndex& graph(const Fixture& f) {
  return f.single->read_view()->frozen().front()->index();
}

double recall_of(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& truth) {
  std::size_t found = 0;
  for (const std::uint32_t t : truth) {
    found += std::find(got.begin(), got.end(), t) != got.end() ? 1 : 0;
  }
  return truth.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(truth.size());
}

// Post-filtering with the graph's own schedule, whatever the selectivity.
std::vector<std::uint32_t> forced_post_filter(const HNSWIndex& index, std::span<const float> query,
                                              const std::vector<char>& member) {
  const auto pred = [&](std::uint32_t slot) { return member[slot] != 0; };
  const float s = estimate_selectivity(index, NodePredicate(pred));
  PostFilterSchedule schedule(K, EF, s, index.len());
  std::vector<std::uint32_t> kept;
  while (true) {
    kept.clear();
    const std::vector<SearchResult> hits =
        search(index, query, schedule.fetch(), schedule.ef()).value();
    for (const SearchResult& hit : hits) {
      if (kept.size() < K && pred(hit.id)) kept.push_back(hit.id);
    }
    if (kept.size() >= K || !schedule.can_retry()) return kept;
    schedule.advance();
  }
}

enum class Method { Acorn, PostFilter, Scan };
const char* method_name(Method m) {
  return m == Method::Acorn ? "acorn" : m == Method::PostFilter ? "post_filter" : "scan";
}

void BM_Filtered(benchmark::State& state, Method method, std::size_t which) {
  Fixture& f = ready();
  const HNSWIndex& index = graph(f);
  const std::vector<char>& member = f.members[which];
  const auto pred = [&](std::uint32_t slot) { return member[slot] != 0; };
  double recall_sum = 0.0;
  std::size_t runs = 0;
  std::size_t q = 0;
  for (auto _ : state) {
    std::vector<std::uint32_t> got;
    const auto query = f.query(q);
    if (method == Method::Acorn) {
      const std::vector<SearchResult> hits =
          search_with_filter(index, query, K, EF, NodePredicate(pred)).value();
      for (const SearchResult& r : hits) got.push_back(r.id);
    } else if (method == Method::PostFilter) {
      got = forced_post_filter(index, query, member);
    } else {
      got = scan(f, query, member);
    }
    benchmark::DoNotOptimize(got.data());
    recall_sum += recall_of(got, f.truth[which][q]);
    ++runs;
    q = (q + 1) % Q;
  }
  const std::string label = fmt::format("{}@{}", method_name(method), SELECTIVITIES[which]);
  state.counters["recall@10"] = recall_sum / static_cast<double>(runs);
  state.SetLabel(label);
  f.recall[label] = recall_sum / static_cast<double>(runs);
}

void BM_Unfiltered(benchmark::State& state) {
  Fixture& f = ready();
  const HNSWIndex& index = graph(f);
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(search(index, f.query(q), K, EF).value().data());
    q = (q + 1) % Q;
  }
}

void BM_ExhaustiveFallback(benchmark::State& state) {
  Fixture& f = ready();
  const HNSWIndex& index = graph(f);
  const std::vector<char>& member = f.members[1];  // 1%
  const auto pred = [&](std::uint32_t slot) { return member[slot] != 0; };
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        exhaustive_filtered_scan(index, f.query(q), K, NodePredicate(pred)).value().data());
    q = (q + 1) % Q;
  }
}

void BM_FanOut(benchmark::State& state, FrozenFanOut mode, std::size_t threads) {
  Fixture& f = ready();
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  const FrozenList& frozen = f.segmented->read_view()->frozen();
  std::size_t q = 0;
  for (auto _ : state) {
    std::vector<SegmentSearchResult> hits;
    search_frozen_segments(frozen, f.query(q), K, EF, nullptr, mode, hits);
    merge_top_k_segment_results(hits, K);
    benchmark::DoNotOptimize(hits.data());
    q = (q + 1) % Q;
  }
}

// Records each run's mean per-iteration wall time under its name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      fixture().micros[run.benchmark_name()] =
          run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

bool fan_out_identical() {
  Fixture& f = ready();
  const FrozenList& frozen = f.segmented->read_view()->frozen();
  for (std::size_t q = 0; q < Q; ++q) {
    std::vector<SegmentSearchResult> a;
    std::vector<SegmentSearchResult> b;
    search_frozen_segments(frozen, f.query(q), K, EF, nullptr, FrozenFanOut::Sequential, a);
    search_frozen_segments(frozen, f.query(q), K, EF, nullptr, FrozenFanOut::Parallel, b);
    if (a != b) return false;
  }
  return true;
}

void summary() {
  Fixture& f = fixture();
  const auto t = [&](const std::string& prefix) {
    for (const auto& [name, micros] : f.micros) {
      if (name.rfind(prefix, 0) == 0) return micros;
    }
    return std::nan("");
  };
  const double unfiltered = t("BM_Unfiltered");
  std::printf("\nsummary (N=%zu, D=%zu, k=%zu, ef=%zu)\n", N, D, K, EF);
  std::printf("unfiltered search: %.1f us/query\n", unfiltered);
  std::printf("%-8s %12s %8s %14s %8s %12s %8s\n", "s", "acorn us", "recall", "post-filter us",
              "recall", "scan us", "acorn/unf");
  std::optional<double> crossover;
  double previous_s = 0.0;
  bool previous_scan_faster = false;
  for (std::size_t i = 0; i < SELECTIVITIES.size(); ++i) {
    const double s = SELECTIVITIES[i];
    const double acorn = t(fmt::format("BM_Filtered/acorn/{}", i));
    const double post = t(fmt::format("BM_Filtered/post_filter/{}", i));
    const double exact = t(fmt::format("BM_Filtered/scan/{}", i));
    std::printf("%-8.3f %12.1f %8.3f %14.1f %8.3f %12.1f %8.2fx\n", s, acorn,
                f.recall[fmt::format("acorn@{}", s)], post,
                f.recall[fmt::format("post_filter@{}", s)], exact, acorn / unfiltered);
    // Only a graph method that reaches recall 0.9 competes with the exact scan.
    const double acorn_recall = f.recall[fmt::format("acorn@{}", s)];
    const double post_recall = f.recall[fmt::format("post_filter@{}", s)];
    const double inf = std::numeric_limits<double>::infinity();
    const double best_graph =
        std::min(acorn_recall >= 0.9 ? acorn : inf, post_recall >= 0.9 ? post : inf);
    const bool scan_faster = exact < best_graph;
    if (i > 0 && previous_scan_faster && !scan_faster && !crossover.has_value()) {
      crossover = std::sqrt(previous_s * s);  // geometric midpoint of the bracketing points
    }
    if (i == 0 && !scan_faster) crossover = 0.0;
    previous_s = s;
    previous_scan_faster = scan_faster;
  }
  if (!crossover.has_value()) crossover = previous_scan_faster ? 1.0 : 0.0;
  std::printf("exact filtered scan faster than any graph method with recall >= 0.9 below "
              "s ~ %.4f (planner crossover)\n",
              *crossover);
  std::printf("exhaustive fallback (exact scan of all %zu nodes, %g matching): %.1f us\n", N,
              SELECTIVITIES[1], t("BM_ExhaustiveFallback"));
  const double seq = t("BM_FanOut/sequential");
  const double par2 = t("BM_FanOut/pool_2_threads");
  const double par = t("BM_FanOut/pool_all_threads");
  std::printf("fan-out over %zu frozen segments: sequential %.1f us, pool(2) %.1f us (%.2fx), "
              "pool(all) %.1f us (%.2fx), identical hits: %s\n",
              SEGMENTS, seq, par2, seq / par2, par, seq / par, fan_out_identical() ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::size_t i = 0; i < SELECTIVITIES.size(); ++i) {
    for (const Method m : {Method::Acorn, Method::PostFilter, Method::Scan}) {
      benchmark::RegisterBenchmark(
          fmt::format("BM_Filtered/{}/{}", method_name(m), i).c_str(),
          [m, i](benchmark::State& s) { BM_Filtered(s, m, i); })
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.5);
    }
  }
  benchmark::RegisterBenchmark("BM_Unfiltered", BM_Unfiltered)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ExhaustiveFallback", BM_ExhaustiveFallback)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_FanOut/sequential", [](benchmark::State& s) {
    BM_FanOut(s, FrozenFanOut::Sequential, 0);
  })->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_FanOut/pool_2_threads", [](benchmark::State& s) {
    BM_FanOut(s, FrozenFanOut::Parallel, 2);
  })->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_FanOut/pool_all_threads", [](benchmark::State& s) {
    BM_FanOut(s, FrozenFanOut::Parallel, 0);
  })->Unit(benchmark::kMicrosecond)->UseRealTime();
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary();
  benchmark::Shutdown();
  return 0;
}
