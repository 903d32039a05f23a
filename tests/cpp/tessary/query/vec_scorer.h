// A scorer over a list of (doc, score) pairs for the tests of the combining
// scorers: only the operations every scorer must provide (the rest are the
// defaults), an optional cost, and a log of the targets it was probed with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/src/query/scorer.h"

namespace tessary::query::testing {

class VecScorer final : public Scorer {
 public:
  VecScorer(std::vector<DocId> docs, std::vector<Score> scores, std::optional<std::uint64_t> cost = std::nullopt)
      : docs_(std::move(docs)), scores_(std::move(scores)), cost_(cost) {}
  // Every document scoring `score`.
  VecScorer(std::vector<DocId> docs, Score score) : docs_(std::move(docs)), scores_(docs_.size(), score) {}

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  docset::SeekDangerResult seek_danger(DocId target) override {
    probes_->push_back(target);
    return docset::default_seek_danger(*this, target);
  }
  [[nodiscard]] DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  [[nodiscard]] std::uint64_t cost() const override { return cost_ ? *cost_ : size_hint(); }
  [[nodiscard]] Score score() override {
    ++*score_calls_;
    return scores_.at(pos_);
  }

  // Shared with the test, which keeps them after the scorer is handed over.
  [[nodiscard]] std::shared_ptr<std::vector<DocId>> probes() const { return probes_; }
  [[nodiscard]] std::shared_ptr<std::size_t> score_calls() const { return score_calls_; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::optional<std::uint64_t> cost_;
  std::size_t pos_ = 0;
  std::shared_ptr<std::vector<DocId>> probes_ = std::make_shared<std::vector<DocId>>();
  std::shared_ptr<std::size_t> score_calls_ = std::make_shared<std::size_t>(0);
};

inline std::unique_ptr<Scorer> vec_scorer(std::vector<DocId> docs, Score score) {
  return std::make_unique<VecScorer>(std::move(docs), score);
}

// Walks what is left of a scorer, with scores.
inline std::vector<std::pair<DocId, Score>> drain_scored(Scorer& scorer) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.emplace_back(d, scorer.score());
  return out;
}

}  // namespace tessary::query::testing
