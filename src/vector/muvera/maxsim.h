// Exact late-interaction scoring: MaxSim of a query token list against
// documents' token lists.
//
// MaxSim(q, d) = Σ over query tokens qᵢ, in order, of max over document
// tokens dⱼ of dot(qᵢ, dⱼ), summed in f32 in query-token order. An empty
// query or document scores 0. The maximum keeps the running value only when
// it is strictly greater than the next product, so a NaN product replaces
// it (and is replaced by the next product in turn).
//
// Preconditions (broken invariants otherwise): every document token has the
// length of the query token it is compared with; the callers have checked
// both against the store's token dimension.
//
// All functions are pure and callable from any thread. `maxsim_batch_par`
// runs on the process-wide oneTBB pool inside an isolated region (so a
// caller holding a lock never has its thread pick up unrelated work) and
// returns when every score is written; its scores equal `maxsim_batch`'s
// bit for bit.
#pragma once

#include <span>
#include <vector>

#include "src/vector/muvera/token_view.h"

namespace quorvex::muvera {

[[nodiscard]] float maxsim(std::span<const TokenView> query, std::span<const TokenView> document);

// One score per document, in document order, on the calling thread.
[[nodiscard]] std::vector<float> maxsim_batch(std::span<const TokenView> query,
                                              std::span<const std::vector<TokenView>> documents);

// As `maxsim_batch`, with the documents scored in parallel.
[[nodiscard]] std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                                  std::span<const std::vector<TokenView>> documents);

}  // namespace quorvex::muvera
