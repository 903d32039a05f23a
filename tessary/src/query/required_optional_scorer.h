// The documents of a required scorer, scored with an optional scorer's
// score added where it matches too.
//
// Only the required scorer moves with the walk; the optional one is sought
// to the current document when a score is asked, so it moves only as far
// as the scored documents require. The score of a document is computed
// once and cached until the next move. With `SumCombiner` it is
// (0 + required) + optional; with `DoNothingCombiner` it is 1.0 and no
// part is asked for a score, though the optional scorer is still moved
// along.
//
// Owns both parts. One segment, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "tessary/src/query/score_combiner.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <ScoreCombiner C>
class RequiredOptionalScorer final : public Scorer {
 public:
  // Moves neither part.
  RequiredOptionalScorer(std::unique_ptr<Scorer> req_scorer, std::unique_ptr<Scorer> opt_scorer)
      : req_scorer_(std::move(req_scorer)), opt_scorer_(std::move(opt_scorer)) {}

  DocId advance() override {
    score_cache_.reset();
    return req_scorer_->advance();
  }
  DocId seek(DocId target) override {
    score_cache_.reset();
    return req_scorer_->seek(target);
  }
  docset::SeekDangerResult seek_danger(DocId target) override {
    score_cache_.reset();
    return req_scorer_->seek_danger(target);
  }
  [[nodiscard]] DocId doc() const override { return req_scorer_->doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return req_scorer_->size_hint(); }
  [[nodiscard]] std::uint64_t cost() const override { return req_scorer_->cost(); }

  [[nodiscard]] Score score() override {
    if (score_cache_) return *score_cache_;
    const DocId doc = req_scorer_->doc();
    C combiner;
    combiner.update(*req_scorer_);
    if (opt_scorer_->doc() <= doc && opt_scorer_->seek(doc) == doc) combiner.update(*opt_scorer_);
    score_cache_ = combiner.score();
    return *score_cache_;
  }

 private:
  std::unique_ptr<Scorer> req_scorer_;
  std::unique_ptr<Scorer> opt_scorer_;
  std::optional<Score> score_cache_;
};

}  // namespace tessary::query
