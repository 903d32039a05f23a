/*
 * Joins scorers into one that yields their common documents, settling the trivial cases first and
 * then choosing between a term-specialised intersection and a generic one.
 */
#include "tessary/src/query/intersect_scorers.h"

#include <algorithm>

#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/term_scorer.h"

namespace tessary::query {

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  // Sorted before the split below, so that slots 0 and 1 hold the cheapest: costs 50, 5, 20 become
  // 5, 20, 50, and 50 goes to the others.
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const std::unique_ptr<Scorer>& a, const std::unique_ptr<Scorer>& b) { return a->cost() < b->cost(); });
  if (docset::go_to_first_doc(scorers) == TERMINATED) return std::make_unique<EmptyScorer>();
  std::vector<std::unique_ptr<Scorer>> others;
  // The early returns leave at least two scorers, so this unsigned subtraction cannot wrap.
  others.reserve(scorers.size() - 2);
  for (std::size_t i = 2; i < scorers.size(); ++i) others.push_back(std::move(scorers[i]));
  // Both kinds are checked before either downcast; one scorer of another kind sends the pair down
  // the generic path.
  if (scorers[0]->kind() == ScorerKind::Term && scorers[1]->kind() == ScorerKind::Term) {
    std::unique_ptr<TermScorer> left = downcast<TermScorer>(scorers[0]);
    std::unique_ptr<TermScorer> right = downcast<TermScorer>(scorers[1]);
    return std::make_unique<IntersectionScorer<TermScorer, std::unique_ptr<Scorer>>>(
        docset::Intersection<TermScorer, std::unique_ptr<Scorer>>(std::move(*left), std::move(*right),
                                                                  std::move(others), num_docs));
  }
  return std::make_unique<IntersectionScorer<std::unique_ptr<Scorer>>>(docset::Intersection<std::unique_ptr<Scorer>>(
      std::move(scorers[0]), std::move(scorers[1]), std::move(others), num_docs));
}

}  // namespace tessary::query
