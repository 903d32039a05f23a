// Reads a term's position values (the sequence the position serializer
// wrote) at any offset, decoding one 128-value block at a time.
//
// Opening checks the block count, every width (at most 32) and that the
// packed blocks fit in the bytes, so full blocks are always read in bounds.
// What only reading finds (a cut tail VInt, values asked beyond the end of
// the sequence) writes zeros for the missing values and sets the sticky
// `corrupted` flag; nothing outside the bytes is ever read.
//
// Going back before the current anchor resets the reader to the term's
// start. Ownership: shares the term's bytes by reference count. A reader
// belongs to one thread; copies are independent.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::positions {

class PositionReader {
 public:
  // Errors: "Reach end of buffer while reading VInt" for the block count;
  // InvalidData for widths above 32 or blocks beyond the bytes.
  [[nodiscard]] static IoResult<PositionReader> open(OwnedBytes positions_data);

  // Fills `output` with the values at offset, offset + 1, ...
  void read(std::uint64_t offset, std::span<std::uint32_t> output);
  // Fills `output` with base plus the running sum of the same values, in
  // wrapping u32 arithmetic: a document's positions from their gaps.
  // Missing values count as zeros, as in `read`.
  void read_summed(std::uint64_t offset, std::uint32_t base, std::span<std::uint32_t> output);
  [[nodiscard]] bool corrupted() const noexcept { return corrupted_; }
  void mark_corrupted() noexcept { corrupted_ = true; }
  // The number of values of the term: 128 per full block plus the VInts of
  // the tail.
  [[nodiscard]] std::uint64_t num_values() const noexcept { return num_values_; }

 private:
  PositionReader(OwnedBytes bit_widths, OwnedBytes positions, std::uint64_t num_values)
      : num_values_(num_values), bit_widths_(bit_widths), positions_(positions),
        original_bit_widths_(std::move(bit_widths)), original_positions_(std::move(positions)) {}

  void reset();
  // `read`'s walk over the blocks, handing each run of values to
  // take(values, n, out).
  template <typename Take>
  void read_with(std::uint64_t offset, std::span<std::uint32_t> output, Take&& take);
  void advance_num_blocks(std::uint64_t num_blocks);
  void load_block(std::uint64_t block_rel);

  std::uint64_t num_values_;
  OwnedBytes bit_widths_;
  OwnedBytes positions_;
  OwnedBytes original_bit_widths_;
  OwnedBytes original_positions_;
  std::array<std::uint32_t, 128> block_{};
  std::size_t block_len_ = 0;
  // Offset of the first value of the decoded block; the maximum while none
  // is decoded, compared signed.
  std::int64_t block_offset_ = std::numeric_limits<std::int64_t>::max();
  std::uint64_t anchor_offset_ = 0;
  bool corrupted_ = false;
};

}  // namespace tessary::positions
