// `HNSWError`, the one error type the vector index returns (as a value,
// never thrown). The display text of every variant is fixed; the store wraps
// it into its own message-carrying error, so the wording reaches callers
// unchanged. Copyable and immutable; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "src/common/codec.h"
#include "src/common/io_error.h"

namespace quorvex::hnsw {

class HNSWError {
 public:
  // Variants in declared order; each carries the fields of its display text.
  struct DimensionMismatch {
    std::size_t expected = 0;
    std::size_t actual = 0;
  };
  struct VectorNotFound {
    std::uint32_t id = 0;
  };
  struct NodeNotFound {
    std::uint32_t id = 0;
  };
  struct InvalidLevel {
    std::size_t level = 0;
    std::size_t max_levels = 0;
  };
  struct EmptyIndex {};
  struct InvalidSearchParams {
    std::size_t k = 0;
    std::size_t ef = 0;
  };
  struct InvalidVector {};
  struct InvalidBatchSize {
    std::size_t count = 0;
  };
  struct Storage {
    std::string text;
  };
  // The compact serialisation's error.
  struct Serialization {
    codec::CodecError error;
  };
  struct Io {
    IoError error;
  };
  struct InvalidParams {
    std::string text;
  };
  struct Internal {
    std::string text;
  };

  using Variant = std::variant<DimensionMismatch, VectorNotFound, NodeNotFound, InvalidLevel,
                               EmptyIndex, InvalidSearchParams, InvalidVector, InvalidBatchSize,
                               Storage, Serialization, Io, InvalidParams, Internal>;

  // Implicit on purpose: `return make_error(HNSWError::EmptyIndex{})` and
  // `HNSWError e = HNSWError::InvalidVector{}` read as the design does.
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  HNSWError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT

  // An I/O error becomes Io and a codec error Serialization, so TRY and
  // ASSIGN_OR_RETURN propagate them into functions returning HNSWError.
  HNSWError(IoError error) : variant_(Io{std::move(error)}) {}                    // NOLINT
  HNSWError(codec::CodecError error) : variant_(Serialization{std::move(error)}) {}  // NOLINT

  [[nodiscard]] static HNSWError storage(std::string text) { return Storage{std::move(text)}; }
  [[nodiscard]] static HNSWError internal(std::string text) { return Internal{std::move(text)}; }

  [[nodiscard]] const Variant& variant() const { return variant_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  // The display text, e.g. "Dimension mismatch: expected 3, got 4".
  [[nodiscard]] std::string to_string() const;
  // Names the variant and its fields, e.g. "DimensionMismatch { expected: 3, actual: 4 }".
  [[nodiscard]] std::string debug_string() const;

  // The wrapped cause of `Serialization` and `Io`; none for the other
  // variants. `cause` answers the same.
  using Source = std::variant<codec::CodecError, IoError>;
  [[nodiscard]] std::optional<Source> source() const;
  [[nodiscard]] std::optional<Source> cause() const { return source(); }

 private:
  Variant variant_;
};

}  // namespace quorvex::hnsw
