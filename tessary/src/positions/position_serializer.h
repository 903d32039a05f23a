// Writes the positions of one field's terms to the field's section of the
// ".pos" file (byte layout: docs/format/tessary_postings.md).
//
// A term's value sequence (per document: its first position, then the
// differences between consecutive positions) is cut into blocks of 128
// values regardless of document boundaries; full blocks are bit-packed with
// their own width, the rest are VInts. Everything of a term reaches the file
// at `close_term`.
//
// Ownership: borrows the field's writer inside the positions composite
// file, which must outlive it. Belongs to one thread. Errors: the writer's
// I/O errors, returned unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessary/bitpacker/bp128.h"
#include "tessary/common/writer.h"
#include "tessary/src/composite/composite_file.h"

namespace tessary::positions {

class PositionSerializer {
 public:
  explicit PositionSerializer(composite::CompositeWrite::Writer& writer);

  // Appends position deltas of the open term.
  void write_positions_delta(std::span<const std::uint32_t> values);
  // Writes the term: VInt block count, the widths, the packed blocks, the
  // tail's VInts.
  [[nodiscard]] IoResult<void> close_term();
  [[nodiscard]] IoResult<void> close();
  // Bytes written to the field's section so far.
  [[nodiscard]] std::uint64_t written_bytes() const noexcept { return writer_->written_bytes() - start_; }

 private:
  void flush_block();

  composite::CompositeWrite::Writer* writer_;
  std::uint64_t start_;
  std::vector<std::uint8_t> positions_buffer_;
  // The values of the block being filled: a fixed array, since most
  // documents append one or two values and a vector's insertion cost more
  // than the copy.
  std::array<std::uint32_t, bp128::BLOCK_LEN> block_{};
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> bit_widths_;
  // The term's block count and widths, written ahead of its blocks.
  std::vector<std::uint8_t> head_;
};

}  // namespace tessary::positions
