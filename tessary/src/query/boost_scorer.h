// A scorer whose scores are another scorer's times a constant boost.
//
// Every doc-set operation goes to the wrapped scorer, the defaultable ones
// included, so the wrapped scorer's own `fill_buffer` and counts are used.
// `S` is the wrapped scorer's type, held by value (`AllScorer` where the
// system builds one), or `std::unique_ptr<Scorer>` for any scorer.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "tessary/src/query/scorer.h"

namespace tessary::query {

template <class S>
class BoostScorer final : public Scorer {
 public:
  BoostScorer(S underlying, Score boost) : underlying_(std::move(underlying)), boost_(boost) {}

  // Shared by every wrapped type, so `downcast` does not apply.
  [[nodiscard]] ScorerKind kind() const noexcept override { return ScorerKind::Boost; }
  DocId advance() override { return inner().advance(); }
  DocId seek(DocId target) override { return inner().seek(target); }
  docset::SeekDangerResult seek_danger(DocId target) override { return inner().seek_danger(target); }
  std::size_t fill_buffer(docset::CollectBlock& buffer) override { return inner().fill_buffer(buffer); }
  [[nodiscard]] DocId doc() const override { return inner().doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return inner().size_hint(); }
  [[nodiscard]] std::uint64_t cost() const override { return inner().cost(); }
  std::uint32_t count(const fastfield::AliveBitSet& alive_bitset) override { return inner().count(alive_bitset); }
  std::uint32_t count_including_deleted() override { return inner().count_including_deleted(); }
  [[nodiscard]] Score score() override { return inner().score() * boost_; }

  [[nodiscard]] Score boost() const noexcept { return boost_; }

 private:
  static constexpr bool OWNED_POINTER = std::is_same_v<S, std::unique_ptr<Scorer>>;
  auto& inner() {
    if constexpr (OWNED_POINTER) {
      return *underlying_;
    } else {
      return underlying_;
    }
  }
  const auto& inner() const {
    if constexpr (OWNED_POINTER) {
      return *underlying_;
    } else {
      return underlying_;
    }
  }

  S underlying_;
  Score boost_;
};

}  // namespace tessary::query
