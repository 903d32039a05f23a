#include "tessary/src/postings/segment_postings.h"

#include <algorithm>

#include "src/common/invariant.h"

namespace tessary::postings {

DocId SegmentPostings::advance_block() {
  cur_ = 0;
  block_cursor_.advance();
  return doc();
}

std::size_t SegmentPostings::fill_buffer(std::span<DocId> out) {
  std::size_t n = 0;
  while (n < out.size() && doc() != TERMINATED) {
    // A current document other than TERMINATED lies within the decoded
    // documents; the padding after them is TERMINATED.
    const std::span<const DocId> block = block_cursor_.docs();
    const std::size_t take = std::min(out.size() - n, block.size() - std::min(cur_, block.size()));
    if (take == 0) break;
    std::copy_n(block.data() + cur_, take, out.data() + n);
    n += take;
    cur_ += take;
    if (cur_ == COMPRESSION_BLOCK_SIZE) advance_block();
  }
  return n;
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(const fastfield::AliveBitSet& alive_bitset) const {
  SegmentPostings copy(BlockSegmentPostings(block_cursor_), std::nullopt);
  copy.cur_ = cur_;
  std::uint32_t count = 0;
  for (DocId doc = copy.doc(); doc != TERMINATED; doc = copy.advance()) {
    if (doc < alive_bitset.max_value() && alive_bitset.is_alive(doc)) ++count;
  }
  return count;
}

std::uint64_t SegmentPostings::freqs_before_cur() {
  // A new decode replaced the frequencies; the cursor only moves forward
  // within a block, but start over rather than trust that.
  if (summed_decode_ != block_cursor_.decode_count() || cur_ < summed_slots_) {
    summed_decode_ = block_cursor_.decode_count();
    summed_slots_ = 0;
    summed_freqs_ = 0;
  }
  for (; summed_slots_ < cur_; ++summed_slots_) summed_freqs_ += block_cursor_.freq(summed_slots_);
  return summed_freqs_;
}

void SegmentPostings::append_positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output) {
  quorvex::check_invariant(cur_ < COMPRESSION_BLOCK_SIZE, "the in-block position of a postings cursor is below 128");
  if (!position_reader_ || !block_cursor_.freqs_decoded() || doc() == TERMINATED) return;
  const std::uint32_t term_freq = block_cursor_.freq(cur_);
  const std::uint64_t read_offset = block_cursor_.decoded_position_offset() + freqs_before_cur();
  if (term_freq > position_reader_->num_values() ||
      read_offset > position_reader_->num_values() - term_freq) {
    // More positions than the term has: damaged frequencies.
    position_reader_->mark_corrupted();
    return;
  }
  const std::size_t start = output.size();
  output.resize(start + term_freq, 0);
  position_reader_->read_summed(read_offset, offset, std::span<std::uint32_t>(output).subspan(start));
}

}  // namespace tessary::postings
