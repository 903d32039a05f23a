// Token pooling: shrinks a document of n token vectors to at most ⌈n / f⌉
// tokens before it is encoded and stored, by k-means over the tokens and
// one mean vector per cluster.
//
// The clustering is deterministic (no random start): the first centroid is
// the token of largest squared norm, each next one the token farthest from
// the centroids chosen so far; at most KMEANS_MAX_ITERATIONS assignment
// rounds follow. Every sum is an f32 sum in coordinate (or token) order, so
// the same tokens always pool to the same values on every processor.
//
// Pure functions over their arguments; callable from any thread. Every
// token must have the length of the first (callers check this against the
// store's token dimension).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvex::muvera {

inline constexpr std::size_t KMEANS_MAX_ITERATIONS = 10;

using TokenList = std::vector<std::vector<float>>;
using TokenSpan = std::span<const std::vector<float>>;

// The token count k that pooling n tokens with `pool_factor` aims at, or
// none when pooling leaves them unchanged: no factor, a factor of 0, one
// token, or k = ⌈n / f⌉ ≥ n (a factor of 1).
[[nodiscard]] std::optional<std::size_t> pooling_target(std::size_t n,
                                                        std::optional<std::uint8_t> pool_factor);

// The tokens unchanged when `pooling_target` gives none, else
// pool_tokens_kmeans with its k.
[[nodiscard]] TokenList pool_tokens(TokenSpan tokens, std::optional<std::uint8_t> pool_factor);

// The cluster means of kmeans_clustering(tokens, k), clusters that received
// tokens numbered in ascending order of their first numbers: at most k
// tokens. Precondition: 1 ≤ k ≤ tokens.size().
[[nodiscard]] TokenList pool_tokens_kmeans(TokenSpan tokens, std::size_t k);

// k starting centroids (copies of tokens), farthest-first.
[[nodiscard]] TokenList kmeans_farthest_first_init(TokenSpan tokens, std::size_t k);

// One cluster label (0 … k − 1) per token.
[[nodiscard]] std::vector<std::size_t> kmeans_clustering(TokenSpan tokens, std::size_t k);

// For each label 0, 1, … (labels must be dense), the mean of its tokens.
[[nodiscard]] TokenList mean_pool_clusters(TokenSpan tokens,
                                           const std::vector<std::size_t>& labels);

}  // namespace quorvex::muvera
