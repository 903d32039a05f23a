// The alive documents of a segment, read from its delete file
// (byte layout: docs/format/tessary_delete_file.md).
//
// A set bit means the document is alive (not deleted). `open` reads a
// delete file body in place: the words stay a shared slice of the file's
// bytes, and the alive count is taken once by population counts, so that
// `num_alive_docs` costs nothing afterwards and `is_alive` is one byte load
// and one bit test.
//
// An immutable value; copies share the bytes (reference-counted
// `OwnedBytes`) and may be used from any thread at once, without a lock.
//
// Errors: a body under 4 bytes, or whose words are not exactly
// ceil(max_value / 64) whole 8-byte words, is refused by `open` with an
// invalid-data I/O error, before any word is read. Ids at or beyond the
// words, and intersecting two sets of different shapes, are caller bugs:
// InvariantViolation, nothing read outside the set.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <utility>

#include "tessary/common/bitset.h"
#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"

namespace tessary::fastfield {

using tessary::DocId;

class AliveBitSet {
 public:
  // From a delete file body (the footer already stripped). No byte is copied.
  [[nodiscard]] static IoResult<AliveBitSet> open(OwnedBytes bytes);

  // Over a set already read; its members are counted here, once.
  explicit AliveBitSet(ReadOnlyBitSet bitset)
      : bitset_(std::move(bitset)), num_alive_docs_(static_cast<std::size_t>(bitset_.len())) {}

  // The document's bit. Precondition: doc lies within the words (every id
  // below max_value() does).
  [[nodiscard]] bool is_alive(DocId doc) const { return bitset_.contains(doc); }
  [[nodiscard]] bool is_deleted(DocId doc) const { return !is_alive(doc); }

  // The alive ids below max_value(), ascending. Borrows this set.
  [[nodiscard]] auto iter_alive() const { return std::ranges::subrange(bitset_.begin(), bitset_.end()); }

  // Every set bit of the words (those at or above max_value() included;
  // none are set in the files the system writes).
  [[nodiscard]] std::size_t num_alive_docs() const noexcept { return num_alive_docs_; }

  // The number of documents the set covers (the segment's max_doc).
  [[nodiscard]] std::uint32_t max_value() const noexcept { return bitset_.max_value(); }
  [[nodiscard]] const ReadOnlyBitSet& bitset() const noexcept { return bitset_; }

 private:
  ReadOnlyBitSet bitset_;
  std::size_t num_alive_docs_ = 0;
};

// Documents alive in both. Absent sides change nothing: neither present
// gives none, one present gives that one unchanged (its bytes shared). Two
// present sets must describe the same segment (equal max_value and word
// count; InvariantViolation otherwise) and give new words, their AND,
// recounted.
[[nodiscard]] std::optional<AliveBitSet> intersect_alive_bitsets(std::optional<AliveBitSet> left,
                                                                 std::optional<AliveBitSet> right);

// Writes a delete file body for `bitset` (u32 max_value, then its words)
// and flushes `writer`; the caller terminates the writer, which appends the
// footer. Fails only with the writer's I/O error.
[[nodiscard]] IoResult<void> write_alive_bitset(const BitSet& bitset, Write& writer);

}  // namespace tessary::fastfield
