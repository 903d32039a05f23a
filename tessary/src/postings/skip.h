// The skip entries of a term's postings: one per full block of 128
// documents, giving the block's last document, its bit widths, the sum of
// its frequencies (position fields) and its block-max pair (byte layout:
// docs/format/tessary_postings.md).
//
// `SkipSerializer` collects a term's entries in memory. `SkipReader` walks
// them; it is built by the block cursor over entries whose count and size
// were already checked, and it never reads outside them (a short entry ends
// the walk as if the list were exhausted and sets `corrupted`).
//
// Both belong to one thread; a reader shares its bytes by reference count
// and copies are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::postings {

inline constexpr std::size_t COMPRESSION_BLOCK_SIZE = 128;
inline constexpr std::uint8_t STRICT_DELTA_FLAG = 0x40;

// Entry size of a layout: 5 (basic), 8 (frequencies) or 12 (positions).
[[nodiscard]] constexpr std::size_t skip_entry_size(IndexRecordOption layout) noexcept {
  switch (layout) {
    case IndexRecordOption::Basic: return 5;
    case IndexRecordOption::WithFreqs: return 8;
    case IndexRecordOption::WithFreqsAndPositions: return 12;
  }
  return 5;
}

class SkipSerializer {
 public:
  // Last document and document width; the width byte carries the strict
  // flag. A width of 32 or more: InvariantViolation "bitwidth needs to be
  // less than 32, but got {}".
  void write_doc(DocId last_doc, std::uint8_t doc_num_bits);
  void write_term_freq(std::uint8_t tf_num_bits) { buffer_.push_back(tf_num_bits); }
  void write_total_term_freq(std::uint32_t tf_sum);
  void write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq);
  [[nodiscard]] const std::vector<std::uint8_t>& data() const noexcept { return buffer_; }
  void clear() noexcept { buffer_.clear(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

// The decoded state of the current entry: a full bit-packed block, or the
// tail of `tail_num_docs` VInt-encoded documents.
struct BlockInfo {
  bool bitpacked = false;
  std::uint8_t doc_num_bits = 0;
  bool strict_delta_encoded = false;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_wand_fieldnorm_id = 0;
  std::uint32_t block_wand_term_freq = 0;
  std::uint32_t tail_num_docs = 0;
};

class SkipReader {
 public:
  SkipReader() = default;
  // Over `doc_freq` documents whose entries (layout `skip_info`) are `data`.
  SkipReader(OwnedBytes data, std::uint32_t doc_freq, IndexRecordOption skip_info);

  // Moves to the next block.
  void advance();
  // Advances until `last_doc_in_block` >= target; true when it moved.
  bool seek(DocId target);
  // Jumps to the end: no block is left.
  void exhaust();

  // Where the reader stands, to come back to: a block cursor whose skip
  // position ran ahead of its decoded block returns here to go on from
  // that block. The sticky `corrupted` flag is not part of it.
  struct Mark {
    std::size_t read_at = 0;
    std::size_t byte_offset = 0;
    std::uint64_t position_offset = 0;
    DocId last_doc_in_block = TERMINATED;
    DocId last_doc_in_previous_block = 0;
    std::uint32_t remaining_docs = 0;
    BlockInfo block_info;
  };
  [[nodiscard]] Mark mark() const noexcept {
    return {read_at_, byte_offset_, position_offset_, last_doc_in_block_, last_doc_in_previous_block_,
            remaining_docs_, block_info_};
  }
  // Back to a mark of this reader (forward or back).
  void rewind(const Mark& mark) noexcept {
    read_at_ = mark.read_at;
    byte_offset_ = mark.byte_offset;
    position_offset_ = mark.position_offset;
    last_doc_in_block_ = mark.last_doc_in_block;
    last_doc_in_previous_block_ = mark.last_doc_in_previous_block;
    remaining_docs_ = mark.remaining_docs;
    block_info_ = mark.block_info;
  }

  [[nodiscard]] DocId last_doc_in_block() const noexcept { return last_doc_in_block_; }
  [[nodiscard]] DocId last_doc_in_previous_block() const noexcept { return last_doc_in_previous_block_; }
  [[nodiscard]] std::size_t byte_offset() const noexcept { return byte_offset_; }
  [[nodiscard]] std::uint64_t position_offset() const noexcept { return position_offset_; }
  [[nodiscard]] std::uint32_t remaining_docs() const noexcept { return remaining_docs_; }
  [[nodiscard]] const BlockInfo& block_info() const noexcept { return block_info_; }
  [[nodiscard]] IndexRecordOption skip_info() const noexcept { return skip_info_; }
  [[nodiscard]] bool corrupted() const noexcept { return corrupted_; }

 private:
  void read_block_info();
  void enter_tail();

  // Every entry of the term; `read_at_` is the offset of the next one.
  OwnedBytes entries_;
  std::size_t read_at_ = 0;
  IndexRecordOption skip_info_ = IndexRecordOption::Basic;
  std::size_t byte_offset_ = 0;
  std::uint64_t position_offset_ = 0;
  DocId last_doc_in_block_ = TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_ = 0;
  BlockInfo block_info_;
  bool corrupted_ = false;
};

}  // namespace tessary::postings
