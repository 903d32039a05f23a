/*
 * Turns collection statistics into an immutable BM25 weight, and a weight into a readable account
 * of its score. The factories all end in the private constructor with an idf source, idf x (1 +
 * K1), and a length table that `compute_tf_cache` takes from the calling thread's last one or
 * builds. Scoring then needs only the weight and that table; the idf source serves the
 * explanations alone.
 */
#include "tessary/src/scoring/bm25.h"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"

namespace tessary::scoring {
namespace {

constexpr float ONE_MINUS_B = 1.0f - B;  // 0.25
constexpr float K1_PLUS_ONE = K1 + 1.0f;  // 2.2

// Computes the part of the denominator that does not depend on the frequency, for each field norm
// id. For a length of 20 and an average of 10: p = 15, q = 1.5, r = 1.75, and the entry is 1.2 x
// 1.75 = 2.1. The steps stay separate so that each rounds once, in the formula's order.
std::shared_ptr<const Bm25Weight::Cache> build_tf_cache(float average_fieldnorm) {
  auto cache = std::make_shared<Bm25Weight::Cache>();
  for (std::size_t id = 0; id < cache->size(); ++id) {
    const float fieldnorm = static_cast<float>(fieldnorm::FIELDNORM_TABLE[id]);
    const float p = B * fieldnorm;
    const float q = p / average_fieldnorm;
    const float r = ONE_MINUS_B + q;
    (*cache)[id] = K1 * r;
  }
  return cache;
}

// The table depends on the average length alone, which stays the same for
// every term of every query against one index: each thread keeps its last
// table, keyed by the average's bits (so NaN and -0 find theirs too), and
// a query's terms skip the allocation and the 256 divisions.
struct LastTfCache {
  std::uint32_t average_bits = 0;
  std::shared_ptr<const Bm25Weight::Cache> cache;
};
thread_local LastTfCache LAST_TF_CACHE;

std::shared_ptr<const Bm25Weight::Cache> compute_tf_cache(float average_fieldnorm) {
  const auto bits = std::bit_cast<std::uint32_t>(average_fieldnorm);
  LastTfCache& last = LAST_TF_CACHE;
  // The null check is needed besides the key: `average_bits` starts at 0, which is also the
  // pattern of +0.0, so an average of zero would otherwise get a null table on a fresh thread.
  if (last.cache == nullptr || last.average_bits != bits) {
    // Replacing the table does not disturb weights built earlier, which hold their own reference.
    // The key is set after the build, so a failed allocation leaves the old pair matching.
    last.cache = build_tf_cache(average_fieldnorm);
    last.average_bits = bits;
  }
  return last.cache;
}

}  // namespace

// The check comes before the subtraction, which is unsigned and would wrap. With n = 10 and N =
// 100, x = 90.5 / 10.5 = 8.62 and the result is ln(9.62) = 2.26. Adding 1 keeps the logarithm from
// going negative for a term held by nearly every document: n = N = 1 gives ln(1.33) = 0.29.
float idf(std::uint64_t doc_freq, std::uint64_t doc_count) {
  if (doc_count < doc_freq) quorvex::fail_invariant(fmt::format("{} >= {}", doc_count, doc_freq));
  const float a = static_cast<float>(doc_count - doc_freq) + 0.5f;
  const float b = static_cast<float>(doc_freq) + 0.5f;
  const float x = a / b;
  return std::log(x + 1.0f);
}

TessaryResult<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& provider,
                                              std::span<const Term> terms) {
  // Must come first, since `front` on an empty span is undefined.
  quorvex::check_invariant(!terms.empty(), "Bm25 requires at least one term");
  const Field field = terms.front().field();
  for (const Term& term : terms) {
    quorvex::check_invariant(term.field() == field, "All terms must belong to the same field.");
  }
  ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens, provider.total_num_tokens(field));
  ASSIGN_OR_RETURN(const std::uint64_t total_num_docs, provider.total_num_docs());
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  if (terms.size() == 1) {
    ASSIGN_OR_RETURN(const std::uint64_t doc_freq, provider.doc_freq(terms.front()));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  // Added in the order of the terms, because float addition in another order can round to
  // different bits. A term listed twice counts twice.
  float idf_sum = 0.0f;
  for (const Term& term : terms) {
    ASSIGN_OR_RETURN(const std::uint64_t doc_freq, provider.doc_freq(term));
    idf_sum += idf(doc_freq, total_num_docs);
  }
  return new_weight(Explanation("idf", idf_sum), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t term_doc_freq, std::uint64_t total_num_docs,
                                    float average_fieldnorm) {
  const float value = idf(term_doc_freq, total_num_docs);
  return Bm25Weight(TermIdf{term_doc_freq, total_num_docs, value}, value * K1_PLUS_ONE,
                    compute_tf_cache(average_fieldnorm), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term_without_explain(std::uint64_t term_doc_freq, std::uint64_t total_num_docs,
                                                    float average_fieldnorm) {
  return new_without_explain(idf(term_doc_freq, total_num_docs), average_fieldnorm);
}

Bm25Weight Bm25Weight::new_weight(Explanation idf_explain, float average_fieldnorm) {
  // Read before the explanation is moved from below.
  const float weight = idf_explain.value() * K1_PLUS_ONE;
  return Bm25Weight(std::make_shared<const Explanation>(std::move(idf_explain)), weight,
                    compute_tf_cache(average_fieldnorm), average_fieldnorm);
}

Bm25Weight Bm25Weight::new_without_explain(float idf, float average_fieldnorm) {
  return Bm25Weight(std::monostate{}, idf * K1_PLUS_ONE, compute_tf_cache(average_fieldnorm), average_fieldnorm);
}

// The idf source is carried over unscaled, so `idf_explain` still reports the idf before the
// boost, and repeated boosts multiply.
Bm25Weight Bm25Weight::boost_by(float boost) const {
  return Bm25Weight(idf_source_, weight_ * boost, cache_, average_fieldnorm_);
}

std::optional<Explanation> Bm25Weight::idf_explain() const {
  if (const auto* term = std::get_if<TermIdf>(&idf_source_)) {
    Explanation idf_explain("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", term->value);
    idf_explain.add_const("n, number of docs containing this term", static_cast<float>(term->doc_freq));
    idf_explain.add_const("N, total number of docs", static_cast<float>(term->total_num_docs));
    return idf_explain;
  }
  // Returns a copy of the tree, so a caller that adds to it does not change the one shared between
  // weights.
  if (const auto* given = std::get_if<std::shared_ptr<const Explanation>>(&idf_source_)) return **given;
  return std::nullopt;
}

// Uses the same `tf_factor` and product as `score`, so the root's value equals the score. With a
// frequency of 2, a table entry of 2.1 and a weight of 4.4, f = 2 / 4.1 = 0.488 and the root is
// 2.15.
Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const float t = static_cast<float>(term_freq);
  const float f = tf_factor(fieldnorm_id, term_freq);
  Explanation tf_explanation("freq / (freq + k1 * (1 - b + b * dl / avgdl))", f);
  tf_explanation.add_const("freq, occurrences of term within document", t);
  tf_explanation.add_const("k1, term saturation parameter", K1);
  tf_explanation.add_const("b, length normalization parameter", B);
  tf_explanation.add_const("dl, length of field", static_cast<float>(fieldnorm::FIELDNORM_TABLE[fieldnorm_id]));
  tf_explanation.add_const("avgdl, average length of field", average_fieldnorm_);

  Explanation explanation("TermQuery, product of...", weight_ * f);
  explanation.add_const("(K1+1)", K1_PLUS_ONE);
  if (std::optional<Explanation> idf_explanation = idf_explain()) explanation.add_detail(*std::move(idf_explanation));
  explanation.add_detail(std::move(tf_explanation));
  return explanation;
}

}  // namespace tessary::scoring
