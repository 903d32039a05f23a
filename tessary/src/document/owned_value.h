// `OwnedValue`: a self-contained tree of document values.
//
// Used where a value must outlive the bytes it came from: decoded stored
// documents and values converted from JSON. An object is an ordered list of
// (key, value) pairs; keys may repeat and keep the order they were added in.
//
// Plain values; belong to one thread at a time, may be copied and moved
// freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/common/datetime.h"
#include "tessary/common/json.h"
#include "tessary/src/document/value.h"
#include "tessary/src/schema/facet.h"
#include "tessary/src/schema/ip_addr.h"

namespace tessary::document {

class OwnedValue;
using OwnedArray = std::vector<OwnedValue>;
using OwnedObject = std::vector<std::pair<std::string, OwnedValue>>;

// Iterators of the borrowed view over an `OwnedValue`; they borrow it.
class OwnedArrayIter {
 public:
  explicit OwnedArrayIter(const OwnedArray& items) noexcept : items_(std::addressof(items)) {}
  [[nodiscard]] std::optional<const OwnedValue*> next() noexcept;

 private:
  const OwnedArray* items_;
  std::size_t pos_ = 0;
};

class OwnedObjectIter {
 public:
  explicit OwnedObjectIter(const OwnedObject& entries) noexcept : entries_(std::addressof(entries)) {}
  [[nodiscard]] std::optional<std::pair<std::string_view, const OwnedValue*>> next() noexcept;

 private:
  const OwnedObject* entries_;
  std::size_t pos_ = 0;
};

using OwnedReferenceValue = ReferenceValue<OwnedArrayIter, OwnedObjectIter>;

class OwnedValue {
 public:
  // The variants, in this order (the index of `variant()`).
  enum class Kind : std::uint8_t {
    Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object, IpAddr,
  };
  using Variant = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t, double,
                               bool, DateTime, Facet, std::vector<std::uint8_t>, OwnedArray, OwnedObject, Ipv6Addr>;

  OwnedValue() = default;
  OwnedValue(std::nullptr_t) {}  // NOLINT
  OwnedValue(std::string s) : v_(std::in_place_index<1>, std::move(s)) {}  // NOLINT
  OwnedValue(const char* s) : v_(std::in_place_index<1>, s) {}  // NOLINT
  OwnedValue(PreTokenizedString p) : v_(std::in_place_index<2>, std::move(p)) {}  // NOLINT
  OwnedValue(std::uint64_t v) : v_(std::in_place_index<3>, v) {}  // NOLINT
  OwnedValue(std::int64_t v) : v_(std::in_place_index<4>, v) {}  // NOLINT
  OwnedValue(double v) : v_(std::in_place_index<5>, v) {}  // NOLINT
  OwnedValue(bool v) : v_(std::in_place_index<6>, v) {}  // NOLINT
  OwnedValue(DateTime v) : v_(std::in_place_index<7>, v) {}  // NOLINT
  OwnedValue(Facet v) : v_(std::in_place_index<8>, std::move(v)) {}  // NOLINT
  OwnedValue(std::vector<std::uint8_t> v) : v_(std::in_place_index<9>, std::move(v)) {}  // NOLINT
  OwnedValue(OwnedArray v) : v_(std::in_place_index<10>, std::move(v)) {}  // NOLINT
  OwnedValue(OwnedObject v) : v_(std::in_place_index<11>, std::move(v)) {}  // NOLINT
  OwnedValue(Ipv6Addr v) : v_(std::in_place_index<12>, v) {}  // NOLINT

  // From the engine's JSON model: null -> Null, booleans -> Bool, integers
  // that fit an i64 -> I64, larger non-negative integers -> U64, every other
  // number -> F64; a string -> Date when it is non-empty, starts with an
  // ASCII digit and parses as RFC 3339 (converted to UTC), else Str; arrays
  // element by element; objects with their members sorted by key bytes,
  // the last of repeated keys winning.
  [[nodiscard]] static OwnedValue from_json(const json::Value& value);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }

  // The borrowed view; it borrows this value.
  [[nodiscard]] OwnedReferenceValue as_value() const;

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  Variant v_;
};

inline std::optional<const OwnedValue*> OwnedArrayIter::next() noexcept {
  if (pos_ >= items_->size()) return std::nullopt;
  return &(*items_)[pos_++];
}

inline std::optional<std::pair<std::string_view, const OwnedValue*>> OwnedObjectIter::next() noexcept {
  if (pos_ >= entries_->size()) return std::nullopt;
  const auto& entry = (*entries_)[pos_++];
  return std::make_pair(std::string_view(entry.first), &entry.second);
}

}  // namespace tessary::document
