// The documents that at least `minimum_matches_required` of the members
// match, with their combined scores.
//
// The members are merged through a binary heap ordered by their current
// document: a candidate collects every member on it (their scores go to
// the combiner in the order the heap gives them up, so sums may differ in
// the last bit from another heap's), and is kept once enough of them hold
// it. With fewer members than required it is empty from the start.
// `size_hint` and `cost` are the largest of the remaining members' (0
// without any); the other operations are the doc-set defaults.
//
// Owns its members. One segment, one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tessary/src/query/score_combiner.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <ScoreCombiner C>
class Disjunction final : public Scorer {
 public:
  Disjunction(std::vector<std::unique_ptr<Scorer>> members, C score_combiner, std::size_t minimum_matches_required)
      : score_combiner_(std::move(score_combiner)), minimum_matches_required_(minimum_matches_required) {
    chains_.reserve(members.size());
    for (auto& member : members) {
      const DocId doc = member->doc();
      chains_.push_back(ScorerWrapper{std::move(member), doc});
    }
    std::make_heap(chains_.begin(), chains_.end(), later);
    if (chains_.size() >= minimum_matches_required_) advance();
  }

  DocId advance() override {
    std::size_t matches = 0;
    while (!chains_.empty()) {
      std::pop_heap(chains_.begin(), chains_.end(), later);
      ScorerWrapper& top = chains_.back();
      if (top.current_doc == TERMINATED) {
        chains_.pop_back();
        continue;
      }
      if (top.current_doc != current_doc_) {
        if (matches >= minimum_matches_required_) {
          std::push_heap(chains_.begin(), chains_.end(), later);
          current_score_ = score_combiner_.score();
          return current_doc_;
        }
        matches = 0;
        current_doc_ = top.current_doc;
        score_combiner_.clear();
      }
      ++matches;
      score_combiner_.update(*top.scorer);
      top.current_doc = top.scorer->advance();
      std::push_heap(chains_.begin(), chains_.end(), later);
    }
    if (matches < minimum_matches_required_) current_doc_ = TERMINATED;
    current_score_ = score_combiner_.score();
    return current_doc_;
  }

  [[nodiscard]] DocId doc() const override { return current_doc_; }
  [[nodiscard]] std::uint32_t size_hint() const override {
    std::uint32_t largest = 0;
    for (const ScorerWrapper& chain : chains_) largest = std::max(largest, chain.scorer->size_hint());
    return largest;
  }
  [[nodiscard]] std::uint64_t cost() const override {
    std::uint64_t largest = 0;
    for (const ScorerWrapper& chain : chains_) largest = std::max(largest, chain.scorer->cost());
    return largest;
  }
  [[nodiscard]] Score score() override { return current_score_; }

 private:
  struct ScorerWrapper {
    std::unique_ptr<Scorer> scorer;
    DocId current_doc;
  };
  // The heap's top is the smallest current document.
  static bool later(const ScorerWrapper& a, const ScorerWrapper& b) { return a.current_doc > b.current_doc; }

  std::vector<ScorerWrapper> chains_;
  C score_combiner_;
  std::size_t minimum_matches_required_;
  DocId current_doc_ = TERMINATED;
  Score current_score_ = 0.0f;
};

}  // namespace tessary::query
