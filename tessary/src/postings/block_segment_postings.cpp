#include "tessary/src/postings/block_segment_postings.h"

#include <algorithm>

#include "tessary/bitpacker/bp128.h"
#include "tessary/common/binary_serializable.h"
#include "tessary/src/positions/vint_block.h"

namespace tessary::postings {

namespace {

constexpr const char* BLOCKS_BEYOND = "Postings data is corrupted: the blocks run past the postings";

IoError corrupt(const char* what) { return invalid_data(std::string("Postings data is corrupted: ") + what); }

// The index of the first of the 128 values that is >= target, without
// branches on the data; 127 when every value is below target (which a
// checked block never has).
std::size_t branchless_binary_search(const std::uint32_t* arr, std::uint32_t target) noexcept {
  std::size_t start = 0;
  for (std::size_t half = COMPRESSION_BLOCK_SIZE / 2; half > 0; half /= 2) {
    start += static_cast<std::size_t>(arr[start + half - 1] < target) * half;
  }
  return start;
}

// A term's postings bytes split into skip entries and blocks, every entry
// checked, and the layout the entries are written in.
struct CheckedPostings {
  OwnedBytes skip_data;
  OwnedBytes data;
  IndexRecordOption layout;
};

IoResult<CheckedPostings> check_postings(std::uint32_t doc_freq, OwnedBytes data, IndexRecordOption record_option) {
  const std::uint32_t num_blocks = doc_freq / COMPRESSION_BLOCK_SIZE;
  OwnedBytes skip_data;
  IndexRecordOption layout = record_option;
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    ASSIGN_OR_RETURN(const std::uint64_t skip_len, VInt::deserialize_u64(data));
    if (skip_len > data.len()) return quorvex::make_error(corrupt("the skip data runs past the postings"));
    auto parts = data.split(static_cast<std::size_t>(skip_len));
    skip_data = std::move(parts.first);
    data = std::move(parts.second);
    // A term written without frequencies (a non-text term of a JSON field)
    // has the 5-byte entries of the basic layout.
    if (skip_len < 8 * static_cast<std::uint64_t>(num_blocks)) layout = IndexRecordOption::Basic;
    const std::size_t entry = skip_entry_size(layout);
    if (skip_len != entry * static_cast<std::uint64_t>(num_blocks)) {
      return quorvex::make_error(corrupt("the skip data is not whole entries"));
    }
    // Check every entry once, so that decoding full blocks never needs to.
    std::uint64_t packed = 0;
    std::uint64_t previous_last = 0;
    for (std::uint32_t b = 0; b < num_blocks; ++b) {
      const std::uint8_t* e = skip_data.data() + static_cast<std::size_t>(b) * entry;
      const std::uint64_t last = static_cast<std::uint64_t>(e[0]) | (static_cast<std::uint64_t>(e[1]) << 8) |
                                 (static_cast<std::uint64_t>(e[2]) << 16) | (static_cast<std::uint64_t>(e[3]) << 24);
      if ((e[4] & ~(0x1Fu | STRICT_DELTA_FLAG)) != 0) {
        return quorvex::make_error(corrupt("a document bit width is above 31"));
      }
      const std::uint32_t tf_bits = layout == IndexRecordOption::Basic ? 0 : e[5];
      if (tf_bits > 32) return quorvex::make_error(corrupt("a term frequency bit width is above 32"));
      if (last >= TERMINATED || (b > 0 && last <= previous_last) || (b == 0 && last < COMPRESSION_BLOCK_SIZE - 1)) {
        return quorvex::make_error(corrupt("the last documents of the blocks do not ascend"));
      }
      previous_last = last;
      packed += 16 * ((e[4] & 0x1Fu) + tf_bits);
    }
    if (packed > data.len()) return quorvex::make_error(corrupt("the blocks run past the postings"));
  }
  return CheckedPostings{std::move(skip_data), std::move(data), layout};
}

}  // namespace

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(std::uint32_t doc_freq, OwnedBytes data,
                                                          IndexRecordOption record_option,
                                                          IndexRecordOption requested_option) {
  IoResult<CheckedPostings> checked = check_postings(doc_freq, std::move(data), record_option);
  FreqReadingOption freq_reading_option = FreqReadingOption::NoFreq;
  if (checked && checked->layout != IndexRecordOption::Basic) {
    freq_reading_option = has_freq(requested_option) ? FreqReadingOption::ReadFreq : FreqReadingOption::SkipFreq;
  }
  // Built where it is returned, with one return of this one object, so that
  // the cursor's decoded block (a kilobyte) is not copied on the way out.
  IoResult<BlockSegmentPostings> postings =
      checked ? IoResult<BlockSegmentPostings>(
                    tl::in_place, OpenKey{}, doc_freq, std::move(checked->data),
                    SkipReader(std::move(checked->skip_data), doc_freq, checked->layout), freq_reading_option)
              : IoResult<BlockSegmentPostings>(tl::unexpect, std::move(checked).error());
  if (postings) {
    postings->load_block();
    if (postings->corrupted()) postings = quorvex::make_error(invalid_data(postings->corruption_reason_));
  }
  return postings;
}

void BlockSegmentPostings::mark_corrupted(const char* reason) {
  corrupted_ = true;
  if (corruption_reason_ == nullptr) corruption_reason_ = reason;
  doc_output_.fill(TERMINATED);
  doc_len_ = 0;
  freqs_decoded_ = false;
  skip_reader_.exhaust();
}

void BlockSegmentPostings::load_block() {
  if (block_loaded_) return;
  block_loaded_ = true;
  skip_ahead_ = false;
  ++decode_count_;
  if (skip_reader_.block_info().bitpacked) {
    decode_bitpacked_block();
  } else {
    decode_vint_block();
  }
}

bool BlockSegmentPostings::ascends(const BlockInfo& info, DocId previous) const noexcept {
  // In exact arithmetic the ids ascend; they can only fail to when the sum
  // of the deltas passes 2^32 and the u32 ids wrap. 128 deltas of w bits
  // move a block by at most 128 * 2^w (strict, each delta plus 1) or
  // 128 * (2^w - 1), so narrow blocks, the usual ones, need no check.
  const std::uint64_t widest = std::uint64_t{1} << info.doc_num_bits;
  const bool first_block = info.strict_delta_encoded && previous == 0;
  const std::uint64_t reach = info.strict_delta_encoded
                                  ? (first_block ? COMPRESSION_BLOCK_SIZE * widest - 1
                                                 : std::uint64_t{previous} + COMPRESSION_BLOCK_SIZE * widest)
                                  : std::uint64_t{previous} + COMPRESSION_BLOCK_SIZE * (widest - 1);
  if (reach <= 0xFFFFFFFFu) return true;
  // A single step adds less than 2^32, so a wrap shows as a step down.
  if (info.strict_delta_encoded) {
    if (!first_block && doc_output_[0] <= previous) return false;
    for (std::size_t i = 1; i < COMPRESSION_BLOCK_SIZE; ++i) {
      if (doc_output_[i] <= doc_output_[i - 1]) return false;
    }
  } else {
    if (doc_output_[0] < previous) return false;
    for (std::size_t i = 1; i < COMPRESSION_BLOCK_SIZE; ++i) {
      if (doc_output_[i] < doc_output_[i - 1]) return false;
    }
  }
  return true;
}

void BlockSegmentPostings::decode_bitpacked_block() {
  const BlockInfo& info = skip_reader_.block_info();
  const std::size_t offset = skip_reader_.byte_offset();
  const std::size_t doc_bytes = bp128::compressed_block_size(info.doc_num_bits);
  const std::size_t tf_bytes = bp128::compressed_block_size(info.tf_num_bits);
  // Checked at open for valid entries; this guards entries the reader
  // walked past a damaged one.
  if (offset > data_.len() || data_.len() - offset < doc_bytes + tf_bytes) {
    mark_corrupted(BLOCKS_BEYOND);
    return;
  }
  const std::uint8_t* in = data_.data() + offset;
  const DocId previous = skip_reader_.last_doc_in_previous_block();
  if (info.strict_delta_encoded) {
    // The term's first block stores its first document as it is.
    bp128::unpack_strict_delta(in, info.doc_num_bits, previous == 0 ? 0xFFFFFFFFu : previous, doc_output_.data());
  } else {
    bp128::unpack_delta(in, info.doc_num_bits, previous, doc_output_.data());
  }
  doc_len_ = COMPRESSION_BLOCK_SIZE;
  if (!ascends(info, previous)) {
    mark_corrupted("Postings data is corrupted: the documents of a block do not ascend");
    return;
  }
  if (doc_output_[COMPRESSION_BLOCK_SIZE - 1] != skip_reader_.last_doc_in_block()) {
    mark_corrupted("Postings data is corrupted: a block does not end on the last document of its skip entry");
    return;
  }
  freqs_decoded_ = false;
  if (freq_reading_option_ == FreqReadingOption::ReadFreq) {
    bp128::unpack(in + doc_bytes, info.tf_num_bits, freq_output_.data());
    if (info.strict_delta_encoded) {
      for (auto& f : freq_output_) f += 1;
    }
    freq_len_ = COMPRESSION_BLOCK_SIZE;
    freqs_decoded_ = true;
  }
}

void BlockSegmentPostings::decode_vint_block() {
  const std::uint32_t n = skip_reader_.block_info().tail_num_docs;
  doc_output_.fill(TERMINATED);
  doc_len_ = 0;
  freqs_decoded_ = false;
  if (n == 0) return;
  const std::size_t offset = skip_reader_.byte_offset();
  if (offset > data_.len()) {
    mark_corrupted(BLOCKS_BEYOND);
    return;
  }
  const std::uint8_t* p = data_.data() + offset;
  const std::uint8_t* end = data_.data() + data_.len();
  if (const char* damage =
          postings_detail::decode_tail_docs(p, end, n, skip_reader_.last_doc_in_previous_block(), doc_output_.data())) {
    mark_corrupted(damage);
    return;
  }
  doc_len_ = n;
  // A term written without frequencies in a field that has them (a
  // non-text term of a JSON field) has no frequency bytes.
  if (freq_reading_option_ == FreqReadingOption::ReadFreq && p != end) {
    freq_output_.fill(TERMINATED);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!postings_detail::decode_vint_u32(p, end, freq_output_[i])) {
        mark_corrupted(postings_detail::VINT_CUT);
        return;
      }
    }
    freq_len_ = n;
    freqs_decoded_ = true;
  }
}

void BlockSegmentPostings::return_to_decoded_block() noexcept {
  skip_reader_.rewind(decoded_mark_);
  skip_ahead_ = false;
  block_loaded_ = true;
  block_max_score_cache_.reset();
}

void BlockSegmentPostings::advance() {
  // The next documents follow the decoded block, not the block a bound was
  // last asked for.
  if (skip_ahead_) return_to_decoded_block();
  skip_reader_.advance();
  block_loaded_ = false;
  block_max_score_cache_.reset();
  load_block();
}

std::size_t BlockSegmentPostings::seek(DocId target) {
  if (skip_is_past(target)) return_to_decoded_block();
  move_skip(target);
  load_block();
  return branchless_binary_search(doc_output_.data(), target);
}

std::size_t BlockSegmentPostings::seek_from_other_block(DocId target, std::size_t from) {
  // Documents between the decoded block and the skip position's come
  // before those of the skip position's block.
  if (skip_is_past(target)) return_to_decoded_block();
  move_skip(target);
  if (!block_loaded_ || from >= COMPRESSION_BLOCK_SIZE) {
    load_block();
    return branchless_binary_search(doc_output_.data(), target);
  }
  // The same block, its slots before `from` below target.
  return search_decoded(target, from);
}

void BlockSegmentPostings::seek_block(DocId target) {
  if (skip_reader_.last_doc_in_block() >= target) return;
  if (block_loaded_) {
    decoded_mark_ = skip_reader_.mark();
    skip_ahead_ = true;
  }
  move_skip(target);
}

void BlockSegmentPostings::move_skip(DocId target) {
  if (skip_reader_.seek(target)) {
    block_max_score_cache_.reset();
    block_loaded_ = false;
  }
}

}  // namespace tessary::postings
