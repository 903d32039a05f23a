/*
 * Stores a document's values in one byte buffer, `node_data_`, and reads them back through small
 * typed addresses. `add_value_leaf` appends a value and returns its type and offset; `as_value`
 * takes such an address and decodes the bytes with the matching layout. Nested arrays and objects
 * are runs of encoded addresses, which the two iterators decode one step at a time. Writer and
 * reader must agree on the layout of each type, so a change to one needs the same change in the
 * other.
 */
#include "tessary/src/document/compact_doc.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/common/binary_serializable.h"
#include "tessary/src/document/little_endian.h"

namespace tessary::document {
namespace {

void append_vint_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::array<std::uint8_t, 8> buf;
  const auto encoded = serialize_vint_u32(value, buf);
  out.insert(out.end(), encoded.begin(), encoded.end());
}

}  // namespace

// Encodes an address as one type byte followed by its offset as a variable-length integer;
// `read_value_addr` is the inverse.
void write_into(std::vector<std::uint8_t>& buffer, ValueAddr addr) {
  buffer.push_back(static_cast<std::uint8_t>(addr.type_id));
  append_vint_u32(buffer, addr.val_addr);
}

// Consumes one address from the front of `bytes`, so repeated calls walk a run of them.
IoResult<ValueAddr> read_value_addr(std::span<const std::uint8_t>& bytes) {
  if (bytes.empty()) return quorvex::make_error(invalid_data("Reach end of buffer while reading VInt"));
  const std::uint8_t type_id = bytes[0];
  // Checked before the cast below, so no id above `Array` becomes a `ValueType`. This relies on
  // `Array` being the highest enumerator.
  if (type_id > static_cast<std::uint8_t>(ValueType::Array)) {
    return quorvex::make_error(invalid_data(fmt::format("Invalid value type id: {}", type_id)));
  }
  bytes = bytes.subspan(1);
  ASSIGN_OR_RETURN(const std::uint64_t val_addr, VInt::deserialize_u64(bytes));
  return ValueAddr{static_cast<ValueType>(type_id), static_cast<std::uint32_t>(val_addr)};
}

CompactDoc::CompactDoc() {
  node_data_.reserve(1024);
  field_values_.reserve(4);
}

CompactDoc CompactDoc::with_capacity(std::size_t num_values, std::size_t node_bytes) {
  CompactDoc doc{Unreserved{}};
  doc.node_data_.reserve(node_bytes);
  doc.field_values_.reserve(num_values);
  return doc;
}

// The offset at which the next append starts. Callers take it before they append, since afterwards
// it would point past the value. Addresses hold 32 bits, hence the limit.
std::uint32_t CompactDoc::next_position() const {
  quorvex::check_invariant(node_data_.size() <= std::numeric_limits<std::uint32_t>::max(),
                           "document node data exceeds 4 GiB");
  return static_cast<std::uint32_t>(node_data_.size());
}

// Writes no length, so the reader must know the size from the value's type, as with the 16 bytes
// of an IP address.
std::uint32_t CompactDoc::write_raw(std::span<const std::uint8_t> bytes) {
  const std::uint32_t position = next_position();
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return position;
}

// Returns the offset of the length prefix, not of the payload: three bytes written at offset 10
// put the length at 10 and the payload at 11 to 13, and the result is 10. `extract_bytes` expects
// that offset.
std::uint32_t CompactDoc::write_bytes_into(std::span<const std::uint8_t> bytes) {
  quorvex::check_invariant(bytes.size() <= std::numeric_limits<std::uint32_t>::max(),
                           "document node data exceeds 4 GiB");
  const std::uint32_t position = next_position();
  append_vint_u32(node_data_, static_cast<std::uint32_t>(bytes.size()));
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return position;
}

// The case numbers are the positions of the alternatives in the leaf's variant, so reordering
// those alternatives would change what each case handles.
ValueAddr CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  const auto& v = leaf.variant();
  switch (v.index()) {
    case 0:
      // Null has no payload; its type alone is enough and nothing is appended.
      return ValueAddr{ValueType::Null, 0};
    case 1: {
      const std::string_view text = std::get<1>(v);
      return ValueAddr{ValueType::Str,
                       write_bytes_into({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})};
    }
    // These four kinds share one layout of eight little-endian bytes. Only the conversion to bits
    // and the type tag differ, and the tag tells `as_value` how to turn the bits back.
    case 2:
    case 3:
    case 4:
    case 5: {
      std::uint64_t bits = 0;
      ValueType type = ValueType::U64;
      if (v.index() == 2) {
        bits = std::get<2>(v);
      } else if (v.index() == 3) {
        bits = static_cast<std::uint64_t>(std::get<3>(v));
        type = ValueType::I64;
      } else if (v.index() == 4) {
        // Copies the bit pattern instead of converting the number, so fractions, negative zero and
        // NaN survive the round trip.
        bits = std::bit_cast<std::uint64_t>(std::get<4>(v));
        type = ValueType::F64;
      } else {
        bits = static_cast<std::uint64_t>(std::get<5>(v).into_timestamp_nanos());
        type = ValueType::Date;
      }
      const std::uint32_t position = next_position();
      append_le(node_data_, bits);
      return ValueAddr{type, position};
    }
    case 6: {
      const std::string_view encoded = std::get<6>(v).encoded;
      return ValueAddr{ValueType::Facet,
                       write_bytes_into({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()})};
    }
    case 7:
      return ValueAddr{ValueType::Bytes, write_bytes_into(std::get<7>(v).bytes)};
    case 8: {
      // The address as a 128-bit integer (octet 0 most significant), stored
      // little-endian: octet 15 first.
      const auto& octets = std::get<8>(v).octets;
      std::array<std::uint8_t, 16> le;
      // For ::1, octet 15 holds the 1 and becomes the first stored byte; `as_value` applies the
      // same reversal.
      for (std::size_t i = 0; i < 16; ++i) le[i] = octets[15 - i];
      return ValueAddr{ValueType::IpAddr, write_raw(le)};
    }
    case 9:
      // The address field carries the boolean itself, 1 or 0, and is not an offset into the node
      // data.
      return ValueAddr{ValueType::Bool, std::get<9>(v) ? 1u : 0u};
    case 10: {
      const auto& pre_tok = std::get<10>(v);
      quorvex::check_invariant(pre_tok != nullptr, "Failed to dump PreTokenizedString to json.");
      const auto json_text = pre_tok->to_json();
      quorvex::check_invariant(json_text.has_value(), "Failed to dump PreTokenizedString to json.");
      const std::uint32_t position = next_position();
      // This length is written by the 64-bit encoder, and `as_value` reads it with
      // `VInt::deserialize_u64` rather than through `extract_bytes`.
      vint_serialize_into_vec(json_text->size(), node_data_);
      node_data_.insert(node_data_.end(), json_text->begin(), json_text->end());
      return ValueAddr{ValueType::PreTokStr, position};
    }
  }
  return ValueAddr{};
}

std::span<const std::uint8_t> CompactDoc::read_fixed(std::uint32_t position, std::size_t n) const {
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
  // position + n. With 20 bytes stored, reading 8 at offset 16 fails because only 4 remain.
  quorvex::check_invariant(position <= node_data_.size() && n <= node_data_.size() - position,
                           "document value outside its node data");
  return std::span<const std::uint8_t>(node_data_).subspan(position, n);
}

// Reads what `write_bytes_into` stored at `position`. The result is a view into `node_data_`, so
// an append that reallocates the buffer leaves it dangling.
std::span<const std::uint8_t> CompactDoc::extract_bytes(std::uint32_t position) const {
  quorvex::check_invariant(position <= node_data_.size(), "document value outside its node data");
  std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(node_data_).subspan(position);
  // Lengths below 16,384 take one or two bytes: read inline, as the
  // general decoder reads them, since every text value of every document
  // being indexed passes here.
  std::uint32_t len = 0;
  // The high bit marks the last byte of a length, and the lower seven bits come least significant
  // first. A length of 300 is 0x2C 0x82: 44 + (2 << 7).
  if (!rest.empty() && (rest[0] & 0x80) != 0) {
    len = rest[0] & 0x7Fu;
    rest = rest.subspan(1);
  } else if (rest.size() >= 2 && (rest[1] & 0x80) != 0) {
    len = (rest[0] & 0x7Fu) | (static_cast<std::uint32_t>(rest[1] & 0x7Fu) << 7);
    rest = rest.subspan(2);
  } else {
    const auto read = try_read_u32_vint(rest);
    quorvex::check_invariant(read.has_value(), "Corrupted data. Invalid VInt 32");
    len = *read;
  }
  // `rest` now starts after the length, so this compares the payload alone with the bytes that
  // remain.
  quorvex::check_invariant(len <= rest.size(), "document value outside its node data");
  return rest.first(len);
}

std::string_view CompactDoc::extract_str(std::uint32_t position) const {
  const auto bytes = extract_bytes(position);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Scans the entries in list order, so a field with several values yields the earliest one. The
// returned value points back to this document, which must outlive it and stay in place.
std::optional<CompactDocValue> CompactDoc::get_first(Field field) const {
  for (const FieldValueAddr& entry : field_values_) {
    if (entry.field == field.field_id()) return CompactDocValue(this, ValueAddr{entry.type_id, entry.val_addr});
  }
  return std::nullopt;
}

std::vector<CompactDocValue> CompactDoc::get_all(Field field) const {
  std::vector<CompactDocValue> out;
  for (const FieldValueAddr& entry : field_values_) {
    if (entry.field == field.field_id()) out.emplace_back(this, ValueAddr{entry.type_id, entry.val_addr});
  }
  return out;
}

// Collects addresses only; no value is decoded until `as_value` is called on it.
std::vector<std::pair<Field, CompactDocValue>> CompactDoc::iter_fields_and_values() const {
  std::vector<std::pair<Field, CompactDocValue>> out;
  out.reserve(field_values_.size());
  for (const FieldValueAddr& entry : field_values_) {
    out.emplace_back(Field(entry.field), CompactDocValue(this, ValueAddr{entry.type_id, entry.val_addr}));
  }
  return out;
}

// What `pos` means depends on the type: an offset for most, the value itself for Bool, unused for
// Null. Strings, facets and bytes come back as views into the document, while pre-tokenized text
// is parsed anew on each call and owned by the result.
CompactReferenceValue CompactDocValue::as_value() const {
  const CompactDoc& doc = *container_;
  const std::uint32_t pos = value_addr_.val_addr;
  switch (value_addr_.type_id) {
    case ValueType::Null:
      return ReferenceValueLeaf();
    case ValueType::Str:
      return ReferenceValueLeaf(doc.extract_str(pos));
    case ValueType::U64:
      return ReferenceValueLeaf(load_le(doc.read_fixed(pos, 8)));
    case ValueType::I64:
      return ReferenceValueLeaf(static_cast<std::int64_t>(load_le(doc.read_fixed(pos, 8))));
    case ValueType::F64:
      return ReferenceValueLeaf(std::bit_cast<double>(load_le(doc.read_fixed(pos, 8))));
    case ValueType::Date:
      return ReferenceValueLeaf(
          DateTime::from_timestamp_nanos(static_cast<std::int64_t>(load_le(doc.read_fixed(pos, 8)))));
    case ValueType::Facet:
      return ReferenceValueLeaf(FacetStr{doc.extract_str(pos)});
    case ValueType::Bytes:
      return ReferenceValueLeaf(BytesView{doc.extract_bytes(pos)});
    case ValueType::IpAddr: {
      const auto le = doc.read_fixed(pos, 16);
      Ipv6Addr addr;
      for (std::size_t i = 0; i < 16; ++i) addr.octets[i] = le[15 - i];
      return ReferenceValueLeaf(addr);
    }
    case ValueType::Bool:
      return ReferenceValueLeaf(pos != 0);
    case ValueType::PreTokStr: {
      quorvex::check_invariant(pos <= doc.node_data_.size(), "document value outside its node data");
      std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(doc.node_data_).subspan(pos);
      const auto len = VInt::deserialize_u64(rest);
      // The decoder has moved `rest` past the length, so the length is compared with the JSON
      // bytes left. An undecodable length fails the same check.
      quorvex::check_invariant(len.has_value() && *len <= rest.size(),
                               "Failed to parse string data as PreTokenizedString.");
      auto parsed = PreTokenizedString::from_json(
          std::string_view(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(*len)));
      quorvex::check_invariant(parsed.has_value(), "Failed to parse string data as PreTokenizedString.");
      return ReferenceValueLeaf(std::shared_ptr<const PreTokenizedString>(
          std::make_shared<const PreTokenizedString>(std::move(*parsed))));
    }
    case ValueType::Object:
      // The payload is a run of key and value addresses; the children lie elsewhere in the same
      // container, so the iterator needs both.
      return CompactDocObjectIter(container_, doc.extract_bytes(pos));
    case ValueType::Array:
      return CompactDocArrayIter(container_, doc.extract_bytes(pos));
  }
  quorvex::fail_invariant("document value of an unknown type");
}

std::optional<CompactDocValue> CompactDocArrayIter::next() {
  if (bytes_.empty()) return std::nullopt;
  auto addr = read_value_addr(bytes_);
  if (!addr) {
    // Dropping the remaining bytes makes a decoding failure final: later calls also report the end
    // instead of retrying at a broken place.
    bytes_ = {};
    return std::nullopt;
  }
  return CompactDocValue(container_, *addr);
}

// Entries are stored as a key address followed by a value address, and both must decode before a
// pair is returned. A key with no readable value therefore ends the walk.
std::optional<std::pair<std::string_view, CompactDocValue>> CompactDocObjectIter::next() {
  if (bytes_.empty()) return std::nullopt;
  auto key = read_value_addr(bytes_);
  if (!key) {
    bytes_ = {};
    return std::nullopt;
  }
  auto value = read_value_addr(bytes_);
  if (!value) {
    bytes_ = {};
    return std::nullopt;
  }
  // Only the key's offset is used; its type id is not looked at, and the text is read as a
  // length-prefixed string. The returned key is a view into the container.
  return std::make_pair(container_->extract_str(key->val_addr), CompactDocValue(container_, *value));
}

}  // namespace tessary::document
