// The reusable key buffer of the terms being indexed: the field id as a
// big-endian u32, then the value bytes (a token's text, a typed value). The
// whole buffer is the key of the term's recorder in the term hash map.
//
// A plain value owned by one segment writer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessary/common/datetime.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/type.h"

namespace tessary::postings {

class IndexingTerm {
 public:
  IndexingTerm() { bytes_.reserve(64); }

  // Starts a term of `field` with no value bytes.
  void set_field(Field field) {
    const std::uint32_t id = field.field_id();
    bytes_.resize(4);
    for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  }
  [[nodiscard]] std::size_t len_bytes() const noexcept { return bytes_.size() - 4; }
  // Cuts the value bytes back to `n`; the field prefix stays.
  void truncate_value_bytes(std::size_t n) { bytes_.resize(4 + n); }
  void append_bytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  [[nodiscard]] std::span<const std::uint8_t> serialized_term() const noexcept { return bytes_; }

  // A type byte and an 8-byte big-endian value that sorts as the value
  // does: i64 with its sign bit flipped, u64 as is, f64 bits ordered,
  // booleans as 0 or 1, dates as i64 nanoseconds.
  void append_type_and_fast_value(std::int64_t value) { append_typed(Type::I64, i64_to_u64(value)); }
  void append_type_and_fast_value(std::uint64_t value) { append_typed(Type::U64, value); }
  void append_type_and_fast_value(double value) { append_typed(Type::F64, f64_to_u64(value)); }
  void append_type_and_fast_value(bool value) { append_typed(Type::Bool, value ? 1 : 0); }
  void append_type_and_fast_value(DateTime value) { append_typed(Type::Date, i64_to_u64(value.into_timestamp_nanos())); }

 private:
  void append_typed(Type type, std::uint64_t value) {
    bytes_.push_back(to_code(type));
    for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::vector<std::uint8_t> bytes_{0, 0, 0, 0};
};

}  // namespace tessary::postings
