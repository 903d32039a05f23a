// A doc set over the members of a `BitSet` that another weight has filled
// (automaton, term-set and range queries), usually wrapped in a constant
// scorer.
//
// It owns the bit set and walks it word by word: `cursor_tinybitset_` holds
// the not yet visited members of word `cursor_bucket_`. `seek` jumps
// straight to the target's word when that lies beyond the cursor's word, so
// sparse sets are not walked member by member. `fill_buffer`, `cost` and
// the counts are the defaults.
//
// One thread; dropped with its bit set.
#pragma once

#include <cstdint>

#include "tessary/common/bitset.h"
#include "tessary/src/docset/doc_set.h"

namespace tessary::docset {

class BitSetDocSet final : public DocSet {
 public:
  // Positioned on the lowest member (TERMINATED when there is none).
  explicit BitSetDocSet(BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  [[nodiscard]] DocId doc() const override { return doc_; }
  // The number of members.
  [[nodiscard]] std::uint32_t size_hint() const override;

 private:
  void go_to_bucket(std::uint32_t bucket);

  BitSet docs_;
  std::uint32_t cursor_bucket_ = 0;
  TinySet cursor_tinybitset_;
  DocId doc_ = 0;
};

}  // namespace tessary::docset
