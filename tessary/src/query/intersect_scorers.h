// The conjunction of scorers: an `Intersection` as a scorer, and the
// builder the boolean weight uses for its required clauses.
//
// `intersect_scorers` answers without building an intersection where it
// can: no scorer gives an `EmptyScorer`, one scorer is returned as it is,
// and scorers without a common document give an `EmptyScorer` (the members
// are dropped). Otherwise the scorers are sorted by cost (stable), aligned
// on their first common document, and intersected; when the two cheapest
// are term scorers they are held by value, so the hot loop runs without
// virtual calls on them. `num_docs` (the segment's alive documents) serves
// only the size estimate.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tessary/src/docset/intersection.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <class TScorer, class TOtherScorer = TScorer>
class IntersectionScorer final : public Scorer {
 public:
  explicit IntersectionScorer(docset::Intersection<TScorer, TOtherScorer> intersection)
      : intersection_(std::move(intersection)) {}

  DocId advance() override { return intersection_.advance(); }
  DocId seek(DocId target) override { return intersection_.seek(target); }
  docset::SeekDangerResult seek_danger(DocId target) override { return intersection_.seek_danger(target); }
  [[nodiscard]] DocId doc() const override { return intersection_.doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return intersection_.size_hint(); }
  [[nodiscard]] std::uint64_t cost() const override { return intersection_.cost(); }
  [[nodiscard]] Score score() override { return intersection_.score(); }

  [[nodiscard]] docset::Intersection<TScorer, TOtherScorer>& intersection() noexcept { return intersection_; }

 private:
  docset::Intersection<TScorer, TOtherScorer> intersection_;
};

[[nodiscard]] std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                                        std::uint32_t num_docs);

}  // namespace tessary::query
