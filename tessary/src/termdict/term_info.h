// What the term dictionary stores per term: its document frequency and the
// byte ranges of its postings and positions.
//
// A plain value, safe to copy and share between threads.
#pragma once

#include <cstdint>

namespace tessary::termdict {

// A half-open byte range [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  [[nodiscard]] constexpr std::uint64_t len() const { return end - start; }
  friend constexpr bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct TermInfo {
  // Number of documents holding the term.
  std::uint32_t doc_freq = 0;
  // Range in the field's postings data (after its 8-byte header).
  ByteRange postings_range;
  // Range in the field's positions section; 0..0 without positions.
  ByteRange positions_range;

  friend constexpr bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace tessary::termdict
