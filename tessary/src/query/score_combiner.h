// How the scores of the sub-scorers matching one document become one.
//
// A combiner is a small value owned by one scorer and one thread: `update`
// takes a sub-scorer positioned on the current document into account,
// `clear` resets it, `score` gives the result. The scorers that combine are
// templates over the combiner type and get it from a factory, a function
// returning a fresh, empty combiner on every call; the factory is shared
// and callable from several threads at once.
#pragma once

#include <concepts>
#include <functional>

#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <class C>
concept ScoreCombiner = std::default_initializable<C> && requires(C c, const C cc, Scorer& scorer) {
  c.update(scorer);
  c.clear();
  { cc.score() } -> std::same_as<Score>;
};

// The sum of the sub-scores, in f32, in the order of the `update` calls.
class SumCombiner {
 public:
  template <class S>
  void update(S& scorer) {
    score_ += scorer.score();
  }
  void clear() noexcept { score_ = 0.0f; }
  [[nodiscard]] Score score() const noexcept { return score_; }

 private:
  Score score_ = 0.0f;
};

// For walks that need no score: never asks a sub-scorer, always 1.0.
class DoNothingCombiner {
 public:
  template <class S>
  void update(S& /*scorer*/) noexcept {}
  void clear() noexcept {}
  [[nodiscard]] Score score() const noexcept { return 1.0f; }
};

template <ScoreCombiner C>
using ScoreCombinerFn = std::function<C()>;

// A factory of empty combiners of type C; it captures nothing, so any
// number of threads may call it at once.
template <ScoreCombiner C>
[[nodiscard]] ScoreCombinerFn<C> score_combiner_fn() {
  return [] { return C(); };
}

}  // namespace tessary::query
