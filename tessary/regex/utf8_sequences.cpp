/*
 * Cuts a scalar range into pieces until, for each piece, pairing the encoded bytes of its two ends
 * describes exactly the scalars between them. Every cut keeps the lower part in hand and pushes
 * the upper part for later, which gives the output its order.
 */
#include "tessary/regex/utf8_sequences.h"

#include <utility>

namespace tessary::regex {

bool Utf8Sequence::matches(const std::uint8_t* bytes, std::size_t n) const {
  if (n != len) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] < ranges[i].start || bytes[i] > ranges[i].end) return false;
  }
  return true;
}

std::vector<Utf8Sequence> utf8_sequences(std::uint32_t start, std::uint32_t end) {
  std::vector<Utf8Sequence> out;
  if (end > 0x10FFFF) end = 0x10FFFF;
  // Pending ranges, the lowest on top, so sequences come out in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  stack.emplace_back(start, end);
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    while (true) {
      // A range of surrogates only becomes s = 0xE000 and e = 0xD7FF, which the s > e test then
      // drops.
      if (s >= 0xD800 && s <= 0xDFFF) s = 0xE000;
      if (e >= 0xD800 && e <= 0xDFFF) e = 0xD7FF;
      if (s > e) break;
      if (s < 0xD800 && e > 0xDFFF) {
        stack.emplace_back(0xE000, e);
        e = 0xD7FF;
        continue;
      }
      // One encoded length per piece.
      bool split = false;
      for (const std::uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= max && max < e) {
          stack.emplace_back(max + 1, e);
          e = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (e <= 0x7F) {
        Utf8Sequence seq;
        seq.len = 1;
        seq.ranges[0] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)};
        out.push_back(seq);
        break;
      }
      // Cut where the leading bytes differ while trailing bytes do not span
      // their whole range, so every byte position becomes an independent
      // range.
      for (std::uint32_t i = 1; i < 4; ++i) {
        const std::uint32_t m = (std::uint32_t{1} << (6 * i)) - 1;
        if ((s & ~m) != (e & ~m)) {
          if ((s & m) != 0) {
            stack.emplace_back((s | m) + 1, e);
            e = s | m;
            split = true;
            break;
          }
          if ((e & m) != m) {
            stack.emplace_back(e & ~m, e);
            // Here e lies in a higher block than s, so e & ~m is above zero and the lower piece is
            // never empty.
            e = (e & ~m) - 1;
            split = true;
            break;
          }
        }
      }
      if (split) continue;
      std::uint8_t sb[4];
      std::uint8_t eb[4];
      // Both ends encode to the same length after the cuts at 0x7F, 0x7FF and 0xFFFF, so n serves
      // for e too.
      const std::size_t n = encode_utf8(s, sb);
      encode_utf8(e, eb);
      Utf8Sequence seq;
      seq.len = n;
      for (std::size_t i = 0; i < n; ++i) seq.ranges[i] = {sb[i], eb[i]};
      out.push_back(seq);
      break;
    }
  }
  return out;
}

}  // namespace tessary::regex
