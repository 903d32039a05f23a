// BM25 with K1 = 1.2 and B = 0.75, in single precision.
//
// `Bm25Weight` holds what a term's score needs beyond the document: the
// weight (idf x (1 + K1), times any boost) and a 256-entry table of the
// length normalisation K1 x (1 - B + B x length / average length), one entry
// per field norm id. Every operation rounds to f32 once, in the order the
// formula is written, and the compiler may not fuse operations (the build
// forbids contraction), so a score is the same bits on every processor; the
// logarithm is the platform's `logf`.
//
// `max_score` bounds every score the weight can give: each f32 frequency
// factor t / (t + cache[id]) is at most 1 (the cache is never negative for
// a non-negative average length), so the weight itself bounds a
// non-negative weight, and 0 a negative (negatively boosted) one. The
// score of the largest length with the largest frequency would not: ids
// above 40 round lengths down, so a short document can beat it.
//
// A copy (and `boost_by`) shares the idf's explanation and the table, so the
// scorers of every segment of one query read the same table; weights built
// on one thread for the same average length share one table too. The idf's
// explanation of one term is written only when `idf_explain` or `explain`
// asks for it, so a search that explains nothing builds no text. Immutable
// after construction; copies may be used from any thread.
//
// `for_terms` takes the statistics from a provider: the average field length
// is f32(tokens) / f32(documents), each converted on its own; one term gets
// `for_one_term`, several terms the sum of their idfs (in the given order)
// under a plain "idf" explanation. The provider's first error is returned
// unchanged and no weight is built.
//
// Caller bugs (InvariantViolation): a document frequency above the document
// count ("{N} >= {n}"); `for_terms` with no term ("Bm25 requires at least one
// term") or terms of several fields ("All terms must belong to the same
// field.").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/scoring/bm25_statistics_provider.h"
#include "tessary/src/scoring/explanation.h"
#include "tessary/src/schema/term.h"

namespace tessary::scoring {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;

// ln(1 + (N - n + 0.5) / (n + 0.5)), the difference taken in integers.
[[nodiscard]] float idf(std::uint64_t doc_freq, std::uint64_t doc_count);

class Bm25Weight {
 public:
  using Cache = std::array<float, 256>;

  [[nodiscard]] static TessaryResult<Bm25Weight> for_terms(const Bm25StatisticsProvider& provider,
                                                           std::span<const Term> terms);
  // The weight of one term: `term_doc_freq` of `total_num_docs` documents
  // hold it, fields are `average_fieldnorm` tokens long on average. The
  // idf's explanation records n and N.
  [[nodiscard]] static Bm25Weight for_one_term(std::uint64_t term_doc_freq, std::uint64_t total_num_docs,
                                               float average_fieldnorm);
  [[nodiscard]] static Bm25Weight for_one_term_without_explain(std::uint64_t term_doc_freq,
                                                               std::uint64_t total_num_docs, float average_fieldnorm);
  // weight = the explanation's value x (1 + K1).
  [[nodiscard]] static Bm25Weight new_weight(Explanation idf_explain, float average_fieldnorm);
  [[nodiscard]] static Bm25Weight new_without_explain(float idf, float average_fieldnorm);

  // A copy whose weight is multiplied by `boost`; the table stays shared.
  [[nodiscard]] Bm25Weight boost_by(float boost) const;

  // t / (t + cache[id]), t the frequency in f32.
  [[nodiscard]] float tf_factor(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    const float t = static_cast<float>(term_freq);
    return t / (t + (*cache_)[fieldnorm_id]);
  }
  [[nodiscard]] float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }
  // out[i] = score(ids[i], term_freqs[i]) for i < n, the same bits, in a
  // loop that keeps the table and weight in registers.
  void score_block(const std::uint8_t* ids, const std::uint32_t* term_freqs, std::size_t n,
                   float* out) const noexcept {
    const Cache& cache = *cache_;
    const float weight = weight_;
    for (std::size_t i = 0; i < n; ++i) {
      const float t = static_cast<float>(term_freqs[i]);
      out[i] = weight * (t / (t + cache[ids[i]]));
    }
  }
  // A bound of `score` over every id and frequency (see above).
  [[nodiscard]] float max_score() const noexcept { return weight_ < 0.0f ? 0.0f : weight_; }

  [[nodiscard]] Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  [[nodiscard]] float weight() const noexcept { return weight_; }
  [[nodiscard]] float average_fieldnorm() const noexcept { return average_fieldnorm_; }
  // The idf's explanation, or none for a weight built without one.
  [[nodiscard]] std::optional<Explanation> idf_explain() const;
  [[nodiscard]] const std::shared_ptr<const Cache>& cache() const noexcept { return cache_; }

 private:
  // The statistics of one term's idf, from which its explanation is written.
  struct TermIdf {
    std::uint64_t doc_freq;
    std::uint64_t total_num_docs;
    float value;
  };
  using IdfSource = std::variant<std::monostate, TermIdf, std::shared_ptr<const Explanation>>;

  Bm25Weight(IdfSource idf_source, float weight, std::shared_ptr<const Cache> cache, float average_fieldnorm)
      : idf_source_(std::move(idf_source)), weight_(weight), cache_(std::move(cache)),
        average_fieldnorm_(average_fieldnorm) {}

  IdfSource idf_source_;
  float weight_;
  std::shared_ptr<const Cache> cache_;
  float average_fieldnorm_;
};

}  // namespace tessary::scoring
