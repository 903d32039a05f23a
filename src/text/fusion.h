// Weighted reciprocal rank fusion: merges the vector ranking and the text
// ranking of one hybrid request by position alone, since a distance and a
// BM25 score cannot be compared.
//
// Position i (from 0) of a list is worth 1 / (rrf_k + 1 + i), times `alpha`
// in the vector list and 1 − `alpha` in the text list; an id's shares are
// added up, so an id twice in one list earns both. All arithmetic is single
// precision, in a fixed sequence (vector list first, each list in order),
// and both functions give the same bits for the same input.
//
// `alpha` is clamped to [0, 1] (NaN passes through and yields NaN scores);
// the divisor saturates at 2^64 − 1 instead of wrapping, so a huge `rrf_k`
// gives tiny shares, never a division by zero or an inverted ranking.
// Results are sorted by fused score, highest first, in the IEEE total order;
// equal scores keep the order in which their ids first appeared (vector list
// first). Pure functions, safe from any thread; they cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/text/text_index.h"

namespace quorvex::text {

// A vector candidate: the record id and its distance (lower is better).
using VectorHit = std::pair<std::string, float>;
// A fused pair: the record id and its fused score (higher is better).
using FusedHit = std::pair<std::string, float>;

struct HybridResult {
  std::string id;
  float score = 0.0F;
  // The id's score in the text list (its last occurrence), when it is there.
  std::optional<float> keyword_score;
  // The id's distance in the vector list (its last occurrence), when it is there.
  std::optional<float> semantic_score;

  friend bool operator==(const HybridResult&, const HybridResult&) = default;
};

// At most `limit` fused pairs, best first. The ids are moved out of the lists.
[[nodiscard]] std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::vector<VectorHit> vector_results,
                                                                    std::vector<TextHit> text_results,
                                                                    std::uint64_t limit, std::uint64_t rrf_k,
                                                                    float alpha);

// The same fusion, each result also carrying its sub-scores.
[[nodiscard]] std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::vector<VectorHit> vector_results, std::vector<TextHit> text_results, std::uint64_t limit,
    std::uint64_t rrf_k, float alpha);

}  // namespace quorvex::text
