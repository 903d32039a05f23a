// Reaching a doc set held either by value or through an owning pointer.
//
// The combining doc sets (intersections, unions, exclusions) are templates
// over their members' type: a concrete final doc set held by value runs
// without virtual calls, an owned `std::unique_ptr` to the interface takes
// any member. `deref` gives the doc set in both cases.
#pragma once

#include <memory>
#include <type_traits>

namespace tessary::docset {

template <class T>
inline constexpr bool IS_OWNED_POINTER = false;
template <class T, class D>
inline constexpr bool IS_OWNED_POINTER<std::unique_ptr<T, D>> = true;

template <class T>
[[nodiscard]] constexpr decltype(auto) deref(T& member) noexcept {
  if constexpr (IS_OWNED_POINTER<std::remove_const_t<T>>) {
    return *member;
  } else {
    return (member);
  }
}

}  // namespace tessary::docset
