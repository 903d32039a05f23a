/*
 * Scores a query against one document or many by summing each query token's best dot product. Both
 * batch functions call `maxsim` per document, so the serial and parallel paths share the same
 * arithmetic and order of additions.
 */
#include "src/vector/muvera/maxsim.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/invariant.h"
#include "src/distance/ops.h"

namespace quorvex::muvera {

float maxsim(std::span<const TokenView> query, std::span<const TokenView> document) {
  if (query.empty() || document.empty()) return 0.0f;
  float score = 0.0f;
  for (const TokenView& q : query) {
    float best = 0.0f;
    for (std::size_t j = 0; j < document.size(); ++j) {
      check_invariant(document[j].size() == q.size(), "MaxSim: token dimensions differ");
      const float product = distance::dot_product(q, document[j]);
      // The first product is taken as it is, so the initial 0 never competes: products -3, -1, -2
      // leave best at -1, not 0.
      if (j == 0 || !(best > product)) best = product;
    }
    score += best;
  }
  return score;
}

std::vector<float> maxsim_batch(std::span<const TokenView> query,
                                std::span<const std::vector<TokenView>> documents) {
  std::vector<float> scores(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) scores[i] = maxsim(query, documents[i]);
  return scores;
}

std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                    std::span<const std::vector<TokenView>> documents) {
  std::vector<float> scores(documents.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, documents.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        // Each index belongs to one range and scores has its full size already, so
                        // tasks write separate elements without a lock.
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          scores[i] = maxsim(query, documents[i]);
                        }
                      });
  });
  return scores;
}

}  // namespace quorvex::muvera
