// A flat bit array over record slots: the form a filter takes while a
// search tests it once per graph node.
//
// A Roaring bitmap answers a membership test through a container lookup and
// a search inside the container; a graph search tests tens of thousands of
// nodes, so the filter is copied once per query into one bit per slot, and
// each test is a bounds check, a load and a bit test, inlined at the caller.
// The array costs one bit per slot up to the largest slot it was built for
// (12.5 KiB per 100,000 slots).
//
// Ownership: owns its words; copies are deep. Thread safety: const methods
// may run concurrently; `remove` needs exclusive access. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/common/roaring_bitmap.h"

namespace quorvex {

class SlotBitset {
 public:
  SlotBitset() = default;

  // The values of `bitmap` below `limit`.
  [[nodiscard]] static SlotBitset from_bitmap(const RoaringBitmap& bitmap, uint32_t limit);

  [[nodiscard]] bool contains(uint32_t slot) const {
    return slot < limit_ && ((words_[slot >> 6] >> (slot & 63)) & 1u) != 0;
  }
  // Clears `slot`; nothing when it is not set.
  void remove(uint32_t slot) {
    if (slot < limit_) words_[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
  }
  // Clears every value of `bitmap`.
  void remove_all(const RoaringBitmap& bitmap);

  // Number of slots set.
  [[nodiscard]] uint64_t count() const;
  // The slots set, ascending.
  [[nodiscard]] std::vector<uint32_t> to_vector() const;
  // One past the largest slot this array can hold.
  [[nodiscard]] uint32_t limit() const { return limit_; }

 private:
  std::vector<uint64_t> words_;
  uint32_t limit_ = 0;
};

}  // namespace quorvex
