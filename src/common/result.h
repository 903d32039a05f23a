// Errors as values.
//
// `Result<T, E>` is `tl::expected<T, E>` so it can become `std::expected`
// later without touching callers. Propagate with TRY / ASSIGN_OR_RETURN; core
// code never calls `.value()` (it throws). The error of the inner call is
// converted to the caller's error type, so an error type that is
// constructible from another one (a wrapping store error, say) propagates
// through these macros unchanged.
#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace quorvex {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
using Unexpected = tl::unexpected<E>;

template <class E>
[[nodiscard]] auto make_error(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quorvex

#define QUORVEX_CONCAT_INNER(a, b) a##b
#define QUORVEX_CONCAT(a, b) QUORVEX_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result and returns its error from the enclosing
// function when it holds one; the value, if any, is discarded.
#define TRY(expr)                                                     \
  do {                                                                \
    auto&& quorvex_try_result_ = (expr);                              \
    if (!quorvex_try_result_) {                                       \
      return ::tl::unexpected(std::move(quorvex_try_result_).error()); \
    }                                                                 \
  } while (false)

// ASSIGN_OR_RETURN(lhs, expr): `lhs` may be a declaration (`auto x`) or an
// existing variable.
#define ASSIGN_OR_RETURN(lhs, expr) \
  QUORVEX_ASSIGN_OR_RETURN_IMPL(QUORVEX_CONCAT(quorvex_result_, __LINE__), lhs, expr)

#define QUORVEX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)    \
  auto tmp = (expr);                                     \
  if (!tmp) {                                            \
    return ::tl::unexpected(std::move(tmp).error());     \
  }                                                      \
  lhs = std::move(*tmp)
