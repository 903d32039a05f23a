// One-thread search speed of a graph whose vectors live in rows outside its
// node records, against the same graph with the vectors inline.
//
// Data: n × d seeded clustered vectors (default 100,000 × 128, M 16,
// ef_construction 100) and 1,000 queries from the same distribution, all in
// one block, as a row container holds them. The parallel build makes the
// inline graph; the external one is its copy node for node, reading the same
// rows from the block, so they are the same graph: the driver checks that every
// query gets the same hits with the same distance bits, then measures the
// two in alternating rounds (thread CPU time, so a busy machine does not
// skew the figures) and prints each round, the medians and their ratio.
//
// Usage: bench_external_rows [--n N] [--d D] [--rounds R] [--pin CPU] [--small-pages] [--ef EF ...]
// --small-pages keeps the rows off huge pages, as a row container that does
// not ask for them would hold them; the graph's records keep theirs.
// --pin moves the measuring thread to one CPU once the graphs are built. On a
// shared machine the best round (max) is steadier than the median; both are
// printed.
// Built with QUORVEX_BENCH_INLINE_ONLY it measures the inline graph alone,
// so that a tree without external rows can be measured the same way.
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/parallel_build.h"

namespace {

using quorvex::hnsw::HNSWIndex;
using quorvex::hnsw::HNSWParams;
using quorvex::hnsw::Metric;

constexpr std::size_t Q = 1000;
constexpr std::size_t K = 10;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A block of rows on huge pages where the system grants them, as the graph's
// own records are: rows reached at random on 4 KiB pages miss the TLB at
// nearly every node.
std::shared_ptr<float[]> row_block(std::size_t floats, bool small_pages) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  const std::size_t bytes = (floats * sizeof(float) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  auto* p = static_cast<float*>(::operator new(bytes, std::align_val_t{HUGE_PAGE}));
  (void)::madvise(p, bytes, small_pages ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
  return {p, [](float* q) { ::operator delete(q, std::align_val_t{HUGE_PAGE}); }};
}

std::shared_ptr<float[]> clustered_rows(std::size_t rows, std::size_t d, bool small_pages) {
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.2f);
  std::vector<std::vector<float>> centres(100, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::shared_ptr<float[]> out = row_block(rows * d, small_pages);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& c = centres[pick(rng)];
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = c[j] + spread(rng);
  }
  return out;
}

// Queries per second of one pass over every query (at least `min_seconds`).
double measure_qps(const HNSWIndex& index, const std::vector<std::span<const float>>& queries,
                   std::size_t ef, double min_seconds) {
  std::size_t done = 0;
  std::size_t sink = 0;
  const double start = thread_cpu_seconds();
  double elapsed = 0.0;
  do {
    for (const std::span<const float> q : queries) {
      const auto hits = quorvex::hnsw::search(index, q, K, ef);
      if (hits) sink += hits->size();
    }
    done += queries.size();
    elapsed = thread_cpu_seconds() - start;
  } while (elapsed < min_seconds);
  if (sink == 0) std::fprintf(stderr, "no hits\n");
  return static_cast<double>(done) / elapsed;
}

#ifndef QUORVEX_BENCH_INLINE_ONLY
// The graph `source` (built over `rows`, node i = rows[i]) with its vectors
// read from `rows` instead of its records.
HNSWIndex external_copy(const HNSWIndex& source, const std::vector<std::span<const float>>& rows,
                        std::shared_ptr<const void> owner) {
  const quorvex::hnsw::NodeStorage& from = source.storage();
  auto to = quorvex::hnsw::NodeStorage::create(from.dimensions(), source.params().m,
                                               source.params().max_level);
  to.use_external_rows(std::move(owner));
  to.reserve(from.len());
  std::vector<std::uint32_t> list;
  for (std::uint32_t id = 0; id < from.len(); ++id) {
    (void)to.allocate_node();
    if (!to.set_vector_row(id, rows[id].data())) std::abort();
    to.set_slot(id, from.slot(id));
    to.set_level(id, from.level(id));
    for (std::size_t level = 0; level <= from.level(id); ++level) {
      const auto ids = from.neighbors_at_level_cow(id, level);
      list.assign(ids.begin(), ids.end());
      to.set_neighbors_at_level(id, level, list);
    }
  }
  return HNSWIndex(std::move(to), source.entry_point(), source.params(), source.distance_fn(),
                   source.rng_state());
}
#endif

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100000;
  std::size_t d = 128;
  std::size_t rounds = 5;
  std::vector<std::size_t> efs;
  int pin = -1;
  bool small_pages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--n" && has_value) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--d" && has_value) {
      d = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && has_value) {
      rounds = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--pin" && has_value) {
      pin = std::atoi(argv[++i]);
    } else if (arg == "--small-pages") {
      small_pages = true;
    } else if (arg == "--ef") {
      while (i + 1 < argc && argv[i + 1][0] != '-') efs.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--n N] [--d D] [--rounds R] [--pin CPU] [--small-pages] [--ef EF ...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (efs.empty()) efs = {32, 64, 128};

  const std::shared_ptr<float[]> block = clustered_rows(n + Q, d, small_pages);
  std::vector<std::span<const float>> rows;
  std::vector<std::span<const float>> queries;
  for (std::size_t i = 0; i < n + Q; ++i) {
    (i < n ? rows : queries).emplace_back(block.get() + i * d, d);
  }
  HNSWParams params;
  params.m = 16;
  params.ef_construction = 100;
  auto built = quorvex::hnsw::build_parallel_from_refs(d, params, Metric::L2, false, rows);
  if (!built) {
    std::fprintf(stderr, "build failed\n");
    return 1;
  }
  const HNSWIndex inline_graph = std::move(*built);
  std::vector<const HNSWIndex*> graphs = {&inline_graph};
  std::vector<std::string> names = {"inline"};
#ifndef QUORVEX_BENCH_INLINE_ONLY
  const HNSWIndex external = external_copy(inline_graph, rows, block);
  graphs.push_back(&external);
  names.emplace_back("external");
  for (const std::size_t ef : efs) {
    for (const std::span<const float> q : queries) {
      const auto a = quorvex::hnsw::search(inline_graph, q, K, ef);
      const auto b = quorvex::hnsw::search(external, q, K, ef);
      const bool same = a && b && a->size() == b->size() &&
                        std::equal(a->begin(), a->end(), b->begin(), [](const auto& x, const auto& y) {
                          return x.id == y.id && std::bit_cast<std::uint32_t>(x.distance) ==
                                                     std::bit_cast<std::uint32_t>(y.distance);
                        });
      if (!same) {
        std::fprintf(stderr, "hits differ at ef %zu\n", ef);
        return 1;
      }
    }
  }
  std::printf("graph memory_usage: inline %.1f B/node, external %.1f B/node (+%zu B row each)\n",
              static_cast<double>(inline_graph.storage().memory_usage()) / static_cast<double>(n),
              static_cast<double>(external.storage().memory_usage()) / static_cast<double>(n),
              d * sizeof(float));
#endif

  if (pin >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(pin, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) std::fprintf(stderr, "could not pin\n");
  }
  std::printf("n %zu, d %zu, %zu queries, k %zu, one thread\n", n, d, Q, K);
  for (const std::size_t ef : efs) {
    std::vector<std::vector<double>> qps(graphs.size());
    for (std::size_t r = 0; r < rounds; ++r) {
      // Alternate which graph goes first, so neither always finds the caches
      // the other left.
      for (std::size_t j = 0; j < graphs.size(); ++j) {
        const std::size_t g = (r % 2 == 0) ? j : graphs.size() - 1 - j;
        qps[g].push_back(measure_qps(*graphs[g], queries, ef, 0.3));
      }
    }
    for (std::size_t g = 0; g < graphs.size(); ++g) {
      std::printf("ef %zu %-8s QPS median %.0f max %.0f  rounds", ef, names[g].c_str(), median(qps[g]),
                  *std::max_element(qps[g].begin(), qps[g].end()));
      for (const double v : qps[g]) std::printf(" %.0f", v);
      std::printf("\n");
    }
    if (graphs.size() == 2) {
      std::printf("ef %zu external/inline ratio: median %.3f, max %.3f\n", ef,
                  median(qps[1]) / median(qps[0]),
                  *std::max_element(qps[1].begin(), qps[1].end()) /
                      *std::max_element(qps[0].begin(), qps[0].end()));
    }
  }
  return 0;
}
