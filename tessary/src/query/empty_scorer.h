// The scorer of no document: exhausted from the start, score 0.0.
#pragma once

#include <cstdint>

#include "tessary/src/query/scorer.h"

namespace tessary::query {

class EmptyScorer final : public Scorer {
 public:
  static constexpr ScorerKind KIND = ScorerKind::Empty;

  [[nodiscard]] ScorerKind kind() const noexcept override { return KIND; }
  DocId advance() override { return TERMINATED; }
  [[nodiscard]] DocId doc() const override { return TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return 0; }
  [[nodiscard]] Score score() override { return 0.0f; }
};

}  // namespace tessary::query
