#include "tessary/src/query/phrase_prefix_weight.h"

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/automaton_weight.h"
#include "tessary/src/query/empty_scorer.h"

namespace tessary::query {

TessaryResult<fieldnorm::FieldNormReader> PhrasePrefixWeight::fieldnorm_reader(const SegmentReader& reader) const {
  if (similarity_weight_opt_) {
    const Field field = phrase_terms_.front().second.field();
    ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> norms,
                     reader.fieldnorm_readers().get_field_checked(field, reader.max_doc()));
    if (norms) return std::move(*norms);
  }
  return fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

TessaryResult<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(const SegmentReader& reader,
                                                                                   Score boost) const {
  std::optional<Bm25Weight> similarity;
  if (similarity_weight_opt_) {
    similarity = boost == 1.0f ? *similarity_weight_opt_ : similarity_weight_opt_->boost_by(boost);
  }
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings;
  term_postings.reserve(phrase_terms_.size());
  for (const auto& [offset, term] : phrase_terms_) {
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(term.field()));
    ASSIGN_OR_RETURN(std::optional<postings::SegmentPostings> postings,
                     inverted_index->read_postings(term, IndexRecordOption::WithFreqsAndPositions));
    if (!postings) return std::optional<PhrasePrefixScorer>();
    term_postings.emplace_back(offset, std::move(*postings));
  }

  const auto& [prefix_offset, prefix_term] = prefix_;
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index,
                   reader.inverted_index(prefix_term.field()));
  const std::span<const std::uint8_t> prefix = prefix_term.serialized_value_bytes();
  auto builder = inverted_index->terms().range();
  builder.ge(prefix);
  const std::optional<std::vector<std::uint8_t>> end = prefix_end(prefix);
  if (end) builder.lt(*end);
  ASSIGN_OR_RETURN(auto stream, builder.into_stream());
  std::vector<postings::SegmentPostings> suffixes;
  suffixes.reserve(max_expansions_);
  while (suffixes.size() < max_expansions_) {
    ASSIGN_OR_RETURN(const bool more, stream.advance());
    if (!more) break;
    ASSIGN_OR_RETURN(postings::SegmentPostings postings,
                     inverted_index->read_postings_from_terminfo(stream.value(), IndexRecordOption::WithFreqsAndPositions));
    suffixes.push_back(std::move(postings));
  }
  return std::optional<PhrasePrefixScorer>(PhrasePrefixScorer::new_scorer(
      std::move(term_postings), std::move(similarity), std::move(norms), std::move(suffixes), prefix_offset));
}

TessaryResult<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader, Score boost) const {
  ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> phrase, phrase_scorer(reader, boost));
  if (!phrase) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::make_unique<PhrasePrefixScorer>(std::move(*phrase)));
}

TessaryResult<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> phrase, phrase_scorer(reader, 1.0f));
  if (!phrase || phrase->doc() > doc || phrase->seek(doc) != doc) return quorvex::make_error(does_not_match(doc));
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  const std::uint8_t fieldnorm_id = doc < norms.num_docs() ? norms.fieldnorm_id(doc) : 0;
  Explanation explanation("Phrase Prefix Scorer", phrase->score());
  if (similarity_weight_opt_) {
    explanation.add_detail(similarity_weight_opt_->explain(fieldnorm_id, phrase->phrase_count()));
  }
  return explanation;
}

}  // namespace tessary::query
