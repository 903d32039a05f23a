// Splits a range of Unicode scalar values into sequences of byte ranges that
// together match exactly the UTF-8 encodings of the scalars in the range.
//
// Each sequence has one to four byte ranges, one per byte position; a byte
// string matches a sequence when it has that many bytes and each lies in its
// range. Surrogates (U+D800..U+DFFF) are not scalar values and are skipped.
// Sequences come out in increasing order of the scalars they match, and no
// two sequences match the same string.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/common/utf8.h"

namespace tessary::regex {

struct Utf8Range {
  std::uint8_t start = 0;
  std::uint8_t end = 0;
  friend bool operator==(const Utf8Range&, const Utf8Range&) = default;
};

struct Utf8Sequence {
  std::array<Utf8Range, 4> ranges{};
  std::size_t len = 0;

  [[nodiscard]] bool matches(const std::uint8_t* bytes, std::size_t n) const;
  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

// The sequences of [start, end] (inclusive; values above 0x10FFFF are not
// scalars and are left out). An empty list when start > end or the range
// holds only surrogates.
[[nodiscard]] std::vector<Utf8Sequence> utf8_sequences(std::uint32_t start, std::uint32_t end);

// The UTF-8 encoding of a scalar value; returns its length (1 to 4).
using quorvex::encode_utf8;

}  // namespace tessary::regex
