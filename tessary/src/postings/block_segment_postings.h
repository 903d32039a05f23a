// A cursor over one term's postings, one block of up to 128 documents at a
// time (byte layout: docs/format/tessary_postings.md).
//
// Full blocks are unpacked with their strict-delta integration (blocks
// without the strict flag integrate plain deltas and take frequencies as
// stored); the tail of VInts is padded with `TERMINATED`, so a search in any
// block finds an element at or after every target up to `TERMINATED`.
// Frequencies are read only when both the field and the request have them
// and the entries are not the 5-byte basic layout.
//
// Errors: `open` checks everything the skip entries describe (skip length,
// whole entries, widths, the packed blocks fitting in the bytes, ascending
// last documents) and decodes the first block; any fault there is an I/O
// error ("Reach end of buffer while reading VInt" for a cut VInt). Faults
// that only iteration can find (a tail cut short, a block that does not end
// on its skip entry's document, deltas whose sum wraps past 2^32) end the
// cursor at `TERMINATED` and set the sticky `corrupted` flag; nothing
// outside the bytes is ever read. So the documents a cursor gives never
// descend (strictly ascend in every list this system writes), and each is
// at most the last document of its block's skip entry.
//
// Ownership: shares the term's bytes by reference count; copies are
// independent cursors. One thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/skip.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::postings {

enum class FreqReadingOption : std::uint8_t { NoFreq = 0, SkipFreq = 1, ReadFreq = 2 };

// What `block_max_score` needs of a scoring weight.
template <class W>
concept BlockWeight = requires(const W& w, std::uint8_t fieldnorm_id, std::uint32_t term_freq) {
  { w.score(fieldnorm_id, term_freq) } -> std::convertible_to<float>;
  { w.max_score() } -> std::convertible_to<float>;
};

class BlockSegmentPostings {
  // Only `open` names it: the public constructor below is `open`'s, so that
  // a result can be built in place, and builds an unchecked cursor.
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // `data` is the term's postings bytes (its `postings_range`).
  [[nodiscard]] static IoResult<BlockSegmentPostings> open(std::uint32_t doc_freq, OwnedBytes data,
                                                           IndexRecordOption record_option,
                                                           IndexRecordOption requested_option);

  // The documents of the current block (empty past the last block).
  [[nodiscard]] std::span<const DocId> docs() const noexcept { return {doc_output_.data(), doc_len_}; }
  // Slot i of the decoded block, padding included. Precondition: i < 128.
  [[nodiscard]] DocId doc(std::size_t i) const noexcept { return doc_output_[i]; }
  // The decoded frequencies of the block; empty when none were read.
  [[nodiscard]] std::span<const std::uint32_t> freqs() const noexcept {
    return {freq_output_.data(), freqs_decoded_ ? freq_len_ : 0};
  }
  // Slot i of the decoded frequencies. Precondition: i < 128.
  [[nodiscard]] std::uint32_t freq(std::size_t i) const noexcept { return freq_output_[i]; }
  // Whether the skip position is on the decoded block: then its bound and
  // last document are the decoded block's.
  [[nodiscard]] bool skip_on_decoded_block() const noexcept { return block_loaded_; }
  // Whether the current block's frequencies were decoded.
  [[nodiscard]] bool freqs_decoded() const noexcept { return freqs_decoded_; }
  // Counts block decodes: a cursor caching sums over the decoded
  // frequencies knows them stale once this changes.
  [[nodiscard]] std::uint64_t decode_count() const noexcept { return decode_count_; }
  [[nodiscard]] std::size_t block_len() const noexcept { return doc_len_; }
  [[nodiscard]] std::uint32_t doc_freq() const noexcept { return doc_freq_; }
  [[nodiscard]] FreqReadingOption freq_reading_option() const noexcept { return freq_reading_option_; }
  [[nodiscard]] const SkipReader& skip_reader() const noexcept { return skip_reader_; }
  [[nodiscard]] bool corrupted() const noexcept { return corrupted_ || skip_reader_.corrupted(); }

  // Decodes the block the skip position points at (once).
  void load_block();
  // Moves to the block after the decoded one (not after the one a
  // `seek_block` went to) and decodes it.
  void advance();
  // Moves to the block that can hold `target` and returns the index of its
  // first document >= target (a padding slot in the tail). A target behind
  // the skip position (only a `seek_block` further on puts it there) is
  // looked for from the decoded block on.
  [[nodiscard]] std::size_t seek(DocId target);
  // As `seek`, for a cursor whose slots before `from` all hold documents
  // below target: within the decoded block the search starts there.
  // Inline when the decoded block already holds target, as it mostly does
  // for the next document or a nearby pivot.
  [[nodiscard]] std::size_t seek_from(DocId target, std::size_t from) {
    if (block_loaded_ && from < COMPRESSION_BLOCK_SIZE && skip_reader_.last_doc_in_block() >= target) {
      return search_decoded(target, from);
    }
    return seek_from_other_block(target, from);
  }
  // The first slot from `from` on whose document is >= target, in the
  // decoded block, moving nothing. Precondition: target is at most the
  // block's last document, or the block is the padded tail.
  [[nodiscard]] std::size_t find_in_decoded(DocId target, std::size_t from) const noexcept {
    return search_decoded(target, from);
  }
  // Moves only the skip position so that its block's last document is at
  // or after target, decoding nothing; the decoded block stays readable
  // until the next `seek` or `advance`, which go on from it. Never moves
  // back.
  void seek_block(DocId target);
  // The last document of the block the skip position points at;
  // `TERMINATED` for the tail.
  [[nodiscard]] DocId last_doc_in_block() const noexcept { return skip_reader_.last_doc_in_block(); }
  // The offset of the decoded block's first position, wherever the skip
  // position went.
  [[nodiscard]] std::uint64_t decoded_position_offset() const noexcept {
    return skip_ahead_ ? decoded_mark_.position_offset : skip_reader_.position_offset();
  }

  // An upper bound of the scores under `weight` of the documents of the
  // block the skip position points at:
  // - a full block with frequencies: the score of its block-max pair, or
  //   the weight's `pair_bound` of it when the weight has one (cached); a
  //   stored frequency code of 0 means the writer had no field norms to
  //   bound with, so the weight's `max_score` (not cached);
  // - a full block of the basic layout: its documents score with frequency
  //   1 and no field norm id is below 0, so score(0, 1) (not cached);
  // - the decoded tail: the largest score of its documents (cached; NaN
  //   ignored; frequency 1 where none were decoded);
  // - a tail not decoded yet: `max_score` (not cached).
  template <BlockWeight W>
  [[nodiscard]] float block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader, const W& weight);
  // An upper bound of the scores under `weight` of every document from the
  // current block on: the largest `block_max_score` of those blocks, read
  // from the skip data by a copy of the cursor (this one does not move),
  // the tail decoded to bound it exactly. `weight.max_score()` when that is
  // smaller, or when a bound is NaN or the data is damaged.
  template <BlockWeight W>
  [[nodiscard]] float max_score_over_blocks(const fieldnorm::FieldNormReader& fieldnorm_reader,
                                            const W& weight) const;

  BlockSegmentPostings(OpenKey, std::uint32_t doc_freq, OwnedBytes data, SkipReader skip_reader,
                       FreqReadingOption freq_reading_option)
      : doc_freq_(doc_freq), data_(std::move(data)), skip_reader_(std::move(skip_reader)),
        freq_reading_option_(freq_reading_option) {}

 private:
  // A block's bound and whether `block_max_score` keeps it.
  struct BlockBound {
    float score;
    bool cacheable;
  };
  // What `block_max_score` computes when nothing is cached, changing nothing.
  template <BlockWeight W>
  [[nodiscard]] BlockBound uncached_block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader,
                                                    const W& weight) const;

  // The first slot from `from` on whose document is >= target, in the
  // decoded block; target is at most the block's last document. A target is
  // mostly a few slots ahead, so those are looked at first.
  [[nodiscard]] std::size_t search_decoded(DocId target, std::size_t from) const noexcept {
    const std::uint32_t* docs = doc_output_.data();
    std::size_t i = from;
#if defined(__SSE2__)
    // The eight slots compared at once: where a scan would stop is the
    // unpredictable branch of the walks that seek most.
    if (from + 8 <= COMPRESSION_BLOCK_SIZE) {
      const unsigned below = slots_below(docs + from, target);
      if (below != 0xFF) return from + static_cast<std::size_t>(std::countr_one(below));
      i = from + 8;
    }
#endif
    for (const std::size_t near = std::min(from + 8, COMPRESSION_BLOCK_SIZE); i < near; ++i) {
      if (docs[i] >= target) return i;
    }
    const std::uint32_t* found = std::lower_bound(docs + i, docs + COMPRESSION_BLOCK_SIZE, target);
    return found == docs + COMPRESSION_BLOCK_SIZE ? COMPRESSION_BLOCK_SIZE - 1
                                                  : static_cast<std::size_t>(found - docs);
  }
#if defined(__SSE2__)
  // Bit k set when slots[k] < target (unsigned), for the eight slots.
  [[nodiscard]] static unsigned slots_below(const std::uint32_t* slots, DocId target) noexcept {
    // SSE2 compares signed lanes: flipping the top bits orders unsigned ones.
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(target)), flip);
    const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slots)), flip);
    const __m128i high = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 4)), flip);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(t, low)))) |
           (static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(t, high)))) << 4);
  }
#endif
  // Whether `seek_block` took the skip position past the block that can
  // hold `target`, so that the skip data describes a later block.
  [[nodiscard]] bool skip_is_past(DocId target) const noexcept {
    return skip_ahead_ && target <= skip_reader_.last_doc_in_previous_block();
  }
  [[nodiscard]] std::size_t seek_from_other_block(DocId target, std::size_t from);
  // Brings the skip position back to the decoded block after `seek_block`
  // moved it on.
  void return_to_decoded_block() noexcept;
  // Moves the skip position on to target's block without keeping the
  // decoded block's place: for the seeks, which decode the new block next.
  void move_skip(DocId target);
  void decode_bitpacked_block();
  [[nodiscard]] bool ascends(const BlockInfo& info, DocId previous) const noexcept;
  void decode_vint_block();
  void mark_corrupted(const char* reason);

  alignas(16) std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> doc_output_{};
  alignas(16) std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> freq_output_{};
  std::size_t doc_len_ = 0;
  std::size_t freq_len_ = 0;
  bool freqs_decoded_ = false;
  std::uint32_t doc_freq_ = 0;
  OwnedBytes data_;
  SkipReader skip_reader_;
  FreqReadingOption freq_reading_option_ = FreqReadingOption::NoFreq;
  std::optional<float> block_max_score_cache_;
  std::uint64_t decode_count_ = 0;
  bool block_loaded_ = false;
  // Set while `seek_block` has moved the skip position past the decoded
  // block; `decoded_mark_` is where that block's entry was.
  bool skip_ahead_ = false;
  SkipReader::Mark decoded_mark_;
  bool corrupted_ = false;
  const char* corruption_reason_ = nullptr;
};

template <BlockWeight W>
BlockSegmentPostings::BlockBound BlockSegmentPostings::uncached_block_max_score(
    const fieldnorm::FieldNormReader& fieldnorm_reader, const W& weight) const {
  const BlockInfo& info = skip_reader_.block_info();
  if (info.bitpacked) {
    if (skip_reader_.skip_info() == IndexRecordOption::Basic) return {static_cast<float>(weight.score(0, 1)), false};
    if (info.block_wand_term_freq == 0) return {static_cast<float>(weight.max_score()), false};
    if constexpr (requires { weight.pair_bound(info.block_wand_fieldnorm_id, info.block_wand_term_freq); }) {
      return {static_cast<float>(weight.pair_bound(info.block_wand_fieldnorm_id, info.block_wand_term_freq)), true};
    } else {
      return {static_cast<float>(weight.score(info.block_wand_fieldnorm_id, info.block_wand_term_freq)), true};
    }
  }
  if (!block_loaded_) return {static_cast<float>(weight.max_score()), false};
  const std::uint32_t num_docs = fieldnorm_reader.num_docs();
  float best = 0.0f;
  for (std::size_t i = 0; i < doc_len_; ++i) {
    const DocId doc = doc_output_[i];
    // A document beyond the field norms only comes from damaged data; id 0
    // keeps the bound true without reading outside the norms.
    const std::uint8_t id = doc < num_docs ? fieldnorm_reader.fieldnorm_id(doc) : std::uint8_t{0};
    const std::uint32_t tf = freqs_decoded_ && i < freq_len_ ? freq_output_[i] : 1;
    const float score = static_cast<float>(weight.score(id, tf));
    if (i == 0 || std::isnan(best) || score > best) best = score;
  }
  return {best, true};
}

template <BlockWeight W>
float BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader, const W& weight) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockBound bound = uncached_block_max_score(fieldnorm_reader, weight);
  if (bound.cacheable) block_max_score_cache_ = bound.score;
  return bound.score;
}

template <BlockWeight W>
float BlockSegmentPostings::max_score_over_blocks(const fieldnorm::FieldNormReader& fieldnorm_reader,
                                                  const W& weight) const {
  const float loosest = static_cast<float>(weight.max_score());
  if (block_loaded_ && last_doc_in_block() == TERMINATED) {
    // The decoded tail is the last block (as for every list shorter than a
    // block): its bound is read in place, without a copy of the cursor.
    const float bound =
        block_max_score_cache_ ? *block_max_score_cache_ : uncached_block_max_score(fieldnorm_reader, weight).score;
    if (std::isnan(bound) || corrupted()) return loosest;
    return bound < loosest ? bound : loosest;
  }
  BlockSegmentPostings cursor = *this;
  float best = 0.0f;
  bool any = false;
  for (;;) {
    const DocId last = cursor.last_doc_in_block();
    if (last == TERMINATED) cursor.load_block();
    const float bound = cursor.block_max_score(fieldnorm_reader, weight);
    if (std::isnan(bound)) return loosest;
    if (!any || bound > best) best = bound;
    any = true;
    if (last == TERMINATED || cursor.corrupted()) break;
    cursor.seek_block(last + 1);
  }
  if (cursor.corrupted()) return loosest;
  return best < loosest ? best : loosest;
}

}  // namespace tessary::postings
