// The scorer contract: a doc set that also scores its current document.
//
// `kind` names the concrete type, so that code combining scorers can
// recognise a term scorer (or an all/empty scorer) behind an owned
// `std::unique_ptr<Scorer>` and take it by value (`downcast`). Code that
// knows the concrete type holds it by value and calls it without virtual
// dispatch: the concrete scorers are final.
//
// `score` is asked only while `doc()` is not TERMINATED. A scorer belongs
// to one segment and one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "tessary/src/docset/doc_set.h"

namespace tessary::query {

using docset::DocSet;
using Score = float;

enum class ScorerKind : std::uint8_t {
  Other = 0,
  Term,
  All,
  Empty,
  Boost,
  Const,
};

class Scorer : public DocSet {
 public:
  [[nodiscard]] virtual ScorerKind kind() const noexcept { return ScorerKind::Other; }
  [[nodiscard]] virtual Score score() = 0;
};

// The scorer behind `scorer` as a `T` (a type with a static `KIND`), or
// null when it is another type.
template <class T>
[[nodiscard]] T* downcast(Scorer& scorer) noexcept {
  return scorer.kind() == T::KIND ? static_cast<T*>(&scorer) : nullptr;
}
template <class T>
[[nodiscard]] const T* downcast(const Scorer& scorer) noexcept {
  return scorer.kind() == T::KIND ? static_cast<const T*>(&scorer) : nullptr;
}
// Takes the owned scorer as a `T` when it is one; otherwise returns null
// and leaves `scorer` untouched.
template <class T>
[[nodiscard]] std::unique_ptr<T> downcast(std::unique_ptr<Scorer>& scorer) noexcept {
  if (!scorer || scorer->kind() != T::KIND) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(scorer.release()));
}

}  // namespace tessary::query
