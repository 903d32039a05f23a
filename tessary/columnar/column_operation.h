// The operation log of a column being written: how each operation is coded
// into bytes and read back.
//
// A log is a sequence of groups, each a `NewDoc`(row) followed by one or
// more values of the row, rows strictly increasing. An operation is one
// metadata byte (op type << 6 | payload length) and up to 16 payload bytes
// (byte layout: docs/format/tessary_columnar.md):
//   NewDoc(row)        0x00 + n, the n significant bytes of the row (0-4)
//   I64 v              0x40 + 1 + n, 0x00, the n significant bytes of the
//                      zigzag code
//   U64 v              0x40 + 1 + n, 0x01, the n significant bytes of v
//   F64 v              0x49, 0x02, the 8 bytes of the IEEE bits
//   bool               0x41, 0x01 or 0x00
//   IPv6 address       0x50, the 16 octets
//   UnorderedId id     0x40 + n, the n significant bytes of id
// Integers are little-endian; a value of 0 has no significant byte.
//
// Thread safety: pure functions over caller buffers.
//
// Errors: logs are only written by the column writer, so a bad byte is a
// broken invariant: a metadata byte with bit 7 set throws
// `quorvex::InvariantViolation` "Invalid op metadata byte", as do a
// numerical type code above 2, a row id of more than 4 bytes and a payload
// that overruns the log.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "tessary/columnar/column_type.h"
#include "tessary/common/ip_addr.h"

namespace tessary::columnar {

// The order of first appearance of a term in its column's dictionary.
using UnorderedId = std::uint32_t;

enum class ColumnOperationType : std::uint8_t { NewDoc = 0, AddValue = 1 };

// The smallest number of bytes that holds `value` (0 for 0).
[[nodiscard]] constexpr std::uint8_t compute_num_bytes_for_u64(std::uint64_t value) noexcept {
  return static_cast<std::uint8_t>((64 - std::countl_zero(value) + 7) / 8);
}

// One coded operation: at most 17 bytes.
struct MiniBuffer {
  std::array<std::uint8_t, 17> buffer{};
  std::uint8_t len = 0;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {buffer.data(), len}; }
};

[[nodiscard]] MiniBuffer encode_new_doc(std::uint32_t row) noexcept;
[[nodiscard]] MiniBuffer encode_value(const NumericalValue& value) noexcept;
[[nodiscard]] MiniBuffer encode_value(bool value) noexcept;
[[nodiscard]] MiniBuffer encode_value(const Ipv6Addr& value) noexcept;
[[nodiscard]] MiniBuffer encode_unordered_id(UnorderedId id) noexcept;

// Reads a log front to back.
class ColumnOperationReader {
 public:
  explicit ColumnOperationReader(std::span<const std::uint8_t> log) noexcept : log_(log) {}

  // Moves to the next operation: false at the end of the log.
  [[nodiscard]] bool advance();
  [[nodiscard]] bool is_new_doc() const noexcept { return op_type_ == ColumnOperationType::NewDoc; }
  // The row of a `NewDoc`.
  [[nodiscard]] std::uint32_t row() const;
  // The payload of a value operation, decoded by type.
  [[nodiscard]] NumericalValue numerical_value() const;
  [[nodiscard]] bool bool_value() const;
  [[nodiscard]] Ipv6Addr ip_value() const;
  [[nodiscard]] UnorderedId unordered_id() const;

 private:
  std::span<const std::uint8_t> log_;
  std::span<const std::uint8_t> payload_;
  ColumnOperationType op_type_ = ColumnOperationType::NewDoc;
};

}  // namespace tessary::columnar
