// `Candidate`: one graph node with its comparison distance to a query, and
// the heap orders over it.
//
// Candidates are ranked by the system's candidate order (src/common/
// float_order.h): distance first, every NaN above every number and −0 equal
// to +0, then node id ascending. The admission and stopping rules of a
// search compare the distance alone in the same order.
#pragma once

#include <bit>
#include <cstdint>

#include "src/common/float_order.h"

namespace quorvex::hnsw {

struct Candidate {
  float distance = 0.0f;
  std::uint32_t node_id = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

[[nodiscard]] inline bool distance_less(float a, float b) { return candidate_distance_less(a, b); }
[[nodiscard]] inline bool distance_greater(float a, float b) { return candidate_distance_less(b, a); }

// Strict weak orders for std heaps and sorts.
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return quorvex::candidate_less(a.distance, a.node_id, b.distance, b.node_id);
  }
};
struct CandidateGreater {
  bool operator()(const Candidate& a, const Candidate& b) const { return CandidateLess{}(b, a); }
};

// The candidate order of distances as plain unsigned order: every NaN maps to
// the largest key and −0 to the key of +0, so that the search's heaps compare
// one integer where the float order needs two NaN tests and a compare.
[[nodiscard]] inline std::uint32_t candidate_distance_key(float distance) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(distance);
  const std::uint32_t magnitude = bits & 0x7FFF'FFFFu;
  // Negative numbers reverse their magnitude order; positive ones sit above.
  const std::uint32_t signed_key = (bits >> 31) != 0 ? ~bits : bits | 0x8000'0000u;
  const std::uint32_t key = magnitude == 0 ? 0x8000'0000u : signed_key;
  return magnitude > 0x7F80'0000u ? 0xFFFF'FFFFu : key;
}

// The full candidate order (distance, then node id) as one integer.
[[nodiscard]] inline std::uint64_t candidate_rank(Candidate c) {
  return (std::uint64_t{candidate_distance_key(c.distance)} << 32) | c.node_id;
}

}  // namespace quorvex::hnsw
