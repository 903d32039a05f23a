/*
 * Turns a stored error variant into text in two forms and exposes a wrapped lower-level cause.
 * Both renderers visit the same variant and pick a branch by its type at compile time, so the
 * display and debug wordings are kept in two parallel chains that must be edited together. Nothing
 * here changes the error, and the methods can be called in any order.
 */
#include "src/vector/hnsw/error.h"

#include <fmt/format.h>

#include <type_traits>

#include "src/common/debug_format.h"

namespace quorvex::hnsw {

std::string HNSWError::to_string() const {
  // The explicit string return type is required: std::visit needs one result type for every
  // alternative, while some branches return a literal and others a std::string.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // e is a const reference, so T is the decayed type; comparing decltype(e) directly would
        // match no branch.
        if constexpr (std::is_same_v<T, DimensionMismatch>) {
          return fmt::format("Dimension mismatch: expected {}, got {}", e.expected, e.actual);
        } else if constexpr (std::is_same_v<T, VectorNotFound>) {
          return fmt::format("Vector not found: id {}", e.id);
        } else if constexpr (std::is_same_v<T, NodeNotFound>) {
          return fmt::format("Node not found: id {}", e.id);
        } else if constexpr (std::is_same_v<T, InvalidLevel>) {
          return fmt::format("Invalid level: {} exceeds max_levels {}", e.level, e.max_levels);
        } else if constexpr (std::is_same_v<T, EmptyIndex>) {
          return "Index is empty (no entry point)";
        } else if constexpr (std::is_same_v<T, InvalidSearchParams>) {
          // The values are printed as given, so k=10 with ef=5 yields "k=10, ef=5" followed by the
          // rule it broke, ef >= k.
          return fmt::format(
              "Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k", e.k, e.ef);
        } else if constexpr (std::is_same_v<T, InvalidVector>) {
          return "Vector contains invalid values (NaN or Infinity)";
        } else if constexpr (std::is_same_v<T, InvalidBatchSize>) {
          return fmt::format("Invalid batch size: {}. Must be > 0 and < max_elements", e.count);
        } else if constexpr (std::is_same_v<T, Storage>) {
          return "Storage error: " + e.text;
        } else if constexpr (std::is_same_v<T, Serialization>) {
          return "Serialization error: " + e.error.message();
        } else if constexpr (std::is_same_v<T, Io>) {
          return "IO error: " + e.error.to_string();
        } else if constexpr (std::is_same_v<T, InvalidParams>) {
          return "Invalid parameters: " + e.text;
        } else {
          // Reached only by the last alternative. A variant added without its own branch lands
          // here and stops the build instead of being reported as an internal error.
          static_assert(std::is_same_v<T, Internal>);
          return fmt::format("Internal error: {}. This is a bug, please report it.", e.text);
        }
      },
      variant_);
}

std::string HNSWError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DimensionMismatch>) {
          // Doubled braces are fmt's escape for literal ones; single braces take the values.
          return fmt::format("DimensionMismatch {{ expected: {}, actual: {} }}", e.expected,
                             e.actual);
        } else if constexpr (std::is_same_v<T, VectorNotFound>) {
          return fmt::format("VectorNotFound({})", e.id);
        } else if constexpr (std::is_same_v<T, NodeNotFound>) {
          return fmt::format("NodeNotFound({})", e.id);
        } else if constexpr (std::is_same_v<T, InvalidLevel>) {
          return fmt::format("InvalidLevel {{ level: {}, max_levels: {} }}", e.level,
                             e.max_levels);
        } else if constexpr (std::is_same_v<T, EmptyIndex>) {
          return "EmptyIndex";
        } else if constexpr (std::is_same_v<T, InvalidSearchParams>) {
          return fmt::format("InvalidSearchParams {{ k: {}, ef: {} }}", e.k, e.ef);
        } else if constexpr (std::is_same_v<T, InvalidVector>) {
          return "InvalidVector";
        } else if constexpr (std::is_same_v<T, InvalidBatchSize>) {
          return fmt::format("InvalidBatchSize({})", e.count);
        } else if constexpr (std::is_same_v<T, Storage>) {
          return "Storage(" + debug_str(e.text) + ")";
        } else if constexpr (std::is_same_v<T, Serialization>) {
          // The codec error contributes its message, passed through debug_str like the free-text
          // variants.
          return "Serialization(" + debug_str(e.error.message()) + ")";
        } else if constexpr (std::is_same_v<T, Io>) {
          // The I/O error supplies its own debug form, so it is nested without debug_str.
          return "Io(" + e.error.debug_string() + ")";
        } else if constexpr (std::is_same_v<T, InvalidParams>) {
          return "InvalidParams(" + debug_str(e.text) + ")";
        } else {
          static_assert(std::is_same_v<T, Internal>);
          return "Internal(" + debug_str(e.text) + ")";
        }
      },
      variant_);
}

// get_if yields null for a non-matching alternative, so at most one test succeeds. The cause is
// copied into the result, which therefore stays valid after this error is destroyed.
std::optional<HNSWError::Source> HNSWError::source() const {
  if (const auto* s = std::get_if<Serialization>(&variant_)) return Source(s->error);
  if (const auto* io = std::get_if<Io>(&variant_)) return Source(io->error);
  // No compile-time check guards this fallback: a new variant that wraps a cause needs its own
  // test above, or it reports none.
  return std::nullopt;
}

}  // namespace quorvex::hnsw
