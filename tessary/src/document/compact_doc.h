// `CompactDoc`: the engine's document, every value packed into one buffer.
//
// A document is a list of (field, value) pairs in insertion order. All
// values live in `node_data`; `field_values` holds one packed 7-byte entry
// (u16 field, value type, u32 address) per pair, so a document costs two
// allocations however many values it holds. Leaves are encoded when added;
// arrays and objects write their children first and then a node listing
// the children's addresses, so positions only grow. Byte layout of the
// nodes: docs/format/tessary_document.md.
//
// Reading borrows from `node_data` (text, bytes) without copying, except
// pre-tokenized strings, which are parsed from their JSON each time they are
// viewed.
//
// Errors: adding a value to a field id above 65,535 is refused as a broken
// invariant ("support only up to u16::MAX field ids"), as is a pre-tokenized
// string that cannot be turned into JSON, a nesting deeper than
// `MAX_NESTING` or node data that would outgrow 4 GiB; the document is left
// unchanged in every such case. Decoding a `CompactDocValue` that does not
// match its own node data is a broken invariant too (documents built by
// `add_field_value` always match).
//
// A plain value owned by one thread at a time; moved to an indexing worker
// and only read after that.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/io_error.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/document/value.h"
#include "tessary/src/schema/field.h"

namespace tessary::document {

// The value types of `CompactDoc` nodes. Their own numbering: neither the
// stored codes nor the decoder's `tessary::ValueType`.
enum class ValueType : std::uint8_t {
  Null = 0,
  Str = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Object = 11,
  Array = 12,
};

// Arrays and objects nested deeper than this are refused, so that a value
// can never exhaust the stack of the recursive walks over it.
inline constexpr std::size_t MAX_NESTING = 256;

struct ValueAddr {
  ValueType type_id = ValueType::Null;
  // A position in node data, or the value itself for Null (0) and Bool.
  std::uint32_t val_addr = 0;
  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

#pragma pack(push, 1)
struct FieldValueAddr {
  std::uint16_t field;
  ValueType type_id;
  std::uint32_t val_addr;
};
#pragma pack(pop)
static_assert(sizeof(FieldValueAddr) == 7);

// Appends a serialized address: the type byte, then the position as a
// 32-bit VInt.
void write_into(std::vector<std::uint8_t>& buffer, ValueAddr addr);
// Reads a serialized address from the front of `bytes`. A type byte above
// 12: InvalidData "Invalid value type id: {}"; missing bytes: InvalidData
// "Reach end of buffer while reading VInt".
[[nodiscard]] IoResult<ValueAddr> read_value_addr(std::span<const std::uint8_t>& bytes);

class CompactDoc;
class CompactDocArrayIter;
class CompactDocObjectIter;
using CompactReferenceValue = ReferenceValue<CompactDocArrayIter, CompactDocObjectIter>;

// One value of a `CompactDoc`; borrows the document.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc* container, ValueAddr value_addr) noexcept
      : container_(container), value_addr_(value_addr) {}

  [[nodiscard]] CompactReferenceValue as_value() const;
  [[nodiscard]] ValueAddr value_addr() const noexcept { return value_addr_; }

 private:
  const CompactDoc* container_;
  ValueAddr value_addr_;
};

// The elements of an array node. Ends when the bytes are used up or an
// address cannot be read; never reports an error.
class CompactDocArrayIter {
 public:
  CompactDocArrayIter(const CompactDoc* container, std::span<const std::uint8_t> bytes) noexcept
      : container_(container), bytes_(bytes) {}
  [[nodiscard]] std::optional<CompactDocValue> next();

 private:
  const CompactDoc* container_;
  std::span<const std::uint8_t> bytes_;
};

// The (key, value) entries of an object node; ends as the array iterator.
class CompactDocObjectIter {
 public:
  CompactDocObjectIter(const CompactDoc* container, std::span<const std::uint8_t> bytes) noexcept
      : container_(container), bytes_(bytes) {}
  [[nodiscard]] std::optional<std::pair<std::string_view, CompactDocValue>> next();

 private:
  const CompactDoc* container_;
  std::span<const std::uint8_t> bytes_;
};

class CompactDoc {
 public:
  // Empty, with room for 4 field values and 1,024 bytes of node data.
  CompactDoc();
  // Empty, with room for exactly this much: a caller that knows its values'
  // sizes spares the allocator a large block per document (a text value
  // takes its length plus at most 5 bytes of node data).
  [[nodiscard]] static CompactDoc with_capacity(std::size_t num_values, std::size_t node_bytes);

  // Appends (field, value). `value` is an `OwnedValue`, a `CompactDocValue`
  // of another document, or borrowed text. Refused, leaving the document
  // unchanged, as the header says.
  template <Value V>
  void add_field_value(Field field, const V& value) {
    add_field_value_impl(field, [&] { return add_value(value); });
  }
  void add_field_value(Field field, std::string_view text) {
    add_field_value_impl(field, [&] { return add_value_leaf(ReferenceValueLeaf(text)); });
  }

  // The first value of `field` in insertion order, or none.
  [[nodiscard]] std::optional<CompactDocValue> get_first(Field field) const;
  // Every value of `field` in insertion order.
  [[nodiscard]] std::vector<CompactDocValue> get_all(Field field) const;
  // Every (field, value) pair in insertion order.
  [[nodiscard]] std::vector<std::pair<Field, CompactDocValue>> iter_fields_and_values() const;
  [[nodiscard]] std::size_t len() const noexcept { return field_values_.size(); }

  // Empties the document, keeping its buffers for the next values.
  void clear() noexcept {
    node_data_.clear();
    field_values_.clear();
  }
  // Room for at least `num_values` values and `node_bytes` bytes of node
  // data in all.
  void reserve(std::size_t num_values, std::size_t node_bytes) {
    node_data_.reserve(node_bytes);
    field_values_.reserve(num_values);
  }
  [[nodiscard]] std::size_t node_capacity() const noexcept { return node_data_.capacity(); }
  [[nodiscard]] std::size_t value_capacity() const noexcept { return field_values_.capacity(); }

  [[nodiscard]] std::span<const std::uint8_t> node_data() const noexcept { return node_data_; }
  [[nodiscard]] std::span<const FieldValueAddr> field_values() const noexcept { return field_values_; }

  // The length-prefixed bytes at `position`: text (taken as written) and
  // bytes. A broken invariant when they do not fit the node data.
  [[nodiscard]] std::string_view extract_str(std::uint32_t position) const;
  [[nodiscard]] std::span<const std::uint8_t> extract_bytes(std::uint32_t position) const;
  // `N` fixed bytes at `position`; a broken invariant when they do not fit.
  [[nodiscard]] std::span<const std::uint8_t> read_fixed(std::uint32_t position, std::size_t n) const;

 private:
  friend class CompactDocValue;

  template <class F>
  void add_field_value_impl(Field field, F&& add);

  template <Value V>
  ValueAddr add_value(const V& value, std::size_t depth = 0);
  ValueAddr add_value_leaf(const ReferenceValueLeaf& leaf);
  // Appends VInt32 length and bytes; returns where the length starts.
  std::uint32_t write_bytes_into(std::span<const std::uint8_t> bytes);
  std::uint32_t write_raw(std::span<const std::uint8_t> bytes);
  std::uint32_t next_position() const;

  struct Unreserved {};
  explicit CompactDoc(Unreserved) noexcept {}

  std::vector<std::uint8_t> node_data_;
  std::vector<FieldValueAddr> field_values_;
};

// Templates

namespace compact_detail {
inline const OwnedValue& deref(const OwnedValue* v) noexcept { return *v; }
inline const OwnedValue& deref(const OwnedValue& v) noexcept { return v; }
inline const CompactDocValue& deref(const CompactDocValue& v) noexcept { return v; }
}  // namespace compact_detail

template <class F>
void CompactDoc::add_field_value_impl(Field field, F&& add) {
  quorvex::check_invariant(field.field_id() <= 0xFFFF, "support only up to u16::MAX field ids");
  const std::size_t saved = node_data_.size();
  try {
    const ValueAddr addr = add();
    field_values_.push_back(FieldValueAddr{static_cast<std::uint16_t>(field.field_id()), addr.type_id, addr.val_addr});
  } catch (...) {
    node_data_.resize(saved);
    throw;
  }
}

template <Value V>
ValueAddr CompactDoc::add_value(const V& value, std::size_t depth) {
  auto view = value.as_value();
  if (const ReferenceValueLeaf* leaf = view.as_leaf()) return add_value_leaf(*leaf);
  quorvex::check_invariant(depth < MAX_NESTING, "document value nested too deeply");
  std::vector<std::uint8_t> scratch;
  ValueType type;
  if (auto* array = view.as_array()) {
    type = ValueType::Array;
    while (auto item = array->next()) {
      write_into(scratch, add_value(compact_detail::deref(*item), depth + 1));
    }
  } else {
    type = ValueType::Object;
    auto* object = view.as_object();
    while (auto entry = object->next()) {
      write_into(scratch, add_value_leaf(ReferenceValueLeaf(entry->first)));
      write_into(scratch, add_value(compact_detail::deref(entry->second), depth + 1));
    }
  }
  return ValueAddr{type, write_bytes_into(scratch)};
}

}  // namespace tessary::document
