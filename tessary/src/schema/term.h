// Terms: the unit the engine indexes and looks up.
//
// A `Term` is a field plus one typed value serialized so that byte order is
// value order. Its buffer holds the value's type code (byte 0) followed by
// the value bytes; the field sits beside the buffer, not in it, because term
// dictionaries are per field and key a term by its value bytes alone. The
// byte layout of each type is in docs/format/tessary_term.md.
//
// A fresh term holds one placeholder byte 0 and field 0 and counts as empty
// (exactly one byte). Terms order by field, then by their bytes unsigned
// (a proper prefix first). Building a term allocates once; a term is reused
// by clearing it back to its code byte rather than rebuilt.
//
// `ValueBytes` is a read-only view of a serialized value (code byte plus
// value bytes), borrowed or owned. Its accessors answer none on a type or
// length mismatch, never an error, so they are safe on bytes read from
// files.
//
// Broken invariants (InvariantViolation): `typ` of a term whose byte 0 is not
// a type code ("The term has an invalid type code"), and
// `set_field_and_type` on a term that already holds value bytes
// ("assertion failed: self.is_empty()").
//
// Plain values, owned by one thread at a time and shared read-only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/common/datetime.h"
#include "tessary/src/schema/facet.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/ip_addr.h"
#include "tessary/src/schema/type.h"

namespace tessary {

class Schema;

class ValueBytes {
 public:
  // A view over `bytes`, which must outlive it and its borrowed copies.
  [[nodiscard]] static ValueBytes wrap(std::span<const std::uint8_t> bytes) noexcept { return ValueBytes(bytes); }
  // A view that owns its bytes.
  [[nodiscard]] static ValueBytes owned(std::vector<std::uint8_t> bytes);

  ValueBytes(const ValueBytes& other);
  ValueBytes& operator=(const ValueBytes& other);
  ValueBytes(ValueBytes&& other) noexcept;
  ValueBytes& operator=(ValueBytes&& other) noexcept;
  ~ValueBytes() = default;

  // The whole serialized value, code byte first.
  [[nodiscard]] std::span<const std::uint8_t> as_slice() const noexcept { return bytes_; }
  // Byte 0, or 0 (no type's code) when the view is empty.
  [[nodiscard]] std::uint8_t typ_code() const noexcept { return bytes_.empty() ? 0 : bytes_[0]; }
  [[nodiscard]] std::optional<Type> typ() const noexcept { return type_from_code(typ_code()); }
  // Everything after byte 0.
  [[nodiscard]] std::span<const std::uint8_t> raw_value_bytes_payload() const noexcept {
    return bytes_.empty() ? bytes_ : bytes_.subspan(1);
  }
  // For a JSON value, the bytes after the nested code byte (empty when the
  // value has no nested type); otherwise the bytes after byte 0.
  [[nodiscard]] std::span<const std::uint8_t> value_bytes_payload() const noexcept;

  [[nodiscard]] std::optional<std::string_view> as_str() const noexcept;
  [[nodiscard]] std::optional<Facet> as_facet() const;
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> as_bytes() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  [[nodiscard]] std::optional<double> as_f64() const noexcept;
  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  [[nodiscard]] std::optional<DateTime> as_date() const noexcept;
  [[nodiscard]] std::optional<Ipv6Addr> as_ip_addr() const noexcept;
  // A JSON value split at its first 0x00: the path bytes before it (0x01
  // separators kept, 0x00 not included) and a view of the nested value after
  // it. The view borrows from this one.
  [[nodiscard]] std::optional<std::pair<std::string_view, ValueBytes>> as_json() const noexcept;
  [[nodiscard]] std::optional<ValueBytes> as_json_value_bytes() const noexcept;
  // The nested type of a JSON value; none when there is none or it is not a
  // type code.
  [[nodiscard]] std::optional<Type> json_path_type() const noexcept;

  // A copy that owns its bytes.
  [[nodiscard]] ValueBytes to_owned() const;

  // "type=Str, \"abc\"": the value part of a term's debug form. A value
  // whose length does not fit its type is left out.
  void append_debug(std::string& out) const;

 private:
  explicit ValueBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] std::optional<std::uint64_t> fixed_u64(Type type) const noexcept;

  void rebind() noexcept {
    if (is_owned_) bytes_ = owned_;
  }

  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
  bool is_owned_ = false;
};

class Term {
 public:
  // An empty term: the placeholder byte 0 and field 0.
  Term() : Term(with_capacity(0)) {}

  // Room for `n` value bytes after the code byte.
  [[nodiscard]] static Term with_capacity(std::size_t n);
  [[nodiscard]] static Term with_type_and_field(Type type, Field field);
  [[nodiscard]] static Term with_bytes_and_field_and_payload(Type type, Field field,
                                                             std::span<const std::uint8_t> bytes);

  [[nodiscard]] static Term from_fast_value(Field field, std::uint64_t value);
  [[nodiscard]] static Term from_fast_value(Field field, std::int64_t value);
  [[nodiscard]] static Term from_fast_value(Field field, double value);
  [[nodiscard]] static Term from_fast_value(Field field, bool value);
  [[nodiscard]] static Term from_fast_value(Field field, DateTime value);
  [[nodiscard]] static Term from_field_u64(Field field, std::uint64_t value) { return from_fast_value(field, value); }
  [[nodiscard]] static Term from_field_i64(Field field, std::int64_t value) { return from_fast_value(field, value); }
  [[nodiscard]] static Term from_field_f64(Field field, double value) { return from_fast_value(field, value); }
  [[nodiscard]] static Term from_field_bool(Field field, bool value) { return from_fast_value(field, value); }
  // Full nanosecond precision.
  [[nodiscard]] static Term from_field_date(Field field, DateTime value) { return from_fast_value(field, value); }
  // Truncated toward zero to whole seconds, the precision dates are indexed at.
  [[nodiscard]] static Term from_field_date_for_search(Field field, DateTime value);
  [[nodiscard]] static Term from_field_text(Field field, std::string_view text);
  [[nodiscard]] static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Term from_facet(Field field, const Facet& facet);
  // Exactly 17 bytes: the code and the 16 octets.
  [[nodiscard]] static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
  // A JSON term holding the path (split on unescaped dots, pushed with the
  // given dot expansion) and the end-of-path byte, ready for a nested value.
  [[nodiscard]] static Term from_field_json_path(Field field, std::string_view json_path, bool expand_dots);

  // Precondition: the term is empty.
  void set_field_and_type(Field field, Type type);
  // Keeps byte 0 and replaces all value bytes.
  void set_bytes(std::span<const std::uint8_t> bytes);
  // Appends after the current end; returns the appended range, valid until
  // the term next changes.
  std::span<std::uint8_t> append_bytes(std::span<const std::uint8_t> bytes) {
    const std::size_t start = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return std::span<std::uint8_t>(bytes_).subspan(start);
  }
  // Appends code 's' and the text (the nested value of a JSON term).
  void append_type_and_str(std::string_view text);
  // Appends the value's code and its 8 mapped big-endian bytes.
  void append_type_and_fast_value(std::uint64_t value);
  void append_type_and_fast_value(std::int64_t value);
  void append_type_and_fast_value(double value);
  void append_type_and_fast_value(bool value);
  void append_type_and_fast_value(DateTime value);
  // Keeps the code byte and the first `n` value bytes (no effect when the
  // term holds fewer).
  void truncate_value_bytes(std::size_t n);
  // Keeps only byte 0 and writes `type`'s code into it.
  void clear_with_type(Type type) {
    bytes_.resize(1);
    bytes_[0] = to_code(type);
  }

  [[nodiscard]] Field field() const noexcept { return field_; }
  [[nodiscard]] Type typ() const;
  [[nodiscard]] ValueBytes value() const noexcept { return ValueBytes::wrap(bytes_); }
  // The value bytes after the code byte: the key in the field's dictionary.
  [[nodiscard]] std::span<const std::uint8_t> serialized_value_bytes() const noexcept {
    return std::span<const std::uint8_t>(bytes_).subspan(1);
  }
  // The whole buffer, code byte first.
  [[nodiscard]] std::span<const std::uint8_t> serialized_term() const noexcept { return bytes_; }
  [[nodiscard]] bool is_empty() const noexcept { return bytes_.size() == 1; }
  // For a JSON term with an end-of-path byte, the path before it (0x01
  // separators kept); none otherwise.
  [[nodiscard]] std::optional<std::string> get_json_path() const;
  // The field's name in `schema`, then for a JSON term '.' and the path. The
  // field must belong to `schema`.
  [[nodiscard]] std::string get_full_path(const Schema& schema) const;

  // "Term(field=0, type=Str, \"abc\")".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Term& a, const Term& b) noexcept {
    return a.field_ == b.field_ && a.bytes_ == b.bytes_;
  }
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) noexcept;

  template <class H>
  friend H AbslHashValue(H h, const Term& term) {
    return H::combine(std::move(h), term.field_, term.bytes_);
  }

 private:
  Term(std::vector<std::uint8_t> bytes, Field field) noexcept : bytes_(std::move(bytes)), field_(field) {}
  void append_u64_be(std::uint64_t value);

  std::vector<std::uint8_t> bytes_;
  Field field_;
};

}  // namespace tessary

template <>
struct std::hash<tessary::Term> {
  std::size_t operator()(const tessary::Term& term) const noexcept;
};
