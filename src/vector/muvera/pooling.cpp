/*
 * Reduces a document's token vectors by clustering them and averaging each cluster. Control runs
 * from pool_tokens through pooling_target, which decides whether to cluster at all, to
 * pool_tokens_kmeans. That picks starting centroids, assigns labels over several rounds, closes
 * gaps in the numbering and averages. The steps share no state: labels match tokens by position,
 * so each step must get the same tokens in the same order.
 */
#include "src/vector/muvera/pooling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/common/invariant.h"

namespace quorvex::muvera {

namespace {

// Plain in-order f32 sums: the pooled values are stored, so they must not
// depend on which kernel a processor would pick.
float squared_norm(std::span<const float> a) {
  float sum = 0.0f;
  for (const float v : a) sum += v * v;
  return sum;
}

float squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Index of the largest value, the last one among equals (NaN never wins).
std::size_t last_argmax(const std::vector<float>& values) {
  // Index 0 is also the answer when the list is empty or holds only NaN.
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] >= best_value) {
      best = i;
      best_value = values[i];
    }
  }
  return best;
}

// Per label, the coordinate sums of its tokens in token order and their
// count (one pass; each cluster's sum still adds its tokens in order).
struct ClusterSums {
  TokenList sums;
  std::vector<std::size_t> counts;
};

ClusterSums cluster_sums(TokenSpan tokens, const std::vector<std::size_t>& labels,
                         std::size_t clusters) {
  // Reads the first token, so the list must not be empty. The k check in clustering and the early
  // return for empty labels come before this call.
  const std::size_t dim = tokens.front().size();
  ClusterSums out{TokenList(clusters, std::vector<float>(dim, 0.0f)),
                  std::vector<std::size_t>(clusters, 0)};
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    std::vector<float>& sum = out.sums[labels[t]];
    for (std::size_t i = 0; i < dim; ++i) sum[i] += tokens[t][i];
    ++out.counts[labels[t]];
  }
  return out;
}

void scale_to_mean(std::vector<float>& sum, std::size_t count) {
  // Multiplying by the rounded reciprocal can differ from a division in the last bit, so replacing
  // it would change stored values. The count must not be 0; both callers test it first.
  const float inverse = 1.0f / static_cast<float>(count);
  for (float& v : sum) v *= inverse;
}

}  // namespace

std::optional<std::size_t> pooling_target(std::size_t n, std::optional<std::uint8_t> pool_factor) {
  // An empty document also stops here, so k-means never sees zero tokens.
  if (!pool_factor || *pool_factor == 0 || n <= 1) return std::nullopt;
  const std::size_t f = *pool_factor;
  // Rounds up without forming n + f - 1: 10 tokens with factor 4 give 2 + 1 = 3, and 8 tokens give
  // 2.
  const std::size_t k = n / f + (n % f != 0 ? 1 : 0);
  if (k >= n) return std::nullopt;
  return k;
}

TokenList pool_tokens(TokenSpan tokens, std::optional<std::uint8_t> pool_factor) {
  const std::optional<std::size_t> k = pooling_target(tokens.size(), pool_factor);
  if (!k) return TokenList(tokens.begin(), tokens.end());
  return pool_tokens_kmeans(tokens, *k);
}

TokenList kmeans_farthest_first_init(TokenSpan tokens, std::size_t k) {
  check_invariant(k >= 1 && k <= tokens.size(), "k-means: k out of range");
  std::vector<float> norms(tokens.size());
  for (std::size_t t = 0; t < tokens.size(); ++t) norms[t] = squared_norm(tokens[t]);
  TokenList centroids;
  centroids.reserve(k);
  centroids.push_back(tokens[last_argmax(norms)]);

  std::vector<float> nearest(tokens.size(), std::numeric_limits<float>::infinity());
  while (centroids.size() < k) {
    const std::vector<float>& latest = centroids.back();
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const float d = squared_distance(tokens[t], latest);
      // Only the newest centroid is compared, because nearest already holds the minimum over the
      // earlier ones.
      if (d < nearest[t] || std::isnan(nearest[t])) nearest[t] = d;
    }
    // A finite token already chosen has distance 0, so it can be chosen again only when no token
    // lies farther than 0. Duplicate tokens can thus give equal centroids.
    centroids.push_back(tokens[last_argmax(nearest)]);
  }
  return centroids;
}

std::vector<std::size_t> kmeans_clustering(TokenSpan tokens, std::size_t k) {
  TokenList centroids = kmeans_farthest_first_init(tokens, k);
  const std::size_t n = tokens.size();
  std::vector<std::size_t> labels(n, 0);
  std::size_t previous_changes = n;
  std::vector<float> token_norms(n);
  for (std::size_t t = 0; t < n; ++t) token_norms[t] = squared_norm(tokens[t]);
  std::vector<float> centroid_norms(k);
  for (std::size_t c = 0; c < k; ++c) centroid_norms[c] = squared_norm(centroids[c]);

  for (std::size_t iteration = 0; iteration < KMEANS_MAX_ITERATIONS; ++iteration) {
    std::size_t changes = 0;
    for (std::size_t t = 0; t < n; ++t) {
      std::size_t best = 0;
      float best_distance = std::numeric_limits<float>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        // Squared distance expanded as |c|² + |t|² - 2(t·c), so with cached norms each pair costs
        // one dot product. Rounding may push it slightly below zero, which does no harm as it is
        // only compared.
        const float d = centroid_norms[c] + token_norms[t] - 2.0f * dot(tokens[t], centroids[c]);
        // On a tie the lower cluster number wins, so the later of two equal centroids gets no
        // tokens. A NaN distance never wins; if all are NaN, the token goes to cluster 0.
        if (d < best_distance) {
          best_distance = d;
          best = c;
        }
      }
      if (labels[t] != best) {
        labels[t] = best;
        ++changes;
      }
    }
    // With k = 1 the first round changes nothing, since labels start at 0, and the centroid never
    // moves. The result is still the mean, as pooling computes it from the labels.
    if (changes == 0) break;
    // Oscillation guard: after a few rounds, a round that settles no more
    // tokens than the last one ends the search.
    if (iteration >= 3 && changes >= previous_changes) break;
    ClusterSums sums = cluster_sums(tokens, labels, k);
    for (std::size_t c = 0; c < k; ++c) {
      // A centroid that lost all its tokens keeps its place.
      if (sums.counts[c] == 0) continue;
      scale_to_mean(sums.sums[c], sums.counts[c]);
      centroids[c] = std::move(sums.sums[c]);
      // The cached norm must follow its centroid, or the next round's distances would mix old and
      // new positions.
      centroid_norms[c] = squared_norm(centroids[c]);
    }
    previous_changes = changes;
  }
  return labels;
}

TokenList mean_pool_clusters(TokenSpan tokens, const std::vector<std::size_t>& labels) {
  std::size_t clusters = 0;
  for (const std::size_t label : labels) clusters = std::max(clusters, label + 1);
  if (clusters == 0) return {};
  ClusterSums sums = cluster_sums(tokens, labels, clusters);
  for (std::size_t label = 0; label < clusters; ++label) {
    // Labels {0, 2} give three clusters with none in cluster 1, which would otherwise divide by
    // zero.
    check_invariant(sums.counts[label] != 0, "mean_pool_clusters: labels are not dense");
    scale_to_mean(sums.sums[label], sums.counts[label]);
  }
  return std::move(sums.sums);
}

TokenList pool_tokens_kmeans(TokenSpan tokens, std::size_t k) {
  std::vector<std::size_t> labels = kmeans_clustering(tokens, k);
  // Clusters left empty get no output token; the others keep their order.
  std::vector<bool> used(k, false);
  for (const std::size_t label : labels) used[label] = true;
  std::vector<std::size_t> renumbered(k, 0);
  std::size_t next = 0;
  for (std::size_t c = 0; c < k; ++c) {
    if (used[c]) renumbered[c] = next++;
  }
  // With k = 4, labels {3, 0, 3, 1} become {2, 0, 2, 1}: cluster 2 was empty, so three tokens come
  // out.
  for (std::size_t& label : labels) label = renumbered[label];
  return mean_pool_clusters(tokens, labels);
}

}  // namespace quorvex::muvera
