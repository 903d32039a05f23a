// Store-level costs against their floors, both sides in one run:
//   - set_batch of the data set (m 16, ef_construction 100, 2 pool threads);
//     its peer, another library's batch insert, is timed by run_peer.py on
//     the same data and parameters;
//   - single `set` p50 against the storage file's bare log append + fsync;
//   - `search_with_options` at k = 10 against a raw search of the view;
//   - the exact scan against a plain loop over a contiguous matrix with the
//     same kernel.
// Data: --data=<file> (u32 n, u32 d, then n·d little-endian f32), as written
// by run_peer.py; without it, 100000 × 128 standard normal values, seed 7.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "src/distance/ops.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/vector_store.h"

namespace {

using quorvex::Json;
using quorvex::store::BatchItem;
using quorvex::store::Vector;
using quorvex::store::VectorStore;
using quorvex::store::VectorStoreOptions;

struct DataSet {
  std::size_t n = 0;
  std::size_t d = 0;
  std::vector<float> values;  // row-major
  std::vector<std::vector<float>> queries;

  [[nodiscard]] std::span<const float> row(std::size_t i) const {
    return std::span<const float>(values).subspan(i * d, d);
  }
};

std::string DATA_PATH;

const DataSet& data() {
  static const DataSet set = [] {
    DataSet s;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    if (!DATA_PATH.empty()) {
      std::ifstream in(DATA_PATH, std::ios::binary);
      std::uint32_t header[2] = {0, 0};
      in.read(reinterpret_cast<char*>(header), sizeof(header));
      s.n = header[0];
      s.d = header[1];
      s.values.resize(s.n * s.d);
      in.read(reinterpret_cast<char*>(s.values.data()),
              static_cast<std::streamsize>(s.values.size() * sizeof(float)));
    } else {
      s.n = 100000;
      s.d = 128;
      s.values.resize(s.n * s.d);
      for (float& x : s.values) x = normal(rng);
    }
    for (int q = 0; q < 200; ++q) {
      std::vector<float> v(s.d);
      for (float& x : v) x = normal(rng);
      s.queries.push_back(std::move(v));
    }
    return s;
  }();
  return set;
}

std::vector<BatchItem> items() {
  const DataSet& s = data();
  std::vector<BatchItem> out;
  out.reserve(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    const auto row = s.row(i);
    out.push_back({fmt::format("v{}", i), Vector{std::vector<float>(row.begin(), row.end())},
                   Json::object()});
  }
  return out;
}

std::unique_ptr<VectorStore> built_store() {
  auto store = std::move(*VectorStoreOptions{}.build());
  const auto batch = items();
  if (!store->set_batch(batch).has_value()) std::abort();
  return store;
}

VectorStore& shared_store() {
  static const std::unique_ptr<VectorStore> store = built_store();
  return *store;
}

void BM_SetBatch(benchmark::State& state) {
  const auto batch = items();
  for (auto _ : state) {
    auto store = std::move(*VectorStoreOptions{}.build());
    const auto slots = store->set_batch(batch);
    benchmark::DoNotOptimize(slots);
  }
}
BENCHMARK(BM_SetBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// p50 of single writes of the store against the log append + fsync they
// contain, measured alternately in one run so both see the same disk.
void BM_SingleSetP50(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvex_bench_set_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const DataSet& s = data();
  std::vector<double> store_ns;
  std::vector<double> append_ns;
  {
    auto store = std::move(*VectorStore::open(dir / "store"));
    auto file = std::move(*quorvex::vask::VaskFile::create(dir / "bare", 0));
    const Json metadata = Json::object();
    std::size_t i = 0;
    for (auto _ : state) {
      const auto row = s.row(i % s.n);
      const Vector v{std::vector<float>(row.begin(), row.end())};
      const std::string id = fmt::format("id{}", i++);
      auto timed = [](auto&& body) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      };
      auto store_side = [&] {
        if (!store->set(id, v, metadata).has_value()) std::abort();
      };
      auto append_side = [&] {
        if (!file.log_insert(id, row, metadata).has_value() || !file.sync().has_value()) std::abort();
      };
      // Alternate which side goes first: a sync can carry part of the
      // journal commit of the other file's preceding write.
      if (i % 2 == 0) {
        store_ns.push_back(timed(store_side));
        append_ns.push_back(timed(append_side));
      } else {
        append_ns.push_back(timed(append_side));
        store_ns.push_back(timed(store_side));
      }
    }
  }
  fs::remove_all(dir);
  auto p50 = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double store_p50 = p50(store_ns);
  const double append_p50 = p50(append_ns);
  state.counters["store_p50_us"] = store_p50 / 1000;
  state.counters["append_p50_us"] = append_p50 / 1000;
  state.counters["ratio"] = store_p50 / append_p50;
}
BENCHMARK(BM_SingleSetP50)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_StoreSearch(benchmark::State& state) {
  VectorStore& store = shared_store();
  const DataSet& s = data();
  std::size_t q = 0;
  for (auto _ : state) {
    const auto results = store.search_with_options(Vector{s.queries[q++ % s.queries.size()]}, 10,
                                                   std::nullopt, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_StoreSearch)->Unit(benchmark::kMicrosecond);

void BM_ViewSearch(benchmark::State& state) {
  VectorStore& store = shared_store();
  const DataSet& s = data();
  const auto view = store.published_view();
  std::size_t q = 0;
  for (auto _ : state) {
    const auto results = view->search(s.queries[q++ % s.queries.size()], 10, 100);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_ViewSearch)->Unit(benchmark::kMicrosecond);

void BM_StoreExactScan(benchmark::State& state) {
  VectorStore& store = shared_store();
  const DataSet& s = data();
  std::size_t q = 0;
  for (auto _ : state) {
    const auto results = quorvex::store::brute_force_search(
        store.records(), s.queries[q++ % s.queries.size()], 10, quorvex::distance::Metric::L2);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_StoreExactScan)->Unit(benchmark::kMillisecond);

void BM_PlainLoopScan(benchmark::State& state) {
  const DataSet& s = data();
  std::size_t q = 0;
  std::vector<std::pair<float, std::size_t>> pairs(s.n);
  for (auto _ : state) {
    const auto& query = s.queries[q++ % s.queries.size()];
    for (std::size_t i = 0; i < s.n; ++i) pairs[i] = {quorvex::distance::l2_distance(query, s.row(i)), i};
    std::partial_sort(pairs.begin(), pairs.begin() + 10, pairs.end());
    benchmark::DoNotOptimize(pairs.data());
  }
}
BENCHMARK(BM_PlainLoopScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0) {
      DATA_PATH = argv[i] + 7;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  // The peer runs with 2 threads; so does every parallel build here.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
