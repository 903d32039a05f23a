// `Candidate`: one graph node with its comparison distance to a query, and
// the heap orders over it.
//
// Candidates are ranked by the system's candidate order (src/common/
// float_order.h): distance first, every NaN above every number and −0 equal
// to +0, then node id ascending. The admission and stopping rules of a
// search compare the distance alone in the same order.
#pragma once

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

}  // namespace quorvex::hnsw
