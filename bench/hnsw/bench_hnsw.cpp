// Build and search speed of one HNSW graph, with recall@10 against brute
// force, side by side with hnswlib on the same data, parameters and threads.
//
// Data: 100,000 × 128 seeded clustered vectors plus 1,000 queries from the
// same distribution, generated once into "bench_hnsw_data.f32" in the working
// directory (raw little-endian f32 rows: the data rows, then the query rows;
// nothing else) and read back from that file by both sides.
//
// Measured: build time of single inserts, of the parallel build on 1 and 2
// threads and of the peer on 1 and 2 threads, with the process's peak RSS and
// the resident growth of each build; single-thread QPS and recall@10 for ef
// from 10 to 512. A summary at the end prints the QPS ratio at the first ef
// that reaches recall 0.95, the parallel-build time ratios at equal threads
// and the recall gap between the serial and the parallel build.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "bench/hnsw/peer_hnswlib.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/parallel_build.h"

#ifndef QUORVEX_HAVE_HNSWLIB
// Used when hnswlib is not compiled in. The null result makes the probe in `main` skip
// `build/hnswlib`, so `Fixture::peer` stays empty and each `search/hnswlib` run ends with "peer
// not built".
std::unique_ptr<quorvex::bench::PeerIndex> quorvex::bench::make_peer_index(std::size_t, std::size_t,
                                                                         std::size_t, std::size_t) {
  return nullptr;
}
#endif

namespace {

using quorvex::hnsw::HNSWIndex;
using quorvex::hnsw::HNSWParams;
using quorvex::hnsw::Metric;

// `N`, `Q` and `D` fix the size of the data file: (100,000 + 1,000) × 128 × 4 bytes = 51,712,000.
// `load_data` regenerates the file when its size differs from that.
constexpr std::size_t N = 100000;
constexpr std::size_t D = 128;
constexpr std::size_t Q = 1000;
constexpr std::size_t K = 10;
constexpr std::size_t M = 16;
constexpr std::size_t EF_CONSTRUCTION = 100;
constexpr const char* DATA_FILE = "bench_hnsw_data.f32";
// Keep this list ascending: `print_summary` takes the first ef that reaches the target recall as
// the smallest. It must also keep 100, the one ef at which the parallel-built graph is searched
// and the recall gap is printed.
const std::vector<std::size_t> EFS = {10, 16, 24, 32, 48, 64, 100, 128, 200, 256, 384, 512};

// State the benchmarks hand to each other: `load_data` fills the rows and the truth, the build
// benchmarks store their graphs and times, the search benchmarks read the graphs and store their
// figures, and `print_summary` reads the results.
struct Fixture {
  std::vector<float> rows;  // (N + Q) × D
  // For each query, the ids of its `K` nearest data rows by brute force, nearest first.
  std::vector<std::vector<std::uint32_t>> truth;
  std::optional<HNSWIndex> serial;
  // Each parallel build replaces the graph before it, so after the runs for 1 and 2 threads this
  // holds the 2-thread graph.
  std::optional<HNSWIndex> parallel;
  std::unique_ptr<quorvex::bench::PeerIndex> peer;
  std::map<std::string, double> build_seconds;
  // Keys are a prefix plus the ef, such as "quorvex 100", "quorvex-parallel 100" or "hnswlib 100".
  // `print_summary` rebuilds the same strings, so both places must change together.
  std::map<std::string, std::pair<double, double>> search;  // name → (qps, recall)

  std::span<const float> row(std::size_t i) const { return {rows.data() + i * D, D}; }
  // Queries follow the data rows in the same block: query 0 is row 100,000. A row id below `N` is
  // therefore also the id the graphs are expected to return.
  std::span<const float> query(std::size_t i) const { return row(N + i); }
};

// Constructed on first use and kept until the program exits, so the summary can still read it
// after the benchmark library has shut down.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void generate_data_file() {
  // One generator drives the centres, the cluster choice and the noise, so the order of the draws
  // is part of the data: reordering them changes every later value.
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.2f);
  std::vector<std::vector<float>> centres(100, std::vector<float>(D));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  // Both bounds are inclusive, hence size - 1: the picks run from 0 to 99.
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<float> rows((N + Q) * D);
  for (std::size_t i = 0; i < N + Q; ++i) {
    const auto& c = centres[pick(rng)];
    for (std::size_t j = 0; j < D; ++j) rows[i * D + j] = c[j] + spread(rng);
  }
  // The stream is closed when the function returns, which flushes it before `load_data` opens the
  // file for reading.
  std::ofstream out(DATA_FILE, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rows.data()),
            static_cast<std::streamsize>(rows.size() * sizeof(float)));
}

void load_data() {
  Fixture& f = fixture();
  const std::size_t bytes = (N + Q) * D * sizeof(float);
  std::ifstream probe(DATA_FILE, std::ios::binary | std::ios::ate);
  // Opened at the end, the stream's position is the file size. Only the size is compared, so after
  // a change to the seed or the distributions the old file must be deleted by hand to take effect.
  if (!probe || static_cast<std::size_t>(probe.tellg()) != bytes) {
    probe.close();
    generate_data_file();
  }
  std::ifstream in(DATA_FILE, std::ios::binary);
  f.rows.resize((N + Q) * D);
  in.read(reinterpret_cast<char*>(f.rows.data()), static_cast<std::streamsize>(bytes));
  f.truth.resize(Q);
  // `truth` is sized beforehand and each task writes only its own `truth[q]`, so the tasks need no
  // lock.
  tbb::parallel_for(std::size_t{0}, Q, [&](std::size_t q) {
    std::vector<std::pair<float, std::uint32_t>> all(N);
    for (std::uint32_t i = 0; i < N; ++i) {
      all[i] = {quorvex::distance::l2_distance_squared(f.query(q), f.row(i)), i};
    }
    // Pairs compare by distance first and id second, so equal distances are settled in favour of
    // the lower id. Only the first `K` places get sorted.
    std::partial_sort(all.begin(), all.begin() + K, all.end());
    for (std::size_t i = 0; i < K; ++i) f.truth[q].push_back(all[i].second);
  });
}

// CPU seconds of the whole process (all threads) and of the calling thread.
// Searches are timed by thread CPU time, so a busy machine does not skew the
// single-thread QPS; builds report wall time and process CPU time.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports `ru_maxrss` in KiB. It is a high-water mark for the process that never falls, so
  // a later build's figure also covers the builds before it.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double current_rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  // The second field of statm is the resident page count, converted here at 4096 bytes a page:
  // 25,600 pages give 100 MB. If the file cannot be read the result is 0.
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

HNSWParams params() {
  HNSWParams p;
  p.m = M;
  p.ef_construction = EF_CONSTRUCTION;
  return p;
}

// Times one call of `build` and files the wall time under `name` for the summary. Builds are
// registered with a single iteration, so the loop body runs once per benchmark run.
template <class BuildFn>
void run_build(benchmark::State& state, const std::string& name, BuildFn&& build) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const double rss_before = current_rss_mb();
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    build();
    // Taken before the memory and CPU readings below, so that their cost stays out of the stored
    // build time.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.build_seconds[name] = seconds;
    state.counters["cpu_s"] = process_cpu_seconds() - cpu_before;
    state.counters["rss_growth_MB"] = current_rss_mb() - rss_before;
    state.counters["peak_rss_MB"] = peak_rss_mb();
  }
}

void BM_BuildSingleInserts(benchmark::State& state) {
  Fixture& f = fixture();
  run_build(state, "quorvex single inserts", [&] {
    auto index = HNSWIndex::create(D, params(), Metric::L2);
    for (std::size_t i = 0; i < N; ++i) {
      if (!quorvex::hnsw::insert(*index, f.row(i))) state.SkipWithError("insert failed");
    }
    f.serial.emplace(std::move(*index));
  });
}

void BM_BuildParallel(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<std::size_t>(state.range(0));
  // The cap on TBB's threads holds only while this object lives, so it must stay in scope until
  // `run_build` returns.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  run_build(state, "quorvex parallel " + std::to_string(threads), [&] {
    std::vector<std::span<const float>> refs;
    // The spans point into `f.rows`; no floats are copied here. Collecting them counts towards the
    // build time.
    for (std::size_t i = 0; i < N; ++i) refs.push_back(f.row(i));
    auto index = quorvex::hnsw::build_parallel_from_refs(D, params(), Metric::L2, false, refs);
    if (!index) {
      state.SkipWithError("build failed");
      return;
    }
    f.parallel.emplace(std::move(*index));
  });
}

void BM_BuildPeer(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<std::size_t>(state.range(0));
  run_build(state, "hnswlib " + std::to_string(threads), [&] {
    // Not null here, because `main` registers this benchmark only after a probe call has returned
    // an index.
    auto peer = quorvex::bench::make_peer_index(D, N, M, EF_CONSTRUCTION);
    peer->build(std::span<const float>(f.rows.data(), N * D), threads);
    // Searches run on the single-thread graph of each side.
    if (threads == 1) f.peer = std::move(peer);
  });
}

// Share of the true neighbours that were returned, over all queries: 9,500 of the 10,000 ids give
// 0.95. A query with no hits adds nothing, and a repeated id counts once.
double recall_of(const std::vector<std::vector<std::uint32_t>>& got) {
  const Fixture& f = fixture();
  std::size_t found = 0;
  for (std::size_t q = 0; q < Q; ++q) {
    for (const std::uint32_t t : f.truth[q]) {
      found += std::count(got[q].begin(), got[q].end(), t) > 0 ? 1 : 0;
    }
  }
  return static_cast<double>(found) / static_cast<double>(Q * K);
}

// One iteration answers all `Q` queries, so 5 rounds in 0.25 s of thread CPU time give 20,000 QPS.
// `got` is overwritten each round and recall is computed from the last one, after the clock has
// been read. The library may call this several times while it settles the iteration count; the
// last call's figures stay in the map.
template <class SearchFn>
void run_search(benchmark::State& state, const std::string& name, SearchFn&& search_one) {
  std::vector<std::vector<std::uint32_t>> got(Q);
  std::size_t rounds = 0;
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t q = 0; q < Q; ++q) search_one(q, got[q]);
    ++rounds;
  }
  const double seconds = thread_cpu_seconds() - start;
  const double qps = static_cast<double>(rounds * Q) / seconds;
  const double recall = recall_of(got);
  state.counters["QPS"] = qps;
  state.counters["recall@10"] = recall;
  fixture().search[name] = {qps, recall};
}

void BM_SearchOwn(benchmark::State& state, bool parallel_graph) {
  Fixture& f = fixture();
  const std::optional<HNSWIndex>& index = parallel_graph ? f.parallel : f.serial;
  // Happens when a benchmark filter leaves out the build this search depends on.
  if (!index.has_value()) {
    state.SkipWithError("graph not built");
    return;
  }
  const auto ef = static_cast<std::size_t>(state.range(0));
  run_search(state, std::string(parallel_graph ? "quorvex-parallel " : "quorvex ") + std::to_string(ef),
             [&](std::size_t q, std::vector<std::uint32_t>& out) {
               // Clearing keeps the capacity, so later rounds can refill the vector without
               // allocating inside the timed loop.
               out.clear();
               const auto hits = quorvex::hnsw::search(*index, f.query(q), K, ef);
               if (hits) {
                 for (const auto& h : *hits) out.push_back(h.id);
               }
             });
}

void BM_SearchPeer(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.peer) {
    state.SkipWithError("peer not built");
    return;
  }
  const auto ef = static_cast<std::size_t>(state.range(0));
  // The peer's `search` takes no ef, so it is set on the index before the timing starts.
  f.peer->set_ef(ef);
  run_search(state, "hnswlib " + std::to_string(ef),
             [&](std::size_t q, std::vector<std::uint32_t>& out) {
               f.peer->search(f.query(q), K, out);
             });
}

void print_summary() {
  const Fixture& f = fixture();
  std::printf("\nquorvex flags: %s\nhnswlib flags: %s\n", QUORVEX_BENCH_OWN_FLAGS,
              QUORVEX_BENCH_PEER_FLAGS);
  // Finds the smallest measured ef with recall of at least 0.95 and its QPS, without
  // interpolating: with 0.94 at ef 48 and 0.96 at ef 64 it returns 64. Efs that were not run are
  // passed over.
  auto first_reaching = [&](const std::string& prefix) -> std::optional<std::pair<std::size_t, double>> {
    for (const std::size_t ef : EFS) {
      const auto it = f.search.find(prefix + std::to_string(ef));
      if (it != f.search.end() && it->second.second >= 0.95) return std::pair{ef, it->second.first};
    }
    return std::nullopt;
  };
  const auto own = first_reaching("quorvex ");
  const auto peer = first_reaching("hnswlib ");
  if (own && peer) {
    std::printf("QPS at recall@10 0.95: quorvex %.0f (ef %zu), hnswlib %.0f (ef %zu), ratio %.2f\n",
                own->second, own->first, peer->second, peer->first, own->second / peer->second);
  } else {
    std::printf("QPS at recall@10 0.95: not reached by %s\n", own ? "hnswlib" : "quorvex");
  }
  for (const char* threads : {"1", "2"}) {
    const auto a = f.build_seconds.find(std::string("quorvex parallel ") + threads);
    const auto b = f.build_seconds.find(std::string("hnswlib ") + threads);
    if (a != f.build_seconds.end() && b != f.build_seconds.end()) {
      // Above 1 means quorvex built faster: 30 s against 20 s gives 1.50.
      std::printf("build on %s thread(s): quorvex %.1f s, hnswlib %.1f s, ratio (hnswlib/quorvex) %.2f\n",
                  threads, a->second, b->second, b->second / a->second);
    }
  }
  const auto serial = f.search.find("quorvex 100");
  const auto parallel = f.search.find("quorvex-parallel 100");
  if (serial != f.search.end() && parallel != f.search.end()) {
    // The gap is positive when the single-insert graph has the better recall: 0.9700 against
    // 0.9650 is 0.50 points.
    std::printf("recall@10 at ef 100: single inserts %.4f, parallel build %.4f, gap %.2f points\n",
                serial->second.second, parallel->second.second,
                100.0 * (serial->second.second - parallel->second.second));
  }
}

}  // namespace

// The data must be loaded before any benchmark runs, and the builds are registered ahead of the
// searches because the searches use the graphs they leave in the fixture.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  load_data();
  benchmark::RegisterBenchmark("build/quorvex/single_inserts", BM_BuildSingleInserts)
      ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("build/quorvex/parallel", BM_BuildParallel)
      ->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  // Probes for hnswlib with a one-element index that is dropped at once.
  if (quorvex::bench::make_peer_index(D, 1, M, EF_CONSTRUCTION)) {
    benchmark::RegisterBenchmark("build/hnswlib", BM_BuildPeer)
        ->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  }
  for (const std::size_t ef : EFS) {
    const auto arg = static_cast<std::int64_t>(ef);
    benchmark::RegisterBenchmark("search/quorvex", BM_SearchOwn, false)->Arg(arg)->Unit(benchmark::kMillisecond);
    if (ef == 100) {
      benchmark::RegisterBenchmark("search/quorvex_parallel_graph", BM_SearchOwn, true)->Arg(arg)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("search/hnswlib", BM_SearchPeer)->Arg(arg)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
