/*
 * Turns documents and values into tagged bytes and back. On the way out, serialize_doc counts the
 * stored fields, then writes each field id and value through BinaryValueSerializer, whose leaves
 * end in serialize_leaf. On the way in, from_reader turns a code byte into a type, and
 * deserialize_any_at picks the matching typed read, recursing through deserialize_value_at for
 * arrays and objects. The deserializers hold a pointer to the caller's span and shrink it as they
 * read, so that span must outlive them and reads must follow stored order. Writer and reader cases
 * mirror each other and have to change together.
 */
#include "tessary/src/document/stored_document.h"

#include <array>

#include <fmt/format.h>

#include "tessary/src/document/little_endian.h"

namespace tessary::document {
namespace {

// Layout is code, VInt byte length, then the raw bytes. `bytes` must not point into `out`, because
// the first push_back may reallocate the buffer and leave the span dangling.
void append_code_and_bytes(std::vector<std::uint8_t>& out, std::uint8_t code, std::span<const std::uint8_t> bytes) {
  out.push_back(code);
  vint_serialize_into_vec(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A view without a copy: the text must stay alive until its bytes have been appended. The length
// is in bytes, not characters.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An I/O result as a decoding result: the I/O error becomes CorruptedValue.
template <class T>
DeserializeResult<T> lift(IoResult<T> result) {
  // Needed where a typed read returns the I/O result directly; reads that go through
  // ASSIGN_OR_RETURN have their error converted there.
  if (!result) return quorvex::make_error(DeserializeError(std::move(result).error()));
  return std::move(*result);
}

// Both numbers are entries as the caller counts them. For objects that means key/value pairs, not
// the doubled count in the bytes.
IoError count_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return IoError(IoErrorKind::Other,
                 fmt::format("Unexpected number of entries written to serializer, expected {} entries, got {} entries",
                             expected, actual));
}

}  // namespace

// Writing

void BinaryValueSerializer::serialize_with_type_code(std::uint8_t code, std::span<const std::uint8_t> payload) {
  append_code_and_bytes(*out_, code, payload);
}

// The case numbers are positions in the leaf variant, not stored type codes: a double is
// alternative 4 but is written under code 6. Reordering the variant means reordering these cases,
// and a new alternative needs a case of its own.
IoResult<void> BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  std::vector<std::uint8_t>& out = *out_;
  const auto& v = leaf.variant();
  switch (v.index()) {
    case 0:
      out.push_back(type_codes::NULL_CODE);
      break;
    case 1:
      append_code_and_bytes(out, type_codes::TEXT, as_bytes(std::get<1>(v)));
      break;
    case 2:
      out.push_back(type_codes::U64);
      append_le(out, std::get<2>(v));
      break;
    case 3:
      out.push_back(type_codes::I64);
      // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes and the
      // signed read in deserialize_i64 restores it.
      append_le(out, static_cast<std::uint64_t>(std::get<3>(v)));
      break;
    case 4:
      out.push_back(type_codes::F64);
      // The double is stored in its mapped u64 form, so deserialize_f64 has to apply u64_to_f64 to
      // get the number back.
      append_le(out, f64_to_u64(std::get<4>(v)));
      break;
    case 5:
      out.push_back(type_codes::DATE);
      // Written in nanoseconds whatever the store version, which is the V2 reading. Read as V1, a
      // stamp of 1,000 would become one millisecond instead of one microsecond.
      append_le(out, static_cast<std::uint64_t>(std::get<5>(v).into_timestamp_nanos()));
      break;
    case 6:
      append_code_and_bytes(out, type_codes::HIERARCHICAL_FACET, as_bytes(std::get<6>(v).encoded));
      break;
    case 7:
      append_code_and_bytes(out, type_codes::BYTES, std::get<7>(v).bytes);
      break;
    case 8: {
      out.push_back(type_codes::IP_ADDR);
      const auto& octets = std::get<8>(v).octets;
      // Last octet first, which makes the address a 16-byte little-endian number with no length
      // before it. The address ::1 becomes a byte 1 followed by fifteen zero bytes.
      for (std::size_t i = 0; i < 16; ++i) out.push_back(octets[15 - i]);
      break;
    }
    case 9:
      out.push_back(type_codes::BOOL);
      out.push_back(std::get<9>(v) ? 1 : 0);
      break;
    case 10: {
      // The JSON is made before any byte is pushed, so a failure here adds nothing of this value
      // to the buffer. A null pointer takes the same error path as a failed dump. On success the
      // bytes are EXT, TOK_STR, the VInt length and the JSON text.
      const auto& pre_tok = std::get<10>(v);
      const auto json_text = pre_tok ? pre_tok->to_json() : json::Result<std::string>(quorvex::make_error(
                                                                json::Error(json::Category::Data, "null")));
      if (!json_text) return quorvex::make_error(IoError(IoErrorKind::Other, "Failed to dump PreTokenizedString to json."));
      out.push_back(type_codes::EXT);
      append_code_and_bytes(out, type_codes::TOK_STR, as_bytes(*json_text));
      break;
    }
  }
  return {};
}

// The count goes out before any element exists and is not patched later, so the caller must write
// exactly `length` elements and then call `end` to have that checked.
BinaryArraySerializer BinaryArraySerializer::begin(std::vector<std::uint8_t>& out, std::uint64_t length) {
  out.push_back(type_codes::ARRAY);
  vint_serialize_into_vec(length, out);
  return BinaryArraySerializer(out, length);
}

// Only compares the counters; the bytes already appended stay in the buffer on failure. Beginning
// with 3 and writing 2 elements reports 3 expected, 2 got.
IoResult<void> BinaryArraySerializer::end() const {
  if (actual_length_ != expected_length_) return quorvex::make_error(count_mismatch(expected_length_, actual_length_));
  return {};
}

// Keys and values count as separate elements in the bytes, so 3 entries are stored as a count of
// 6. The serializer itself keeps 3, because serialize_entry counts one per pair.
BinaryObjectSerializer BinaryObjectSerializer::begin(std::vector<std::uint8_t>& out, std::uint64_t num_entries) {
  out.push_back(type_codes::OBJECT);
  vint_serialize_into_vec(2 * num_entries, out);
  return BinaryObjectSerializer(out, num_entries);
}

IoResult<void> BinaryObjectSerializer::end() const {
  if (actual_length_ != expected_length_) return quorvex::make_error(count_mismatch(expected_length_, actual_length_));
  return {};
}

// Works in two passes because the pair count precedes the pairs. A field that occurs several times
// gives one pair per occurrence, in the order of field_values(), and a document without stored
// fields is just a count of zero.
IoResult<void> BinaryDocumentSerializer::serialize_doc(const CompactDoc& document) {
  // Walked in place: the doc store serializes every indexed document, and
  // a vector of the pairs would be an allocation per document.
  const std::span<const FieldValueAddr> pairs = document.field_values();
  std::uint64_t expected = 0;
  for (const FieldValueAddr& entry : pairs) {
    if (schema_->get_field_entry(Field(entry.field)).is_stored()) ++expected;
  }
  vint_serialize_into_vec(expected, *out_);
  std::uint64_t written = 0;
  BinaryValueSerializer values(*out_);
  for (const FieldValueAddr& entry : pairs) {
    const Field field(entry.field);
    // Must be the same test as in the counting pass, or the count already written would not match
    // the pairs that follow.
    if (!schema_->get_field_entry(field).is_stored()) continue;
    const CompactDocValue value(&document, ValueAddr{entry.type_id, entry.val_addr});
    // The id takes four bytes, lowest first: field 258 (0x0102) is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out_->push_back(static_cast<std::uint8_t>(field.field_id() >> (8 * i)));
    if (value.value_addr().type_id == ValueType::PreTokStr) {
      // Stored as the plain text; the tokens are for indexing only.
      const auto pre_tok = value.as_value().into_pre_tokenized_text();
      // Written under the TEXT code, so reading the document back yields a String value and not a
      // pre-tokenized one.
      append_code_and_bytes(*out_, type_codes::TEXT, as_bytes(pre_tok->text));
    } else {
      // On failure the count and the earlier pairs are already in the buffer, which is why the
      // caller cannot keep it.
      TRY(values.serialize_value(value));
    }
    ++written;
  }
  // Guards the agreement of the two passes; it fires only if their conditions come to differ.
  if (written != expected) return quorvex::make_error(count_mismatch(expected, written));
  return {};
}

// Reading

DeserializeResult<BinaryValueDeserializer> BinaryValueDeserializer::from_reader(std::span<const std::uint8_t>& reader,
                                                                               DocStoreVersion version) {
  // Takes one byte off the reader, or two for an extended code, and leaves it at the payload. The
  // byte is gone from the reader even when the code turns out to be unknown.
  ASSIGN_OR_RETURN(const std::uint8_t code, deserialize<std::uint8_t>(reader));
  tessary::ValueType type;
  switch (code) {
    case type_codes::TEXT: type = tessary::ValueType::String; break;
    case type_codes::U64: type = tessary::ValueType::U64; break;
    case type_codes::I64: type = tessary::ValueType::I64; break;
    case type_codes::HIERARCHICAL_FACET: type = tessary::ValueType::Facet; break;
    case type_codes::BYTES: type = tessary::ValueType::Bytes; break;
    case type_codes::DATE: type = tessary::ValueType::DateTime; break;
    case type_codes::F64: type = tessary::ValueType::F64; break;
    case type_codes::EXT: {
      // TOK_STR and TEXT are both 0, so this second byte has a meaning only after EXT and must not
      // go through the outer switch.
      ASSIGN_OR_RETURN(const std::uint8_t ext, deserialize<std::uint8_t>(reader));
      if (ext != type_codes::TOK_STR) {
        return quorvex::make_error(
            DeserializeError(invalid_data(fmt::format("No extended field type is associated with code {}", ext))));
      }
      type = tessary::ValueType::PreTokStr;
      break;
    }
    case type_codes::JSON_OBJ: type = tessary::ValueType::JSONObject; break;
    case type_codes::BOOL: type = tessary::ValueType::Bool; break;
    case type_codes::IP_ADDR: type = tessary::ValueType::IpAddr; break;
    case type_codes::NULL_CODE: type = tessary::ValueType::Null; break;
    case type_codes::ARRAY: type = tessary::ValueType::Array; break;
    case type_codes::OBJECT: type = tessary::ValueType::Object; break;
    default:
      return quorvex::make_error(
          DeserializeError(invalid_data(fmt::format("No field type is associated with code {}", code))));
  }
  return BinaryValueDeserializer(&reader, type, version);
}

// Runs before the payload is touched, so after a TypeMismatch the reader still stands at the
// payload and the right typed read can follow.
DeserializeResult<void> BinaryValueDeserializer::validate_type(tessary::ValueType expected) const {
  if (value_type_ != expected) {
    return quorvex::make_error(DeserializeError(DeserializeError::TypeMismatch{expected, value_type_}));
  }
  return {};
}

// Like the other typed reads, this consumes the payload, and nothing records that it did. A second
// call on the same deserializer would take the bytes of whatever comes next.
DeserializeResult<std::string> BinaryValueDeserializer::deserialize_string() {
  TRY(validate_type(tessary::ValueType::String));
  return lift(deserialize<std::string>(*reader_));
}

DeserializeResult<std::uint64_t> BinaryValueDeserializer::deserialize_u64() {
  TRY(validate_type(tessary::ValueType::U64));
  return lift(deserialize<std::uint64_t>(*reader_));
}

DeserializeResult<std::int64_t> BinaryValueDeserializer::deserialize_i64() {
  TRY(validate_type(tessary::ValueType::I64));
  return lift(deserialize<std::int64_t>(*reader_));
}

DeserializeResult<double> BinaryValueDeserializer::deserialize_f64() {
  TRY(validate_type(tessary::ValueType::F64));
  ASSIGN_OR_RETURN(const std::uint64_t mapped, deserialize<std::uint64_t>(*reader_));
  return u64_to_f64(mapped);
}

DeserializeResult<DateTime> BinaryValueDeserializer::deserialize_datetime() {
  TRY(validate_type(tessary::ValueType::DateTime));
  ASSIGN_OR_RETURN(const std::int64_t stamp, deserialize<std::int64_t>(*reader_));
  // Both versions store the same eight bytes and only the unit differs: a stamp of 1,500,000 is
  // 1.5 seconds in V1 and 1.5 milliseconds in V2.
  if (version_ == DocStoreVersion::V1) return DateTime::from_timestamp_micros(stamp);
  return DateTime::from_timestamp_nanos(stamp);
}

DeserializeResult<Facet> BinaryValueDeserializer::deserialize_facet() {
  TRY(validate_type(tessary::ValueType::Facet));
  ASSIGN_OR_RETURN(std::string encoded, deserialize<std::string>(*reader_));
  return Facet::from_encoded(std::move(encoded));
}

DeserializeResult<std::vector<std::uint8_t>> BinaryValueDeserializer::deserialize_bytes() {
  TRY(validate_type(tessary::ValueType::Bytes));
  return lift(deserialize<std::vector<std::uint8_t>>(*reader_));
}

DeserializeResult<Ipv6Addr> BinaryValueDeserializer::deserialize_ip_address() {
  TRY(validate_type(tessary::ValueType::IpAddr));
  ASSIGN_OR_RETURN(const auto bytes, read_exactly(*reader_, 16));
  Ipv6Addr addr;
  // Undoes the reversal made in serialize_leaf: the first stored byte becomes octet 15.
  for (std::size_t i = 0; i < 16; ++i) addr.octets[i] = bytes[15 - i];
  return addr;
}

DeserializeResult<bool> BinaryValueDeserializer::deserialize_bool() {
  TRY(validate_type(tessary::ValueType::Bool));
  return lift(deserialize<bool>(*reader_));
}

DeserializeResult<PreTokenizedString> BinaryValueDeserializer::deserialize_pre_tokenized_string() {
  TRY(validate_type(tessary::ValueType::PreTokStr));
  ASSIGN_OR_RETURN(const std::string json_text, deserialize<std::string>(*reader_));
  auto parsed = PreTokenizedString::from_json(json_text);
  // The parser's own error is replaced by this fixed message.
  if (!parsed) return quorvex::make_error(DeserializeError(invalid_data("Failed to parse string data as PreTokenizedString.")));
  return std::move(*parsed);
}

// The recursive step: reads one code, then the value behind it. `depth` is the number of arrays
// and objects around that value, so callers reading a child pass their own depth plus one.
DeserializeResult<OwnedValue> deserialize_value_at(std::span<const std::uint8_t>& reader, DocStoreVersion version,
                                                   std::size_t depth) {
  ASSIGN_OR_RETURN(BinaryValueDeserializer value, BinaryValueDeserializer::from_reader(reader, version));
  return value.deserialize_any_at(depth);
}

// Leaves are accepted at any depth, while an array or object needs a depth below MAX_NESTING. The
// innermost container allowed therefore sits at MAX_NESTING - 1 and can hold leaves only. The
// limit bounds the recursion, and so the call stack, on damaged input.
DeserializeResult<OwnedValue> BinaryValueDeserializer::deserialize_any_at(std::size_t depth) {
  switch (value_type_) {
    case tessary::ValueType::Null:
      return OwnedValue();
    case tessary::ValueType::String: {
      ASSIGN_OR_RETURN(std::string text, deserialize_string());
      return OwnedValue(std::move(text));
    }
    case tessary::ValueType::U64: {
      ASSIGN_OR_RETURN(const std::uint64_t v, deserialize_u64());
      return OwnedValue(v);
    }
    case tessary::ValueType::I64: {
      ASSIGN_OR_RETURN(const std::int64_t v, deserialize_i64());
      return OwnedValue(v);
    }
    case tessary::ValueType::F64: {
      ASSIGN_OR_RETURN(const double v, deserialize_f64());
      return OwnedValue(v);
    }
    case tessary::ValueType::DateTime: {
      ASSIGN_OR_RETURN(const DateTime v, deserialize_datetime());
      return OwnedValue(v);
    }
    case tessary::ValueType::Facet: {
      ASSIGN_OR_RETURN(Facet v, deserialize_facet());
      return OwnedValue(std::move(v));
    }
    case tessary::ValueType::Bytes: {
      ASSIGN_OR_RETURN(std::vector<std::uint8_t> v, deserialize_bytes());
      return OwnedValue(std::move(v));
    }
    case tessary::ValueType::IpAddr: {
      ASSIGN_OR_RETURN(const Ipv6Addr v, deserialize_ip_address());
      return OwnedValue(v);
    }
    case tessary::ValueType::Bool: {
      ASSIGN_OR_RETURN(const bool v, deserialize_bool());
      return OwnedValue(v);
    }
    case tessary::ValueType::PreTokStr: {
      ASSIGN_OR_RETURN(PreTokenizedString v, deserialize_pre_tokenized_string());
      return OwnedValue(std::move(v));
    }
    case tessary::ValueType::Array: {
      if (depth >= MAX_NESTING) return quorvex::make_error(DeserializeError(invalid_data("stored value nested too deeply")));
      ASSIGN_OR_RETURN(const std::uint64_t count, VInt::deserialize_u64(*reader_));
      OwnedArray items;
      // Every element takes at least one byte.
      items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader_->size())));
      for (std::uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(OwnedValue item, deserialize_value_at(*reader_, version_, depth + 1));
        items.push_back(std::move(item));
      }
      return OwnedValue(std::move(items));
    }
    case tessary::ValueType::Object:
      if (depth >= MAX_NESTING) return quorvex::make_error(DeserializeError(invalid_data("stored value nested too deeply")));
      return deserialize_object(depth);
    case tessary::ValueType::JSONObject:
      return deserialize_legacy_object(depth);
  }
  // Not reached for types set by from_reader, as each of them returns inside the switch.
  return OwnedValue();
}

// Expects the reader at the count, with the code byte already consumed. Entries are appended in
// stored order and a repeated key is not merged.
DeserializeResult<OwnedValue> BinaryValueDeserializer::deserialize_object(std::size_t depth) {
  ASSIGN_OR_RETURN(const std::uint64_t count, VInt::deserialize_u64(*reader_));
  if (count % 2 != 0) {
    return quorvex::make_error(
        DeserializeError(invalid_data(fmt::format("object with an odd number of elements ({})", count))));
  }
  OwnedObject entries;
  // Every entry takes at least three bytes.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count / 2, reader_->size() / 3)));
  // Each round consumes a key and its value. The count is known to be even here, so `position`
  // lands on it exactly.
  for (std::uint64_t position = 0; position < count; position += 2) {
    ASSIGN_OR_RETURN(BinaryValueDeserializer key, from_reader(*reader_, version_));
    if (key.value_type() != tessary::ValueType::String) {
      return quorvex::make_error(
          DeserializeError(DeserializeError::TypeMismatch{tessary::ValueType::String, key.value_type()}));
    }
    ASSIGN_OR_RETURN(std::string key_text, key.deserialize_string());
    ASSIGN_OR_RETURN(OwnedValue value, deserialize_value_at(*reader_, version_, depth + 1));
    entries.emplace_back(std::move(key_text), std::move(value));
  }
  return OwnedValue(std::move(entries));
}

DeserializeResult<OwnedValue> BinaryValueDeserializer::deserialize_legacy_object(std::size_t depth) {
  // This form has no length prefix. The parser is given everything that remains and reports how
  // much the JSON took, and the reader moves on by that amount only after the text has proved to
  // be an object.
  const std::string_view text(reinterpret_cast<const char*>(reader_->data()), reader_->size());
  auto parsed = json::parse_prefix(text);
  if (!parsed) return quorvex::make_error(DeserializeError::custom(parsed.error().to_string()));
  if (parsed->value.kind() != json::Kind::Object) {
    return quorvex::make_error(DeserializeError::custom(
        fmt::format("invalid type: {}, expected a map", json::describe_unexpected(parsed->value))));
  }
  *reader_ = reader_->subspan(parsed->consumed);
  // Re-encoded as a stored object, members in key order, then decoded as
  // one: the legacy form reads exactly like the current one.
  const OwnedValue object = OwnedValue::from_json(parsed->value);
  std::vector<std::uint8_t> scratch;
  TRY(BinaryValueSerializer(scratch).serialize_value(object));
  std::span<const std::uint8_t> encoded(scratch);
  // from_reader takes the OBJECT code off the scratch bytes, since deserialize_object starts at
  // the count. It reads from the local span, so the caller's reader stays just behind the JSON
  // text.
  ASSIGN_OR_RETURN(BinaryValueDeserializer decoder, from_reader(encoded, version_));
  return decoder.deserialize_object(depth);
}

DeserializeResult<BinaryArrayDeserializer> BinaryArrayDeserializer::from_reader(std::span<const std::uint8_t>& reader,
                                                                               DocStoreVersion version) {
  ASSIGN_OR_RETURN(const std::uint64_t length, VInt::deserialize_u64(reader));
  return BinaryArrayDeserializer(&reader, length, version);
}

// Elements are read at depth 1 because they already sit inside this array. The position moves only
// after a complete read; a failed one may leave the reader in the middle of an element, so reading
// cannot be resumed after an error.
DeserializeResult<std::optional<OwnedValue>> BinaryArrayDeserializer::next_element() {
  if (is_complete()) return std::optional<OwnedValue>();
  ASSIGN_OR_RETURN(OwnedValue value, deserialize_value_at(*reader_, version_, 1));
  ++position_;
  return std::optional<OwnedValue>(std::move(value));
}

DeserializeResult<BinaryObjectDeserializer> BinaryObjectDeserializer::from_reader(std::span<const std::uint8_t>& reader,
                                                                                 DocStoreVersion version) {
  // An object has the same layout as an array of alternating keys and values, so the array
  // deserializer supplies its count, position and reader.
  ASSIGN_OR_RETURN(BinaryArrayDeserializer inner, BinaryArrayDeserializer::from_reader(reader, version));
  if (inner.length_ % 2 != 0) {
    return quorvex::make_error(
        DeserializeError(invalid_data(fmt::format("object with an odd number of elements ({})", inner.length_))));
  }
  return BinaryObjectDeserializer(inner);
}

DeserializeResult<std::optional<std::pair<std::string, OwnedValue>>> BinaryObjectDeserializer::next_entry() {
  using Entry = std::optional<std::pair<std::string, OwnedValue>>;
  if (inner_.is_complete()) return Entry();
  ASSIGN_OR_RETURN(BinaryValueDeserializer key, BinaryValueDeserializer::from_reader(*inner_.reader_, inner_.version_));
  if (key.value_type() != tessary::ValueType::String) {
    return quorvex::make_error(
        DeserializeError(DeserializeError::TypeMismatch{tessary::ValueType::String, key.value_type()}));
  }
  ASSIGN_OR_RETURN(std::string key_text, key.deserialize_string());
  ASSIGN_OR_RETURN(OwnedValue value, deserialize_value_at(*inner_.reader_, inner_.version_, 1));
  // Advances by two because the stored count covers keys and values: an object with count 6 is
  // complete after three calls.
  inner_.position_ += 2;
  return Entry(std::make_pair(std::move(key_text), std::move(value)));
}

// Starts at depth 0, the value being inside no container. Document fields are read through here,
// so each field gets the full nesting allowance.
DeserializeResult<OwnedValue> deserialize_owned_value(std::span<const std::uint8_t>& reader, DocStoreVersion version) {
  return deserialize_value_at(reader, version, 0);
}

// Unlike an object's count, this one is in pairs, so next_field advances the position by one.
DeserializeResult<BinaryDocumentDeserializer> BinaryDocumentDeserializer::from_reader(
    std::span<const std::uint8_t>& reader, DocStoreVersion version) {
  ASSIGN_OR_RETURN(const std::uint64_t length, VInt::deserialize_u64(reader));
  return BinaryDocumentDeserializer(&reader, length, version);
}

DeserializeResult<std::optional<std::pair<Field, OwnedValue>>> BinaryDocumentDeserializer::next_field() {
  if (is_complete()) return std::nullopt;
  ASSIGN_OR_RETURN(const Field field, deserialize<Field>(*reader_));
  ASSIGN_OR_RETURN(OwnedValue value, deserialize_owned_value(*reader_, version_));
  ++position_;
  return std::make_optional(std::make_pair(field, std::move(value)));
}

// `bytes` is a copy of the caller's span, and the deserializer points at that copy, so the
// caller's own span does not move. Reading stops after the counted pairs, and a count of zero
// gives an empty document.
DeserializeResult<CompactDoc> deserialize_compact_doc(std::span<const std::uint8_t> bytes, DocStoreVersion version) {
  ASSIGN_OR_RETURN(BinaryDocumentDeserializer reader, BinaryDocumentDeserializer::from_reader(bytes, version));
  CompactDoc doc;
  while (true) {
    ASSIGN_OR_RETURN(auto pair, reader.next_field());
    if (!pair) break;
    // A document holds u16 field ids; a larger one can only come from
    // damaged bytes, so it is reported rather than refused as a bug.
    if (pair->first.field_id() > 0xFFFF) {
      return quorvex::make_error(
          DeserializeError(invalid_data(fmt::format("stored field id {} is above 65535", pair->first.field_id()))));
    }
    doc.add_field_value(pair->first, pair->second);
  }
  return doc;
}

}  // namespace tessary::document
