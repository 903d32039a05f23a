#include "tessary/src/query/term_query.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/range_query.h"

namespace tessary::query {

TessaryResult<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& enable_scoring) const {
  const FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed() && entry.is_fast() && !enable_scoring.is_scoring_enabled() &&
      term_.typ() != Type::Facet) {
    // Without postings the term is answered from the field's column, as the
    // range holding only its value.
    return RangeQuery(Bound<Term>::included(term_), Bound<Term>::included(term_)).weight(enable_scoring);
  }
  ASSIGN_OR_RETURN(TermWeight weight, specialized_weight(enable_scoring));
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(std::move(weight)));
}

TessaryResult<TermWeight> TermQuery::specialized_weight(const EnableScoring& enable_scoring) const {
  const FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return quorvex::make_error(
        TessaryError::schema_error(fmt::format("Field {} is not indexed.", quorvex::debug_str(entry.name()))));
  }
  if (const scoring::Bm25StatisticsProvider* provider = enable_scoring.statistics_provider()) {
    const std::span<const SegmentReader> segments = enable_scoring.statistics_segments();
    if (segments.empty()) {
      ASSIGN_OR_RETURN(scoring::Bm25Weight bm25,
                       scoring::Bm25Weight::for_terms(*provider, std::span<const Term>(&term_, 1)));
      return TermWeight(term_, index_record_option_, std::move(bm25), true);
    }
    // The provider's document frequency is the sum of the segments' own:
    // read here, each segment's entry is kept for its scorer, so the term is
    // looked up once per segment rather than once for the statistics and
    // again for the postings. The statistics are read in the order, and
    // with the errors, of `Bm25Weight::for_terms`.
    ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens, provider->total_num_tokens(term_.field()));
    ASSIGN_OR_RETURN(const std::uint64_t total_num_docs, provider->total_num_docs());
    SegmentTermInfos term_infos(segments);
    std::uint64_t doc_freq = 0;
    for (const SegmentReader& reader : segments) {
      ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted_index,
                       reader.inverted_index(term_.field()));
      auto term_info = inverted_index->get_term_info(term_);
      if (!term_info) return quorvex::make_error(TessaryError(std::move(term_info).error()));
      if (*term_info) doc_freq += (*term_info)->doc_freq;
      term_infos.push_back(*term_info);
    }
    const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
    return TermWeight(term_, index_record_option_,
                      scoring::Bm25Weight::for_one_term(doc_freq, total_num_docs, average_fieldnorm), true,
                      std::move(term_infos));
  }
  // Never asked for a score: "<no score>" with idf 1.0 gives weight 2.2.
  scoring::Bm25Weight no_score = scoring::Bm25Weight::new_weight(scoring::Explanation("<no score>", 1.0f), 1.0f);
  return TermWeight(term_, IndexRecordOption::Basic, std::move(no_score), false);
}

}  // namespace tessary::query
