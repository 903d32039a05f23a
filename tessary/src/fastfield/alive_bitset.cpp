// Byte layout: docs/format/tessary_delete_file.md.
#include "tessary/src/fastfield/alive_bitset.h"

namespace tessary::fastfield {

IoResult<AliveBitSet> AliveBitSet::open(OwnedBytes bytes) {
  auto bitset = ReadOnlyBitSet::open(std::move(bytes));
  if (!bitset) return quorvex::make_error(std::move(bitset).error());
  return AliveBitSet(std::move(*bitset));
}

std::optional<AliveBitSet> intersect_alive_bitsets(std::optional<AliveBitSet> left,
                                                   std::optional<AliveBitSet> right) {
  // With both sides absent this returns the empty `right`, so past these two checks both
  // dereferences below are valid.
  if (!left) return right;
  if (!right) return left;
  // The constructor counts the result afresh, since the two input counts do not determine it:
  // 0b0110 and 0b0011 hold two each, their AND only one.
  return AliveBitSet(intersect_bitsets(left->bitset(), right->bitset()));
}

IoResult<void> write_alive_bitset(const BitSet& bitset, Write& writer) { return bitset.serialize(writer); }

}  // namespace tessary::fastfield
