// The ends of a range query: bounds, ranges of two bounds, and the functions
// that carry a bound over to another value type.
//
// A bound is `Included`(value), `Excluded`(value) or `Unbounded`, in that
// order. `BoundsRange` holds a lower and an upper bound of one value type
// (terms, byte strings, 64-bit integers and floats, IPv6 addresses).
//
// Thread safety: plain values. Errors: the fallible mappings return the first
// error of the caller's function; nothing else fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/result.h"

namespace tessary {

enum class BoundKind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

template <class T>
class Bound {
 public:
  using value_type = T;

  // Unbounded.
  Bound() = default;
  [[nodiscard]] static Bound included(T value) { return Bound(BoundKind::Included, std::move(value)); }
  [[nodiscard]] static Bound excluded(T value) { return Bound(BoundKind::Excluded, std::move(value)); }
  [[nodiscard]] static Bound unbounded() { return Bound(); }
  // A bound of `kind` over `value`; `value` is dropped for `Unbounded`.
  [[nodiscard]] static Bound with_kind(BoundKind kind, T value) {
    return kind == BoundKind::Unbounded ? Bound() : Bound(kind, std::move(value));
  }

  [[nodiscard]] BoundKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_included() const noexcept { return kind_ == BoundKind::Included; }
  [[nodiscard]] bool is_excluded() const noexcept { return kind_ == BoundKind::Excluded; }
  [[nodiscard]] bool is_unbounded() const noexcept { return kind_ == BoundKind::Unbounded; }
  // The value of an `Included` or `Excluded` bound; nullptr for `Unbounded`.
  [[nodiscard]] const T* value() const noexcept { return std::get_if<1>(&value_); }

  // "Included(5)", "Excluded(\"a\")", "Unbounded".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Bound&, const Bound&) = default;

 private:
  Bound(BoundKind kind, T value) : kind_(kind), value_(std::in_place_index<1>, std::move(value)) {}

  BoundKind kind_ = BoundKind::Unbounded;
  // monostate exactly when unbounded.
  std::variant<std::monostate, T> value_;
};

// The answer of a bound transformation: a whole new bound, or a new value
// that keeps the old bound's kind.
template <class T>
class TransformBound {
 public:
  using value_type = T;
  enum class Kind : std::uint8_t { NewBound = 0, Existing = 1 };

  [[nodiscard]] static TransformBound new_bound(Bound<T> bound) {
    return TransformBound(std::in_place_index<0>, std::move(bound));
  }
  [[nodiscard]] static TransformBound existing(T value) {
    return TransformBound(std::in_place_index<1>, std::move(value));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(answer_.index()); }

  // The bound that replaces `old`.
  template <class Old>
  [[nodiscard]] Bound<T> apply_to(const Bound<Old>& old) && {
    if (answer_.index() == 0) return std::get<0>(std::move(answer_));
    return Bound<T>::with_kind(old.kind(), std::get<1>(std::move(answer_)));
  }

 private:
  template <std::size_t I, class V>
  TransformBound(std::in_place_index_t<I> tag, V&& v) : answer_(tag, std::forward<V>(v)) {}

  std::variant<Bound<T>, T> answer_;
};

// `f` applied to the value of `bound`; the kind stays.
template <class T, class F>
[[nodiscard]] auto map_bound(const Bound<T>& bound, F&& f) -> Bound<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  return Bound<U>::with_kind(bound.kind(), f(*bound.value()));
}

// The same for a fallible `f` returning `quorvex::Result<U, E>`; its error
// is returned.
template <class T, class F>
[[nodiscard]] auto map_bound_res(const Bound<T>& bound, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  using U = typename R::value_type;
  using E = typename R::error_type;
  using Out = quorvex::Result<Bound<U>, E>;
  if (bound.is_unbounded()) return Out(Bound<U>::unbounded());
  R mapped = f(*bound.value());
  if (!mapped) return Out(quorvex::Unexpected<E>(std::move(mapped).error()));
  return Out(Bound<U>::with_kind(bound.kind(), std::move(*mapped)));
}

// For an `Included` or `Excluded` bound, calls the fallible `f` (returning
// `quorvex::Result<TransformBound<U>, E>`) on its value: a `NewBound` answer
// replaces the bound, an `Existing` answer keeps its kind with the new value.
// `Unbounded` stays `Unbounded` and `f` is not called.
template <class T, class F>
[[nodiscard]] auto transform_bound_inner_res(const Bound<T>& bound, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  using U = typename R::value_type::value_type;
  using E = typename R::error_type;
  using Out = quorvex::Result<Bound<U>, E>;
  if (bound.is_unbounded()) return Out(Bound<U>::unbounded());
  R answer = f(*bound.value());
  if (!answer) return Out(quorvex::Unexpected<E>(std::move(answer).error()));
  return Out(std::move(*answer).apply_to(bound));
}

template <class T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  BoundsRange() = default;
  BoundsRange(Bound<T> lower, Bound<T> upper) : lower_bound(std::move(lower)), upper_bound(std::move(upper)) {}

  // A range of another type with `f` applied to the value of each end.
  template <class F>
  [[nodiscard]] auto map_bound(F&& f) const {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return BoundsRange<U>(tessary::map_bound(lower_bound, f), tessary::map_bound(upper_bound, f));
  }

  // "BoundsRange { lower_bound: Included(5), upper_bound: Unbounded }".
  [[nodiscard]] std::string debug_string() const {
    return fmt::format("BoundsRange {{ lower_bound: {}, upper_bound: {} }}", lower_bound.debug_string(),
                       upper_bound.debug_string());
  }

  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

namespace bounds_detail {

// The debug form of a bound's value: the value's own `debug_string()` when
// it has one, quoted text for strings, decimal for integers, the shared
// float rendering for floats, a bracketed list for byte sequences.
template <class T>
std::string value_debug(const T& value) {
  if constexpr (requires { { value.debug_string() } -> std::convertible_to<std::string>; }) {
    return value.debug_string();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quorvex::debug_str(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_same_v<T, float>) {
    return quorvex::format_f32(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return quorvex::format_f64(static_cast<double>(value));
  } else if constexpr (std::ranges::input_range<T> && std::integral<std::ranges::range_value_t<T>>) {
    return quorvex::debug_list(value);
  } else {
    static_assert(sizeof(T) == 0, "give the bound's value type a debug_string() member");
  }
}

}  // namespace bounds_detail

template <class T>
std::string Bound<T>::debug_string() const {
  switch (kind_) {
    case BoundKind::Included:
      return "Included(" + bounds_detail::value_debug(*value()) + ")";
    case BoundKind::Excluded:
      return "Excluded(" + bounds_detail::value_debug(*value()) + ")";
    case BoundKind::Unbounded:
      break;
  }
  return "Unbounded";
}

}  // namespace tessary
