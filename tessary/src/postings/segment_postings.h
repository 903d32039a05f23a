// The per-document cursor over one term's postings in a segment: the doc
// set that term scorers and phrase queries walk.
//
// Positioned on its first document when built; `advance` and `seek`
// (forward only, targets up to `TERMINATED`) move within and across blocks,
// decoding a block when it is entered; `TERMINATED` is the end and stays.
// `term_freq` is the current document's frequency, 1 for every document
// when frequencies were not read. Positions come from the optional position
// reader (present only when positions were indexed and requested).
//
// Damaged data that only iteration finds ends the cursor at `TERMINATED`
// (or yields no positions) and sets the sticky `corrupted` flag, which the
// segment reader turns into an error. Ownership: shares the term's bytes;
// one thread; copies are independent cursors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/positions/position_reader.h"
#include "tessary/src/postings/block_segment_postings.h"

namespace tessary::postings {

class SegmentPostings {
 public:
  // Takes the block cursor by reference: a by-value parameter would copy
  // its decoded block once more.
  SegmentPostings(BlockSegmentPostings&& block_cursor, std::optional<positions::PositionReader> position_reader)
      : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}

  [[nodiscard]] DocId doc() const noexcept { return block_cursor_.doc(cur_); }
  // Past the end the cursor stays at TERMINATED: the padding of the last
  // block and the empty blocks after it hold nothing else.
  DocId advance() {
    if (cur_ + 1 < COMPRESSION_BLOCK_SIZE) {
      ++cur_;
      return block_cursor_.doc(cur_);
    }
    return advance_block();
  }
  // The first document at or after `target`; a target at or below the
  // current document leaves the cursor where it is.
  DocId seek(DocId target) {
    const DocId current = doc();
    if (current >= target) return current;
    // The current slot holds a document below target, and so do the ones
    // before it.
    cur_ = block_cursor_.seek_from(target, cur_);
    return doc();
  }
  // Copies up to out.size() documents, the current one first, block by
  // block, and moves past them; fewer only when the postings end. The same
  // result as advancing one document at a time.
  std::size_t fill_buffer(std::span<DocId> out);
  // A view of up to `max` documents from the current one that lie in the
  // decoded block (empty at the end); valid until the cursor moves. With
  // `skip_block_docs`, walks a list block by block without copying.
  [[nodiscard]] std::span<const DocId> peek_block_docs(std::size_t max) const noexcept {
    const std::span<const DocId> block = block_cursor_.docs();
    const std::size_t start = std::min(cur_, block.size());
    return block.subspan(start, std::min(max, block.size() - start));
  }
  // Moves past the first `n` documents `peek_block_docs` gave.
  void skip_block_docs(std::size_t n) {
    cur_ += n;
    if (cur_ >= COMPRESSION_BLOCK_SIZE) advance_block();
  }
  // The term's document frequency in the segment, deleted documents included.
  [[nodiscard]] std::uint32_t size_hint() const noexcept { return block_cursor_.doc_freq(); }
  [[nodiscard]] std::uint64_t cost() const noexcept { return block_cursor_.doc_freq(); }
  [[nodiscard]] std::uint32_t doc_freq() const noexcept { return block_cursor_.doc_freq(); }
  // The alive documents from the current one to the end, counted on a copy;
  // this cursor does not move.
  [[nodiscard]] std::uint32_t doc_freq_given_deletes(const fastfield::AliveBitSet& alive_bitset) const;
  // Precondition: doc() != TERMINATED.
  [[nodiscard]] std::uint32_t term_freq() const noexcept {
    return block_cursor_.freqs_decoded() ? block_cursor_.freq(cur_) : 1;
  }
  // Appends the current document's positions, each plus `offset`, in
  // ascending order. Nothing without a position reader.
  void append_positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output);
  // Empties `output`, then appends as above.
  void positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output) {
    output.clear();
    append_positions_with_offset(offset, output);
  }
  void positions(std::vector<std::uint32_t>& output) { positions_with_offset(0, output); }

  [[nodiscard]] bool corrupted() const noexcept {
    return block_cursor_.corrupted() || (position_reader_ && position_reader_->corrupted());
  }
  [[nodiscard]] BlockSegmentPostings& block_cursor() noexcept { return block_cursor_; }
  [[nodiscard]] const BlockSegmentPostings& block_cursor() const noexcept { return block_cursor_; }

 private:
  DocId advance_block();
  // The frequencies of the decoded block before slot cur_: where the
  // current document's positions start past the block's first.
  std::uint64_t freqs_before_cur();

  BlockSegmentPostings block_cursor_;
  std::size_t cur_ = 0;
  // A running sum of the decoded block's frequencies before slot
  // `summed_slots_`, caught up lazily so that reading positions costs the
  // document's frequency rather than its slot in the block, and cursors
  // that never read positions pay nothing. Valid while the block cursor's
  // decode count equals `summed_decode_`.
  std::uint64_t summed_freqs_ = 0;
  std::size_t summed_slots_ = 0;
  std::uint64_t summed_decode_ = 0;
  std::optional<positions::PositionReader> position_reader_;
};

}  // namespace tessary::postings
