// Helpers shared by the graph search, insertion, build and reorder tests:
// seeded clustered data, brute-force ground truth, recall, and a checker of
// the structural invariants every finished graph must satisfy.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/float_order.h"
#include "src/distance/metric.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/index.h"

namespace quorvex::hnsw::testing {

// True in sanitizer builds, where every graph operation is many times
// slower: the large fixtures shrink there, since those builds look for
// memory and threading errors, which small graphs show as well; the full
// sizes run in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

// n vectors of dimension d around `clusters` random centres (Gaussian
// spread), fully determined by the seed.
inline std::vector<std::vector<float>> clustered_vectors(std::size_t n, std::size_t d,
                                                         std::uint64_t seed,
                                                         std::size_t clusters = 32) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.15f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (std::size_t i = 0; i < d; ++i) v[i] = c[i] + spread(rng);
  }
  return out;
}

// n data vectors and q queries drawn around the same centres.
inline std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> clustered_split(
    std::size_t n, std::size_t q, std::size_t d, std::uint64_t seed, std::size_t clusters = 32) {
  std::vector<std::vector<float>> all = clustered_vectors(n + q, d, seed, clusters);
  std::vector<std::vector<float>> queries(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  all.resize(n);
  return {std::move(all), std::move(queries)};
}

inline std::vector<std::span<const float>> as_spans(const std::vector<std::vector<float>>& vs) {
  return {vs.begin(), vs.end()};
}

// Exact k nearest input positions under the metric's comparison distance.
inline std::vector<std::uint32_t> brute_force(const std::vector<std::vector<float>>& data,
                                              std::span<const float> query, std::size_t k,
                                              Metric metric) {
  std::vector<std::pair<float, std::uint32_t>> all;
  all.reserve(data.size());
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    all.emplace_back(distance::distance_for_comparison(metric, query, data[i]), i);
  }
  const std::size_t take = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                    [](const auto& a, const auto& b) {
                      return quorvex::candidate_less(a.first, a.second, b.first, b.second);
                    });
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < take; ++i) ids.push_back(all[i].second);
  return ids;
}

// Fraction of the true neighbours found, over all queries.
template <class SearchFn>
double recall_at(const std::vector<std::vector<float>>& data,
                 const std::vector<std::vector<float>>& queries, std::size_t k, Metric metric,
                 SearchFn&& search_ids) {
  std::size_t found = 0;
  std::size_t total = 0;
  for (const auto& q : queries) {
    const std::vector<std::uint32_t> truth = brute_force(data, q, k, metric);
    std::vector<std::uint32_t> got = search_ids(q);
    std::sort(got.begin(), got.end());
    for (const std::uint32_t t : truth) {
      found += std::binary_search(got.begin(), got.end(), t) ? 1 : 0;
    }
    total += truth.size();
  }
  return total == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(total);
}

// Empty when every list is within its target size, names only existing
// nodes other than its owner, and the entry point has the highest level;
// otherwise the first violation found.
inline std::string check_graph_invariants(const HNSWIndex& index, bool entry_on_top = true) {
  const NodeStorage& s = index.storage();
  const std::size_t n = s.len();
  const std::size_t m = index.params().m;
  if (n == 0) return index.entry_point().has_value() ? "entry point in an empty graph" : "";
  if (!index.entry_point().has_value() || *index.entry_point() >= n) return "bad entry point";
  std::uint8_t top = 0;
  for (std::uint32_t id = 0; id < n; ++id) {
    top = std::max(top, s.level(id));
    const std::size_t levels = std::max<std::size_t>(s.level(id), s.upper_neighbors().upper_level_count(id));
    for (std::size_t l = 0; l <= levels; ++l) {
      const NeighborsCow list = s.neighbors_at_level_cow(id, l);
      const std::size_t cap = l == 0 ? 2 * m : m;
      if (list.size() > cap) {
        return "node " + std::to_string(id) + " level " + std::to_string(l) + " holds " +
               std::to_string(list.size());
      }
      for (const std::uint32_t other : list) {
        if (other >= n) return "node " + std::to_string(id) + " links to " + std::to_string(other);
        if (other == id) return "node " + std::to_string(id) + " links to itself";
      }
    }
  }
  if (entry_on_top && s.level(*index.entry_point()) != top) return "entry point is not on the top level";
  return "";
}

// Empty when a Cosine graph on float storage keeps one norm per node, each
// bit for bit the √(v·v) of the node's stored vector, and any other graph
// keeps none; otherwise the first difference.
inline std::string check_kept_cosine_norms(const HNSWIndex& index) {
  const NodeStorage& s = index.storage();
  const std::span<const float> kept = s.cosine_norms();
  if (index.distance_fn() != Metric::Cosine || s.is_sq8()) {
    return kept.empty() ? "" : "norms kept outside a Cosine float graph";
  }
  if (kept.size() != s.len()) {
    return std::to_string(kept.size()) + " norms for " + std::to_string(s.len()) + " nodes";
  }
  for (std::uint32_t id = 0; id < s.len(); ++id) {
    const float expected = std::sqrt(distance::norm_squared(s.vector(id)));
    if (std::bit_cast<std::uint32_t>(kept[id]) != std::bit_cast<std::uint32_t>(expected)) {
      return "node " + std::to_string(id) + " keeps " + std::to_string(kept[id]) + ", its vector has " +
             std::to_string(expected);
    }
  }
  return "";
}

}  // namespace quorvex::hnsw::testing
