// The stored-document encoding: the bytes the document store keeps for one
// document (byte layout: docs/format/tessary_document.md).
//
// A VInt count of (field, value) pairs, then per pair the field id as u32
// little-endian and one self-describing encoded value: a type code byte
// (0-13), then its payload. Only the values of fields the schema marks as
// stored are written; a pre-tokenized value is written as a plain string
// holding its text.
//
// Writing appends to the caller's byte buffer. It fails only on a count
// mismatch ("Unexpected number of entries written to serializer, expected
// {} entries, got {} entries") or a pre-tokenized string that cannot be
// turned into JSON ("Failed to dump PreTokenizedString to json."), both I/O
// errors of kind Other; the caller discards the buffer then.
//
// Reading never reads outside the given bytes and never reserves more than
// the remaining bytes could fill. Every failure is a `DeserializeError`;
// every I/O error on the way (end of data, bad VInt, bad UTF-8, unknown
// code, an odd object count, a field id above 65,535, nesting deeper than
// `MAX_NESTING`) is its `CorruptedValue`. A typed read of another type is
// `TypeMismatch`.
//
// Serializers and deserializers are single-use values over one buffer,
// used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/binary_serializable.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/error/deserialize_error.h"
#include "tessary/src/error/value_type.h"
#include "tessary/src/schema/schema.h"

namespace tessary::document {

// The version of the document store a stored document is read from. The
// one difference: V1 stores dates in microseconds, V2 in nanoseconds.
enum class DocStoreVersion : std::uint32_t { V1 = 1, V2 = 2 };

template <class T>
using DeserializeResult = quorvex::Result<T, DeserializeError>;

// The stored type codes.
namespace type_codes {
inline constexpr std::uint8_t TEXT = 0;
inline constexpr std::uint8_t U64 = 1;
inline constexpr std::uint8_t I64 = 2;
inline constexpr std::uint8_t HIERARCHICAL_FACET = 3;
inline constexpr std::uint8_t BYTES = 4;
inline constexpr std::uint8_t DATE = 5;
inline constexpr std::uint8_t F64 = 6;
inline constexpr std::uint8_t EXT = 7;
inline constexpr std::uint8_t JSON_OBJ = 8;
inline constexpr std::uint8_t BOOL = 9;
inline constexpr std::uint8_t IP_ADDR = 10;
inline constexpr std::uint8_t NULL_CODE = 11;
inline constexpr std::uint8_t ARRAY = 12;
inline constexpr std::uint8_t OBJECT = 13;
inline constexpr std::uint8_t TOK_STR = 0;  // extended code
}  // namespace type_codes

// Writes encoded values into a byte buffer.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}

  // One encoded value of anything that implements `Value`.
  template <Value V>
  [[nodiscard]] IoResult<void> serialize_value(const V& value);
  // A code byte and a length-prefixed payload.
  void serialize_with_type_code(std::uint8_t code, std::span<const std::uint8_t> payload);

 private:
  template <class RV>
  IoResult<void> serialize_reference_value(RV view);
  IoResult<void> serialize_leaf(const ReferenceValueLeaf& leaf);

  std::vector<std::uint8_t>* out_;
};

// Writes an array whose length is known up front: `begin` writes the code
// and the count, `end` fails with the count-mismatch error when a different
// number of elements was written.
class BinaryArraySerializer {
 public:
  [[nodiscard]] static BinaryArraySerializer begin(std::vector<std::uint8_t>& out, std::uint64_t length);
  template <Value V>
  [[nodiscard]] IoResult<void> serialize_value(const V& value) {
    ++actual_length_;
    return BinaryValueSerializer(*out_).serialize_value(value);
  }
  [[nodiscard]] IoResult<void> end() const;

 private:
  BinaryArraySerializer(std::vector<std::uint8_t>& out, std::uint64_t expected) noexcept
      : out_(&out), expected_length_(expected) {}

  std::vector<std::uint8_t>* out_;
  std::uint64_t expected_length_;
  std::uint64_t actual_length_ = 0;
};

// Writes an object of a known number of entries (its stored count is twice
// that); `end` checks the entries written as the array serializer does.
class BinaryObjectSerializer {
 public:
  [[nodiscard]] static BinaryObjectSerializer begin(std::vector<std::uint8_t>& out, std::uint64_t num_entries);
  template <Value V>
  [[nodiscard]] IoResult<void> serialize_entry(std::string_view key, const V& value) {
    ++actual_length_;
    BinaryValueSerializer values(*out_);
    TRY(values.serialize_value(OwnedValue(std::string(key))));
    return values.serialize_value(value);
  }
  [[nodiscard]] IoResult<void> end() const;

 private:
  BinaryObjectSerializer(std::vector<std::uint8_t>& out, std::uint64_t expected) noexcept
      : out_(&out), expected_length_(expected) {}

  std::vector<std::uint8_t>* out_;
  std::uint64_t expected_length_;
  std::uint64_t actual_length_ = 0;
};

// Writes whole stored documents for a schema.
class BinaryDocumentSerializer {
 public:
  BinaryDocumentSerializer(std::vector<std::uint8_t>& out, const Schema& schema) noexcept
      : out_(&out), schema_(&schema) {}

  // One stored document: the values of the stored fields only.
  [[nodiscard]] IoResult<void> serialize_doc(const CompactDoc& document);

 private:
  std::vector<std::uint8_t>* out_;
  const Schema* schema_;
};

// One encoded value at the front of a reader, after its code byte.
class BinaryValueDeserializer {
 public:
  // Reads the code byte (and the extended code). The reader is advanced
  // past what is read, also by the typed reads below.
  [[nodiscard]] static DeserializeResult<BinaryValueDeserializer> from_reader(std::span<const std::uint8_t>& reader,
                                                                             DocStoreVersion version);

  [[nodiscard]] tessary::ValueType value_type() const noexcept { return value_type_; }

  [[nodiscard]] DeserializeResult<std::string> deserialize_string();
  [[nodiscard]] DeserializeResult<std::uint64_t> deserialize_u64();
  [[nodiscard]] DeserializeResult<std::int64_t> deserialize_i64();
  [[nodiscard]] DeserializeResult<double> deserialize_f64();
  [[nodiscard]] DeserializeResult<DateTime> deserialize_datetime();
  [[nodiscard]] DeserializeResult<Facet> deserialize_facet();
  [[nodiscard]] DeserializeResult<std::vector<std::uint8_t>> deserialize_bytes();
  [[nodiscard]] DeserializeResult<Ipv6Addr> deserialize_ip_address();
  [[nodiscard]] DeserializeResult<bool> deserialize_bool();
  [[nodiscard]] DeserializeResult<PreTokenizedString> deserialize_pre_tokenized_string();
  // The value, whatever its type, as an `OwnedValue`.
  [[nodiscard]] DeserializeResult<OwnedValue> deserialize_any() { return deserialize_any_at(0); }

 private:
  BinaryValueDeserializer(std::span<const std::uint8_t>* reader, tessary::ValueType type,
                          DocStoreVersion version) noexcept
      : reader_(reader), value_type_(type), version_(version) {}
  friend DeserializeResult<OwnedValue> deserialize_value_at(std::span<const std::uint8_t>&, DocStoreVersion,
                                                            std::size_t);

  DeserializeResult<void> validate_type(tessary::ValueType expected) const;
  DeserializeResult<OwnedValue> deserialize_any_at(std::size_t depth);
  DeserializeResult<OwnedValue> deserialize_legacy_object(std::size_t depth);
  DeserializeResult<OwnedValue> deserialize_object(std::size_t depth);

  std::span<const std::uint8_t>* reader_;
  tessary::ValueType value_type_;
  DocStoreVersion version_;
};

// Reads stored documents pair by pair.
class BinaryDocumentDeserializer {
 public:
  // Reads the pair count from the front of `reader`.
  [[nodiscard]] static DeserializeResult<BinaryDocumentDeserializer> from_reader(
      std::span<const std::uint8_t>& reader, DocStoreVersion version);

  // The next (field, value), or none when every pair has been read.
  [[nodiscard]] DeserializeResult<std::optional<std::pair<Field, OwnedValue>>> next_field();
  [[nodiscard]] bool is_complete() const noexcept { return position_ >= length_; }

 private:
  BinaryDocumentDeserializer(std::span<const std::uint8_t>* reader, std::uint64_t length,
                             DocStoreVersion version) noexcept
      : reader_(reader), length_(length), version_(version) {}

  std::span<const std::uint8_t>* reader_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  DocStoreVersion version_;
};

// The elements of an array whose code byte has been read: `from_reader`
// reads the count, `next_element` each element until none is left.
class BinaryArrayDeserializer {
 public:
  [[nodiscard]] static DeserializeResult<BinaryArrayDeserializer> from_reader(std::span<const std::uint8_t>& reader,
                                                                             DocStoreVersion version);
  [[nodiscard]] DeserializeResult<std::optional<OwnedValue>> next_element();
  [[nodiscard]] bool is_complete() const noexcept { return position_ >= length_; }

 private:
  BinaryArrayDeserializer(std::span<const std::uint8_t>* reader, std::uint64_t length,
                          DocStoreVersion version) noexcept
      : reader_(reader), length_(length), version_(version) {}
  friend class BinaryObjectDeserializer;

  std::span<const std::uint8_t>* reader_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  DocStoreVersion version_;
};

// The entries of an object whose code byte has been read. An odd element
// count is refused by `from_reader`; a key that is not a string is
// `TypeMismatch`.
class BinaryObjectDeserializer {
 public:
  [[nodiscard]] static DeserializeResult<BinaryObjectDeserializer> from_reader(std::span<const std::uint8_t>& reader,
                                                                              DocStoreVersion version);
  [[nodiscard]] DeserializeResult<std::optional<std::pair<std::string, OwnedValue>>> next_entry();

 private:
  explicit BinaryObjectDeserializer(BinaryArrayDeserializer inner) noexcept : inner_(inner) {}

  BinaryArrayDeserializer inner_;
};

// One encoded value from the front of `reader`, as an `OwnedValue`.
[[nodiscard]] DeserializeResult<OwnedValue> deserialize_owned_value(std::span<const std::uint8_t>& reader,
                                                                    DocStoreVersion version);
// A whole stored document, rebuilt as a `CompactDoc`; no partial document is
// ever returned.
[[nodiscard]] DeserializeResult<CompactDoc> deserialize_compact_doc(std::span<const std::uint8_t> bytes,
                                                                    DocStoreVersion version);

// Templates

template <Value V>
IoResult<void> BinaryValueSerializer::serialize_value(const V& value) {
  return serialize_reference_value(value.as_value());
}

template <class RV>
IoResult<void> BinaryValueSerializer::serialize_reference_value(RV view) {
  if (const ReferenceValueLeaf* leaf = view.as_leaf()) return serialize_leaf(*leaf);
  // Arrays and objects gather their elements first so the count goes first.
  std::vector<std::uint8_t> elements;
  BinaryValueSerializer inner(elements);
  std::uint64_t count = 0;
  std::uint8_t code;
  if (auto* array = view.as_array()) {
    code = type_codes::ARRAY;
    while (auto item = array->next()) {
      TRY(inner.serialize_reference_value(compact_detail::deref(*item).as_value()));
      ++count;
    }
  } else {
    code = type_codes::OBJECT;
    auto* object = view.as_object();
    while (auto entry = object->next()) {
      TRY(inner.serialize_leaf(ReferenceValueLeaf(entry->first)));
      TRY(inner.serialize_reference_value(compact_detail::deref(entry->second).as_value()));
      count += 2;
    }
  }
  out_->push_back(code);
  vint_serialize_into_vec(count, *out_);
  out_->insert(out_->end(), elements.begin(), elements.end());
  return {};
}

}  // namespace tessary::document
