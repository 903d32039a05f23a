// Walks the sorted dictionaries of several inputs as one: each step stands
// on the next distinct key and names every input holding it with its
// ordinal there.
//
// The columnar merge's own merger over sorted-string dictionaries (the term
// dictionary has another, over its transducers). Streams wait in a min-heap
// ordered by current key, then input ordinal, so the inputs holding a key
// come in ascending input order.
//
// Ownership: owns the streams. Thread safety: one thread. Errors: a stream
// that ends on a read error ends `advance` with that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessary/sstable/dictionary.h"

namespace tessary::columnar {

struct TermsWithSegmentOrd {
  sstable::Streamer<sstable::VoidSSTable> terms;
  std::size_t segment_ord = 0;
};

class TermMerger {
 public:
  explicit TermMerger(std::vector<TermsWithSegmentOrd> streams);

  // Moves to the next distinct key: true when standing on one.
  [[nodiscard]] IoResult<bool> advance();
  // The current key; requires a successful `advance`.
  [[nodiscard]] std::span<const std::uint8_t> key() const;
  // (input ordinal, old term ordinal) of every input holding the key, in
  // ascending input order.
  [[nodiscard]] const std::vector<std::pair<std::size_t, std::uint64_t>>& matching_segments() const noexcept {
    return matching_;
  }

 private:
  // Whether stream a's current key comes after stream b's.
  [[nodiscard]] bool after(std::size_t a, std::size_t b) const;

  std::vector<TermsWithSegmentOrd> streams_;
  // Positions in `streams_`; a min-heap by current key, then input ordinal.
  std::vector<std::size_t> heap_;
  // The streams standing on the current key, in the order they left the heap.
  std::vector<std::size_t> current_;
  std::vector<std::pair<std::size_t, std::uint64_t>> matching_;
};

}  // namespace tessary::columnar
