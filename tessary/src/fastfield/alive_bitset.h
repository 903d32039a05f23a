// The alive-document set of a segment, as the document store reads it.
//
// A set bit means the document is alive (not deleted). This is the small
// part of the column storage's alive bitset that the document store needs:
// a membership test over a `ReadOnlyBitSet` whose bytes are shared, never
// copied.
//
// An immutable value; copies share the bytes and may be used from any
// thread at once.
#pragma once

#include <cstdint>
#include <utility>

#include "tessary/common/bitset.h"
#include "tessary/src/docset/doc_id.h"

namespace tessary::fastfield {

using tessary::DocId;

class AliveBitSet {
 public:
  explicit AliveBitSet(ReadOnlyBitSet bitset) noexcept : bitset_(std::move(bitset)) {}

  // The document's bit. Precondition: doc < max_value() (a caller bug
  // otherwise: InvariantViolation, nothing is read outside the set).
  [[nodiscard]] bool is_alive(DocId doc) const { return bitset_.contains(doc); }

  // The number of documents the set covers (the segment's max_doc).
  [[nodiscard]] std::uint32_t max_value() const noexcept { return bitset_.max_value(); }
  [[nodiscard]] const ReadOnlyBitSet& bitset() const noexcept { return bitset_; }

 private:
  ReadOnlyBitSet bitset_;
};

}  // namespace tessary::fastfield
