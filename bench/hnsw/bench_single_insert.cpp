// Single graph inserts on one thread against hnswlib's one-thread addPoint on
// the same vectors, M 16, ef_construction 100, L2.
//
//   bench_single_insert [--n N] [--dims 16,128] [--rounds R] [--peer 0] [--planned 1]
//                       [--data clustered|uniform]
//
// For each dimension count: seeded vectors (clustered, or uniform in [0, 1)
// as the Python write benchmark makes them), then R alternating
// rounds (the side that goes first alternates), each building both graphs
// from empty. Prints every round's vectors per second, the median ratio
// quorvex / hnswlib, and a digest of the graph quorvex built (levels, lists,
// entry point), which must not change when only the speed of the insert
// changes. `--peer 0` leaves the peer out (for profiling our side);
// `--planned 1` inserts as a durable set does, worked out by `plan_insert`
// on the calling thread) and written by
// `apply_insert_plan`. Run it pinned to one CPU (taskset -c N), or to
// several to let the planned inserts use them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/hnsw/peer_hnswlib.h"
#include "src/vector/hnsw/insert.h"

#ifndef QUORVEX_HAVE_HNSWLIB
std::unique_ptr<quorvex::bench::PeerIndex> quorvex::bench::make_peer_index(std::size_t, std::size_t,
                                                                         std::size_t, std::size_t) {
  return nullptr;
}
#endif

namespace {

using quorvex::hnsw::HNSWIndex;
using quorvex::hnsw::HNSWParams;
using quorvex::hnsw::Metric;

constexpr std::size_t M = 16;
constexpr std::size_t EF_CONSTRUCTION = 100;

std::vector<float> clustered_rows(std::size_t n, std::size_t d) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.2f);
  std::vector<std::vector<float>> centres(100, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<float> rows(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[pick(rng)];
    for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = c[j] + spread(rng);
  }
  return rows;
}

// FNV-1a over everything a search reads from the graph.
std::uint64_t graph_digest(const HNSWIndex& index) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  const auto& storage = index.storage();
  const std::uint32_t entry = index.entry_point().value_or(UINT32_MAX);
  mix(&entry, sizeof entry);
  for (std::uint32_t id = 0; id < index.len(); ++id) {
    const std::uint8_t level = storage.level(id);
    mix(&level, 1);
    for (std::size_t l = 0; l <= level; ++l) {
      const auto list = storage.neighbors_at_level_cow(id, l);
      const std::uint32_t size = static_cast<std::uint32_t>(list.size());
      mix(&size, sizeof size);
      mix(list.ids().data(), list.ids().size_bytes());
    }
  }
  return h;
}

std::vector<float> uniform_rows(std::size_t n, std::size_t d) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> rows(n * d);
  for (float& x : rows) x = unit(rng);
  return rows;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

bool insert_one(HNSWIndex& index, std::span<const float> vector, bool planned) {
  if (!planned) return quorvex::hnsw::insert(index, vector).has_value();
  auto plan = quorvex::hnsw::plan_insert(index, vector);
  if (!plan || !plan->has_value()) return false;
  return quorvex::hnsw::apply_insert_plan(index, vector, **plan).has_value();
}

void run(std::size_t n, std::size_t d, std::size_t rounds, bool with_peer, bool planned, bool uniform) {
  const std::vector<float> rows = uniform ? uniform_rows(n, d) : clustered_rows(n, d);
  HNSWParams params;
  params.m = M;
  params.ef_construction = EF_CONSTRUCTION;
  const bool peer_built_in =
      with_peer && quorvex::bench::make_peer_index(d, 1, M, EF_CONSTRUCTION) != nullptr;
  std::vector<double> ours;
  std::vector<double> ratios;
  std::uint64_t digest = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    double own_rate = 0.0;
    double peer_rate = 0.0;
    const auto own = [&] {
      auto index = HNSWIndex::create(d, params, Metric::L2);
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        if (!insert_one(*index, std::span<const float>(rows.data() + i * d, d), planned)) {
          std::fprintf(stderr, "insert failed\n");
          std::exit(1);
        }
      }
      own_rate = static_cast<double>(n) / seconds_since(start);
      digest = graph_digest(*index);
    };
    const auto peer = [&] {
      if (!peer_built_in) return;
      auto index = quorvex::bench::make_peer_index(d, n, M, EF_CONSTRUCTION);
      const auto start = std::chrono::steady_clock::now();
      index->build(rows, 1);
      peer_rate = static_cast<double>(n) / seconds_since(start);
    };
    if (r % 2 == 0) {
      own();
      peer();
    } else {
      peer();
      own();
    }
    ours.push_back(own_rate);
    if (peer_built_in) ratios.push_back(own_rate / peer_rate);
    std::printf("%3zu-d round %zu: quorvex %8.0f vectors/s  hnswlib %8.0f vectors/s  ratio %.2f\n", d,
                r, own_rate, peer_rate, peer_built_in ? own_rate / peer_rate : 0.0);
  }
  std::printf("%3zu-d n %zu: quorvex median %.0f vectors/s", d, n, median(ours));
  if (peer_built_in) {
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(", quorvex / hnswlib median %.2f (range %.2f-%.2f)", median(ratios), *lo, *hi);
  } else {
    std::printf(", hnswlib left out or not built in");
  }
  std::printf(", graph digest %016llx\n", static_cast<unsigned long long>(digest));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20000;
  std::size_t rounds = 3;
  std::vector<std::size_t> dims{16, 128};
  bool with_peer = true;
  bool planned = false;
  bool uniform = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--n") {
      n = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--rounds") {
      rounds = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--peer") {
      with_peer = std::string(argv[i + 1]) != "0";
    } else if (flag == "--planned") {
      planned = std::string(argv[i + 1]) != "0";
    } else if (flag == "--data" && (std::string(argv[i + 1]) == "uniform" ||
                                    std::string(argv[i + 1]) == "clustered")) {
      uniform = std::string(argv[i + 1]) == "uniform";
    } else if (flag == "--dims") {
      dims.clear();
      for (char* p = argv[i + 1]; *p != '\0';) {
        char* end = nullptr;
        dims.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--n N] [--dims 16,128] [--rounds R] [--peer 0] [--planned 1]\n"
                   "       [--data clustered|uniform]\n",
                   argv[0]);
      return 2;
    }
  }
  for (const std::size_t d : dims) run(n, d, rounds, with_peer, planned, uniform);
  return 0;
}
