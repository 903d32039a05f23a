// The weight of one term in one field.
//
// Per segment, `specialized_scorer` picks the cheapest scorer that answers:
// `Empty` when the segment lacks the term; `AllMatch`, an `AllScorer` that
// reads no postings, when scoring is off and every document of the segment
// (deleted ones included) holds the term; otherwise a `TermScorer` over the
// term's postings (read with the weight's record option, lowered to what
// the field recorded) with the field's norms when scoring is on (a constant
// id 1 otherwise, or for a field without norms) and the BM25 weight times
// the boost.
//
// The six weight operations are its own: `count` without deletions reads
// only the term's dictionary entry; `for_each_no_score` never calls back for
// an absent term (not even with an empty list); `for_each_pruning` runs the
// block-max loop, and fails on `AllMatch` (a weight built with scoring off
// has no scores to prune by). The walks report damaged postings as
// InvalidData (see term_walks.h). Errors of opening the field or its
// postings come back unchanged.
//
// A weight whose statistics were read from a searcher's own segments keeps
// the term's entry in each of them (`SegmentTermInfos`), so its scorers
// open the postings without a second dictionary lookup.
//
// Immutable after construction; shared by the work on every segment, from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tessary/src/query/all_scorer.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

// The scorer a term weight builds for one segment, held by value.
using TermOrEmptyOrAllScorer = std::variant<TermScorer, EmptyScorer, AllScorer>;

// The term's dictionary entry (none when absent) in each segment of a
// searcher, read once when the weight's statistics were, and found again by
// the segment reader's place among the searcher's readers. A reader from
// anywhere else is not among them and is looked up as usual. Borrows the
// searcher's readers, which outlive the weight.
class SegmentTermInfos {
 public:
  SegmentTermInfos() = default;
  explicit SegmentTermInfos(std::span<const SegmentReader> segments) : segments_(segments) {}

  // Appends the entry of the next segment, in the segments' order. The first
  // is kept in place: a searcher of one segment needs no allocation here.
  void push_back(const std::optional<termdict::TermInfo>& term_info) {
    if (size_ == 0) {
      first_ = term_info;
    } else {
      rest_.push_back(term_info);
    }
    ++size_;
  }

  // The entry read for `reader`, or null when `reader` is not one of the
  // segments (or not every segment's entry was appended).
  [[nodiscard]] const std::optional<termdict::TermInfo>* find(const SegmentReader& reader) const noexcept {
    const std::less<const SegmentReader*> before;
    const SegmentReader* const first = segments_.data();
    if (size_ != segments_.size() || before(&reader, first) || !before(&reader, first + segments_.size())) {
      return nullptr;
    }
    const auto index = static_cast<std::size_t>(&reader - first);
    return index == 0 ? &first_ : &rest_[index - 1];
  }

 private:
  std::span<const SegmentReader> segments_;
  std::size_t size_ = 0;
  std::optional<termdict::TermInfo> first_;
  std::vector<std::optional<termdict::TermInfo>> rest_;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, IndexRecordOption index_record_option, scoring::Bm25Weight similarity_weight,
             bool scoring_enabled, SegmentTermInfos segment_term_infos = {})
      : term_(std::move(term)),
        index_record_option_(index_record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled),
        segment_term_infos_(std::move(segment_term_infos)) {}

  [[nodiscard]] TessaryResult<TermOrEmptyOrAllScorer> specialized_scorer(const SegmentReader& reader,
                                                                         Score boost) const;
  // The scorer `specialized_scorer` picks, with a term scorer built at the
  // end of `terms` rather than returned, so that a union's scorers are built
  // where they stay: `Term` when one was appended, `Empty` or `All` (nothing
  // appended) otherwise. On an error nothing is appended.
  [[nodiscard]] TessaryResult<ScorerKind> append_scorer(const SegmentReader& reader, Score boost,
                                                        std::vector<TermScorer>& terms) const;

  // The term scorer, an `EmptyScorer`, or the `AllScorer` (score 1.0
  // whatever the boost).
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // The BM25 explanation with the note "Term=<term>"; "does not match" for a
  // document the term is not in.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  [[nodiscard]] TessaryResult<std::uint32_t> count(const SegmentReader& reader) const override;
  [[nodiscard]] TessaryResult<void> for_each(const SegmentReader& reader, ScoredDocCallback callback) const override;
  [[nodiscard]] TessaryResult<void> for_each_no_score(const SegmentReader& reader,
                                                      DocBlockCallback callback) const override;
  [[nodiscard]] TessaryResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                     PruningCallback callback) const override;

  [[nodiscard]] const Term& term() const noexcept { return term_; }
  [[nodiscard]] IndexRecordOption index_record_option() const noexcept { return index_record_option_; }
  [[nodiscard]] const scoring::Bm25Weight& similarity_weight() const noexcept { return similarity_weight_; }
  [[nodiscard]] bool scoring_enabled() const noexcept { return scoring_enabled_; }

 private:
  // The choice of `specialized_scorer`; a term scorer's parts are handed to
  // `build` (postings, field norms, BM25 weight, block bound) to be built
  // where the caller keeps it.
  template <class Build>
  [[nodiscard]] TessaryResult<ScorerKind> build_scorer(const SegmentReader& reader, Score boost, Build&& build) const;

  Term term_;
  IndexRecordOption index_record_option_;
  scoring::Bm25Weight similarity_weight_;
  bool scoring_enabled_;
  SegmentTermInfos segment_term_infos_;
};

}  // namespace tessary::query
