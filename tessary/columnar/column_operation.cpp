// Layout: docs/format/tessary_columnar.md.
#include "tessary/columnar/column_operation.h"

#include <bit>
#include <cstring>

#include "src/common/invariant.h"

namespace tessary::columnar {
namespace {

// The length must stay below 64 or it would run into the type bits. The longest payload built here
// is 16 bytes. AddValue with 9 bytes gives 1 << 6 | 9 = 0x49.
constexpr std::uint8_t metadata(ColumnOperationType type, std::uint8_t len) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 6 | len);
}

// Appends the n low bytes of `value`, little-endian. All 8 bytes are
// stored, in one move, so the buffer must have room for them; the ones past
// `n` are not part of the operation.
void put_le(MiniBuffer& out, std::uint64_t value, std::uint8_t n) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  // Callers write at offset 1 or 2, so the move ends within the first 10 of the buffer's 17 bytes.
  std::memcpy(out.buffer.data() + out.len, &value, sizeof(value));
  out.len = static_cast<std::uint8_t>(out.len + n);
}

// T must be 2 or 4 bytes wide, the two widths the big-endian branch can swap. The result is
// widened to 64 bits so that `get_le` can shift it without losing high bits.
template <class T>
std::uint64_t load_le(const std::uint8_t* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    value = sizeof(T) == 4 ? static_cast<T>(__builtin_bswap32(value)) : static_cast<T>(__builtin_bswap16(value));
  }
  return value;
}

// Up to 8 bytes, little-endian, read as two fixed-size loads that may
// overlap (the overlapping bytes are the same, so or-ing them is harmless).
std::uint64_t get_le(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  // For n = 5 the second load covers bytes 1 to 4 and moves up by 8 bits, so each byte lands in
  // its own place. n must not exceed 8: with 9, byte 4 would fall between the two loads.
  if (n >= 4) return load_le<std::uint32_t>(p) | (load_le<std::uint32_t>(p + n - 4) << (8 * (n - 4)));
  if (n >= 2) return load_le<std::uint16_t>(p) | (load_le<std::uint16_t>(p + n - 2) << (8 * (n - 2)));
  // The value 0 is coded without bytes, so an empty payload reads back as 0.
  return n == 1 ? p[0] : 0;
}

MiniBuffer value_with_type(std::uint8_t type_code, std::uint64_t bits, std::uint8_t n) noexcept {
  MiniBuffer out;
  // The length counts the type code as well as the n value bytes, so the reader strips one byte
  // before it decodes the number.
  out.buffer[out.len++] = metadata(ColumnOperationType::AddValue, static_cast<std::uint8_t>(1 + n));
  out.buffer[out.len++] = type_code;
  put_le(out, bits, n);
  return out;
}

}  // namespace

MiniBuffer encode_new_doc(std::uint32_t row) noexcept {
  // Row 300 is 0x012C, so n is 2 and the operation is 02 2C 01; row 0 is the single byte 00.
  const std::uint8_t n = compute_num_bytes_for_u64(row);
  MiniBuffer out;
  out.buffer[out.len++] = metadata(ColumnOperationType::NewDoc, n);
  put_le(out, row, n);
  return out;
}

MiniBuffer encode_value(const NumericalValue& value) noexcept {
  if (const auto* v = value.as_i64()) {
    const auto u = static_cast<std::uint64_t>(*v);
    // Zigzag, written with unsigned operations: (v << 1) ^ (v >> 63).
    const std::uint64_t zigzag = (u << 1) ^ (0 - (u >> 63));
    // Zigzag keeps small negative numbers short: -3 becomes 5 and takes one byte, where its two's
    // complement form would take eight.
    return value_with_type(to_code(NumericalType::I64), zigzag, compute_num_bytes_for_u64(zigzag));
  }
  if (const auto* v = value.as_u64()) {
    return value_with_type(to_code(NumericalType::U64), *v, compute_num_bytes_for_u64(*v));
  }
  return value_with_type(to_code(NumericalType::F64), std::bit_cast<std::uint64_t>(*value.as_f64()), 8);
}

MiniBuffer encode_value(bool value) noexcept {
  MiniBuffer out;
  out.buffer[out.len++] = metadata(ColumnOperationType::AddValue, 1);
  out.buffer[out.len++] = value ? 1 : 0;
  return out;
}

MiniBuffer encode_value(const Ipv6Addr& value) noexcept {
  MiniBuffer out;
  out.buffer[out.len++] = metadata(ColumnOperationType::AddValue, 16);
  // The address fills the buffer exactly, and its octets are copied in their stored order, without
  // a byte swap.
  std::memcpy(out.buffer.data() + 1, value.octets.data(), 16);
  out.len = 17;
  return out;
}

MiniBuffer encode_unordered_id(UnorderedId id) noexcept {
  const std::uint8_t n = compute_num_bytes_for_u64(id);
  MiniBuffer out;
  out.buffer[out.len++] = metadata(ColumnOperationType::AddValue, n);
  put_le(out, id, n);
  return out;
}

bool ColumnOperationReader::advance() {
  if (log_.empty()) return false;
  const std::uint8_t meta = log_[0];
  quorvex::check_invariant((meta & 0x80) == 0, "Invalid op metadata byte");
  const std::size_t len = meta & 0x3F;
  // Checked before the payload is cut, since `subspan` past the end is undefined. Both checks also
  // precede the member updates, so a throw leaves the reader where it was.
  quorvex::check_invariant(len + 1 <= log_.size(), "Invalid op metadata byte");
  op_type_ = (meta & 0x40) != 0 ? ColumnOperationType::AddValue : ColumnOperationType::NewDoc;
  payload_ = log_.subspan(1, len);
  log_ = log_.subspan(1 + len);
  return true;
}

std::uint32_t ColumnOperationReader::row() const {
  quorvex::check_invariant(payload_.size() <= 4, "Invalid op metadata byte");
  return static_cast<std::uint32_t>(get_le(payload_));
}

NumericalValue ColumnOperationReader::numerical_value() const {
  // One type code and at most eight value bytes, the limit of `get_le`.
  quorvex::check_invariant(!payload_.empty() && payload_.size() <= 9, "Invalid op metadata byte");
  const auto type = numerical_type_try_from_code(payload_[0]);
  quorvex::check_invariant(type.has_value(), "Invalid op metadata byte");
  const std::uint64_t bits = get_le(payload_.subspan(1));
  switch (*type) {
    case NumericalType::I64:
      // Undoes the zigzag: 5 gives 2 ^ all ones = -3, and 4 gives 2 ^ 0 = 2.
      return NumericalValue::i64(static_cast<std::int64_t>((bits >> 1) ^ (0 - (bits & 1))));
    case NumericalType::U64:
      return NumericalValue::u64(bits);
    case NumericalType::F64:
      break;
  }
  return NumericalValue::f64(std::bit_cast<double>(bits));
}

// Does not throw on an odd payload: whatever is not the single byte 1 reads as false.
bool ColumnOperationReader::bool_value() const { return payload_.size() == 1 && payload_[0] == 1; }

Ipv6Addr ColumnOperationReader::ip_value() const {
  quorvex::check_invariant(payload_.size() == 16, "Invalid op metadata byte");
  Ipv6Addr addr;
  std::memcpy(addr.octets.data(), payload_.data(), 16);
  return addr;
}

UnorderedId ColumnOperationReader::unordered_id() const {
  quorvex::check_invariant(payload_.size() <= 4, "Invalid op metadata byte");
  return static_cast<UnorderedId>(get_le(payload_));
}

}  // namespace tessary::columnar
