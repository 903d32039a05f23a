/*
 * Writes skip entries as little-endian bytes and walks them back block by block. The reader sums
 * its byte and position offsets from the widths and frequency sums of the blocks it passes, so a
 * seek is repeated advances. The remaining document count alone decides whether an entry or the
 * tail comes next: 300 documents give two entries, then a tail of 44.
 */
#include "tessary/src/postings/skip.h"

#include <fmt/format.h>

#include "src/common/invariant.h"

namespace tessary::postings {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Starts an entry. The reader finds fields by fixed offset, so the frequency width, frequency sum
// and block-max pair, where the layout has them, must follow in that order.
void SkipSerializer::write_doc(DocId last_doc, std::uint8_t doc_num_bits) {
  if (doc_num_bits >= 32) {
    quorvex::fail_invariant(fmt::format("bitwidth needs to be less than 32, but got {}", doc_num_bits));
  }
  put_u32(buffer_, last_doc);
  // Widths up to 31 fit the low five bits, clear of the flag: width 7 is stored as 0x47.
  buffer_.push_back(static_cast<std::uint8_t>(doc_num_bits | STRICT_DELTA_FLAG));
}

void SkipSerializer::write_total_term_freq(std::uint32_t tf_sum) { put_u32(buffer_, tf_sum); }

void SkipSerializer::write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq) {
  buffer_.push_back(fieldnorm_id);
  // 255 reads back as the largest u32, so a capped frequency never understates the block; 254
  // stays exact.
  buffer_.push_back(static_cast<std::uint8_t>(term_freq < 255 ? term_freq : 255));
}

SkipReader::SkipReader(OwnedBytes data, std::uint32_t doc_freq, IndexRecordOption skip_info)
    : entries_(std::move(data)), skip_info_(skip_info), remaining_docs_(doc_freq) {
  if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
    read_block_info();
  } else {
    enter_tail();
  }
}

void SkipReader::enter_tail() {
  // Ends the loop in seek for targets up to TERMINATED.
  last_doc_in_block_ = TERMINATED;
  block_info_ = BlockInfo{};
  block_info_.tail_num_docs = remaining_docs_;
}

void SkipReader::read_block_info() {
  const std::size_t size = skip_entry_size(skip_info_);
  // The first test keeps the unsigned subtraction from wrapping.
  if (read_at_ > entries_.len() || entries_.len() - read_at_ < size) {
    corrupted_ = true;
    exhaust();
    return;
  }
  const std::uint8_t* p = entries_.data() + read_at_;
  BlockInfo info;
  info.bitpacked = true;
  last_doc_in_block_ = get_u32(p);
  info.doc_num_bits = p[4] & 0x1F;
  info.strict_delta_encoded = (p[4] & STRICT_DELTA_FLAG) != 0;
  if (skip_info_ != IndexRecordOption::Basic) {
    info.tf_num_bits = p[5];
    std::size_t at = 6;
    if (skip_info_ == IndexRecordOption::WithFreqsAndPositions) {
      info.tf_sum = get_u32(p + 6);
      at = 10;
    }
    info.block_wand_fieldnorm_id = p[at];
    const std::uint8_t code = p[at + 1];
    info.block_wand_term_freq = code == 255 ? std::numeric_limits<std::uint32_t>::max() : code;
  }
  block_info_ = info;
  read_at_ += size;
}

void SkipReader::advance() {
  if (block_info_.bitpacked) {
    remaining_docs_ -= static_cast<std::uint32_t>(COMPRESSION_BLOCK_SIZE);
    // 128 values of b bits take 16 * b bytes: widths 7 and 3 move the offset by 160.
    byte_offset_ += 16 * (static_cast<std::size_t>(block_info_.doc_num_bits) + block_info_.tf_num_bits);
    position_offset_ += block_info_.tf_sum;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = std::numeric_limits<std::size_t>::max();
  }
  // Saved before the next entry overwrites it.
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
    read_block_info();
  } else {
    enter_tail();
  }
}

bool SkipReader::seek(DocId target) {
  if (last_doc_in_block_ >= target) return false;
  do {
    advance();
  } while (last_doc_in_block_ < target);
  return true;
}

void SkipReader::exhaust() {
  remaining_docs_ = 0;
  byte_offset_ = std::numeric_limits<std::size_t>::max();
  enter_tail();
}

}  // namespace tessary::postings
