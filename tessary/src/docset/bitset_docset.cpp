/*
 * Walks a bit set in ascending order by popping the lowest bit from a copy of the current word, so
 * the bit set itself stays whole and `size_hint` does not shrink as the walk moves on. The
 * constructor and `seek` load a word, and `advance` takes its next member or looks for a later
 * word that has one.
 */
#include "tessary/src/docset/bitset_docset.h"

#include <optional>

namespace tessary::docset {

BitSetDocSet::BitSetDocSet(BitSet docs) : docs_(std::move(docs)) {
  if (docs_.num_tinysets() == 0) {
    doc_ = TERMINATED;
    return;
  }
  cursor_tinybitset_ = docs_.tinyset(0);
  advance();
}

void BitSetDocSet::go_to_bucket(std::uint32_t bucket) {
  cursor_bucket_ = bucket;
  cursor_tinybitset_ = docs_.tinyset(bucket);
}

DocId BitSetDocSet::advance() {
  if (const std::optional<std::uint32_t> lower = cursor_tinybitset_.pop_lowest()) {
    doc_ = cursor_bucket_ * 64 + *lower;
    return doc_;
  }
  // A set with no word at all (capacity 0) has nothing after word 0 either.
  const std::uint32_t next = cursor_bucket_ + 1;
  const std::optional<std::uint32_t> bucket =
      next < docs_.num_tinysets() ? docs_.first_non_empty_bucket(next) : std::nullopt;
  if (!bucket) {
    doc_ = TERMINATED;
    return doc_;
  }
  go_to_bucket(*bucket);
  doc_ = cursor_bucket_ * 64 + *cursor_tinybitset_.pop_lowest();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= docs_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const std::uint32_t target_bucket = target / 64;
  if (target_bucket > cursor_bucket_) {
    go_to_bucket(target_bucket);
    // Masks off the members below target: for 130 the word is 2 and bits 0 and 1 go. If nothing is
    // left, `advance` moves to a later word.
    cursor_tinybitset_ = cursor_tinybitset_.intersect(TinySet::range_greater_or_equal(target % 64));
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

std::uint32_t BitSetDocSet::size_hint() const {
  // Never more than max_value members, so the u32 always holds the count.
  return static_cast<std::uint32_t>(docs_.len());
}

}  // namespace tessary::docset
