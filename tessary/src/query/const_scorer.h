// A doc set with one fixed score for every document.
//
// `advance`, `seek`, `fill_buffer`, `doc`, `size_hint` and `cost` go to the
// wrapped doc set (held by value: a `BitSetDocSet`, a range doc set, an
// `AllScorer`); `seek_danger` and the counts are the default loops over
// this scorer.
#pragma once

#include <utility>

#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <class D>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(D docset, Score score) : docset_(std::move(docset)), score_(score) {}

  // Shared by every wrapped type, so `downcast` does not apply.
  [[nodiscard]] ScorerKind kind() const noexcept override { return ScorerKind::Const; }
  DocId advance() override { return docset_.advance(); }
  DocId seek(DocId target) override { return docset_.seek(target); }
  std::size_t fill_buffer(docset::CollectBlock& buffer) override { return docset_.fill_buffer(buffer); }
  [[nodiscard]] DocId doc() const override { return docset_.doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return docset_.size_hint(); }
  [[nodiscard]] std::uint64_t cost() const override { return docset_.cost(); }
  [[nodiscard]] Score score() override { return score_; }

  [[nodiscard]] const D& docset() const noexcept { return docset_; }

 private:
  D docset_;
  Score score_;
};

}  // namespace tessary::query
