// The borrowed view through which every document value is read.
//
// `ReferenceValueLeaf` is one leaf: text, bytes and facets borrow from the
// value they were taken from (an `OwnedValue` or a `CompactDoc`'s node
// data) and live no longer than it; a pre-tokenized string is an owned,
// shared copy. `ReferenceValue<ArrayIter, ObjectIter>` is a leaf, or an
// iterator over an array's elements or an object's (key, value) pairs; each
// iterator's `next()` returns the next item or none at the end.
//
// A type is a value (the `Value` concept) when it offers `as_value()`;
// `OwnedValue` and `CompactDocValue` are the two.
//
// Plain values; belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "tessary/common/datetime.h"
#include "tessary/src/schema/ip_addr.h"
#include "tessary/src/tokenizer/pre_tokenized.h"

namespace tessary::document {

using tokenizer::PreTokenizedString;

// An encoded facet string, borrowed.
struct FacetStr {
  std::string_view encoded;
};
// Borrowed bytes.
struct BytesView {
  std::span<const std::uint8_t> bytes;
};

class ReferenceValueLeaf {
 public:
  // In this order: Null, Str, U64, I64, F64, Date, Facet, Bytes, IpAddr,
  // Bool, PreTokStr.
  using Variant = std::variant<std::monostate, std::string_view, std::uint64_t, std::int64_t, double, DateTime,
                               FacetStr, BytesView, Ipv6Addr, bool, std::shared_ptr<const PreTokenizedString>>;

  ReferenceValueLeaf() = default;
  template <class T>
    requires std::constructible_from<Variant, T&&>
  ReferenceValueLeaf(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: each variant converts

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] bool is_null() const noexcept { return v_.index() == 0; }
  [[nodiscard]] std::optional<std::string_view> as_str() const { return get<std::string_view>(); }
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const { return get<std::uint64_t>(); }
  [[nodiscard]] std::optional<std::int64_t> as_i64() const { return get<std::int64_t>(); }
  [[nodiscard]] std::optional<double> as_f64() const { return get<double>(); }
  [[nodiscard]] std::optional<bool> as_bool() const { return get<bool>(); }
  [[nodiscard]] std::optional<DateTime> as_datetime() const { return get<DateTime>(); }
  [[nodiscard]] std::optional<Ipv6Addr> as_ip_addr() const { return get<Ipv6Addr>(); }
  // The encoded facet string.
  [[nodiscard]] std::optional<std::string_view> as_facet() const {
    const auto* f = std::get_if<FacetStr>(&v_);
    return f ? std::optional<std::string_view>(f->encoded) : std::nullopt;
  }
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> as_bytes() const {
    const auto* b = std::get_if<BytesView>(&v_);
    return b ? std::optional<std::span<const std::uint8_t>>(b->bytes) : std::nullopt;
  }
  [[nodiscard]] std::shared_ptr<const PreTokenizedString> into_pre_tokenized_text() const {
    const auto* p = std::get_if<std::shared_ptr<const PreTokenizedString>>(&v_);
    return p ? *p : nullptr;
  }

 private:
  template <class T>
  std::optional<T> get() const {
    const T* p = std::get_if<T>(&v_);
    return p ? std::optional<T>(*p) : std::nullopt;
  }

  Variant v_;
};

template <class ArrayIter, class ObjectIter>
class ReferenceValue {
 public:
  using Variant = std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter>;

  ReferenceValue(ReferenceValueLeaf leaf) : v_(std::in_place_index<0>, std::move(leaf)) {}  // NOLINT
  ReferenceValue(ArrayIter it) : v_(std::in_place_index<1>, std::move(it)) {}  // NOLINT
  ReferenceValue(ObjectIter it) : v_(std::in_place_index<2>, std::move(it)) {}  // NOLINT

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }
  // The leaf, or none for arrays and objects.
  [[nodiscard]] const ReferenceValueLeaf* as_leaf() const noexcept { return std::get_if<0>(&v_); }
  [[nodiscard]] ArrayIter* as_array() noexcept { return std::get_if<1>(&v_); }
  [[nodiscard]] ObjectIter* as_object() noexcept { return std::get_if<2>(&v_); }

  [[nodiscard]] std::optional<std::string_view> as_str() const { return leaf_get(&ReferenceValueLeaf::as_str); }
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const { return leaf_get(&ReferenceValueLeaf::as_u64); }
  [[nodiscard]] std::optional<std::int64_t> as_i64() const { return leaf_get(&ReferenceValueLeaf::as_i64); }
  [[nodiscard]] std::optional<double> as_f64() const { return leaf_get(&ReferenceValueLeaf::as_f64); }
  [[nodiscard]] std::optional<bool> as_bool() const { return leaf_get(&ReferenceValueLeaf::as_bool); }
  [[nodiscard]] std::optional<DateTime> as_datetime() const { return leaf_get(&ReferenceValueLeaf::as_datetime); }
  [[nodiscard]] std::optional<Ipv6Addr> as_ip_addr() const { return leaf_get(&ReferenceValueLeaf::as_ip_addr); }
  [[nodiscard]] std::optional<std::string_view> as_facet() const { return leaf_get(&ReferenceValueLeaf::as_facet); }
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> as_bytes() const {
    return leaf_get(&ReferenceValueLeaf::as_bytes);
  }
  [[nodiscard]] std::shared_ptr<const PreTokenizedString> into_pre_tokenized_text() const {
    const ReferenceValueLeaf* leaf = as_leaf();
    return leaf ? leaf->into_pre_tokenized_text() : nullptr;
  }

 private:
  template <class F>
  auto leaf_get(F f) const -> decltype((std::declval<const ReferenceValueLeaf&>().*f)()) {
    const ReferenceValueLeaf* leaf = as_leaf();
    if (leaf == nullptr) return std::nullopt;
    return (leaf->*f)();
  }

  Variant v_;
};

template <class V>
concept Value = requires(const V& v) { v.as_value(); };

}  // namespace tessary::document
