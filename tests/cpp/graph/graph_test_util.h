// Small helpers shared by the graph tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/vector/graph/edge_store.h"

namespace quorvex::graph::testing {

// Strings are taken by value and moved on, so literals and temporaries both work. The default type
// "t" appears in many expected triples, so changing it breaks those tests.
inline Edge edge(std::string from, std::string to, std::string type = "t", float weight = 1.0f,
                 std::optional<Json> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

using Triple = std::tuple<std::string, std::string, std::string>;

// Drops weight and metadata but keeps the input order, so comparing results unsorted also checks
// the order of the answer.
inline std::vector<Triple> triples(const std::vector<Edge>& edges) {
  std::vector<Triple> out;
  for (const Edge& e : edges) out.emplace_back(e.from_id, e.to_id, e.edge_type);
  return out;
}

inline std::vector<Triple> sorted(std::vector<Triple> v) {
  std::sort(v.begin(), v.end());
  return v;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Deterministic on every platform, unlike the standard distributions.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Only the state advances, by a fixed step with unsigned wraparound; the mixing below works on
    // the copy, so the seed alone fixes the sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be zero, because it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

}  // namespace quorvex::graph::testing
