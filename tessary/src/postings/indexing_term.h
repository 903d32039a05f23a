// The reusable key buffer of the terms being indexed: the field id as a
// big-endian u32, then the value bytes (a token's text, a typed value). The
// whole buffer is the key of the term's recorder in the term hash map.
//
// A plain value owned by one segment writer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessary/src/schema/field.h"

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

 private:
  std::vector<std::uint8_t> bytes_{0, 0, 0, 0};
};

}  // namespace tessary::postings
