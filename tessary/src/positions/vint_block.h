// The u32 VInts of the tails of postings and positions blocks, decoded
// without reading past the bytes (internal to the postings readers).
#pragma once

#include <cstdint>

#include "tessary/common/doc_id.h"

namespace tessary::postings_detail {

// Why a tail whose VInt has no end byte is damaged.
inline constexpr const char* VINT_CUT = "Reach end of buffer while reading VInt";

// Decodes one u32-form VInt (the byte with bit 7 set ends it, at most 5
// bytes, bits beyond 32 dropped) from [p, end) and advances p past it.
// Returns false, leaving p unchanged, when no end byte is found within 5
// bytes or before `end`.
inline bool decode_vint_u32(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& out) noexcept {
  std::uint64_t value = 0;
  const std::uint8_t* q = p;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (q == end) return false;
    const std::uint8_t byte = *q++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte & 0x80) {
      out = static_cast<std::uint32_t>(value);
      p = q;
      return true;
    }
  }
  return false;
}

// Decodes the `n` document gaps of a postings tail from [p, end), each
// added to the document before it (the first to `previous`), into docs, and
// advances p past them. Returns null, or why the bytes are damaged (docs
// then holds the documents decoded before the fault).
inline const char* decode_tail_docs(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t n,
                                    std::uint64_t previous, std::uint32_t* docs) noexcept {
  std::uint64_t doc = previous;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t delta = 0;
    if (!decode_vint_u32(p, end, delta)) return VINT_CUT;
    doc += delta;
    if (doc >= TERMINATED) return "Postings data is corrupted: a document id is not below 2147483647";
    docs[i] = static_cast<std::uint32_t>(doc);
  }
  return nullptr;
}

}  // namespace tessary::postings_detail
