#include "src/common/slot_bitset.h"

#include <bit>

namespace quorvex {

SlotBitset SlotBitset::from_bitmap(const RoaringBitmap& bitmap, uint32_t limit) {
  SlotBitset out;
  out.limit_ = limit;
  out.words_.assign((static_cast<std::size_t>(limit) + 63) / 64, 0);
  // The values come out as one array (a bulk decode, about a nanosecond a
  // value) rather than through a callback per value.
  for (const uint32_t slot : bitmap.to_vector()) {
    if (slot >= limit) break;
    out.words_[slot >> 6] |= uint64_t{1} << (slot & 63);
  }
  return out;
}

void SlotBitset::remove_all(const RoaringBitmap& bitmap) {
  bitmap.for_each([this](uint32_t slot) {
    if (slot >= limit_) return false;
    remove(slot);
    return true;
  });
}

uint64_t SlotBitset::count() const {
  uint64_t total = 0;
  for (const uint64_t word : words_) total += static_cast<uint64_t>(std::popcount(word));
  return total;
}

std::vector<uint32_t> SlotBitset::to_vector() const {
  std::vector<uint32_t> out;
  out.reserve(count());
  for (std::size_t w = 0; w < words_.size(); ++w) {
    uint64_t word = words_[w];
    while (word != 0) {
      out.push_back(static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
      word &= word - 1;
    }
  }
  return out;
}

}  // namespace quorvex
