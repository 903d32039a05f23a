/*
 * Buffers a term's documents and frequencies until a block is full, packs each full block along
 * with a skip entry, and encodes the remainder when the term closes. new_term resets the per-term
 * state, so it must come before the first write_doc, and close_term ends the term.
 * last_doc_id_encoded_ links the pieces: each block, and then the tail, takes its first gap from
 * the last document packed before it.
 */
#include "tessary/src/postings/postings_serializer.h"

#include <span>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/bitpacker/bp128.h"
#include "tessary/common/vint.h"

namespace tessary::postings {

PostingsSerializer::PostingsSerializer(IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                       std::uint64_t total_num_tokens)
    : mode_(mode), fieldnorm_reader_(std::move(fieldnorm_reader)) {
  // The same f32 conversions as the search side's average, so that a search
  // over this segment alone scores with exactly this table.
  if (fieldnorm_reader_) {
    // With zero documents this float division gives NaN or infinity; new_term then builds no
    // weight, so the value goes unused.
    avg_fieldnorm_ = static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader_->num_docs());
  }
}

void PostingsSerializer::new_term(std::uint32_t term_doc_freq, bool record_term_freq) {
  len_ = 0;
  last_doc_id_encoded_ = 0;
  postings_write_.clear();
  skip_write_.clear();
  term_has_freq_ = has_freq(mode_) && record_term_freq;
  bm25_weight_.reset();
  if (term_has_freq_ && fieldnorm_reader_ && fieldnorm_reader_->num_docs() != 0) {
    const std::uint32_t num_docs = fieldnorm_reader_->num_docs();
    if (term_doc_freq > num_docs) quorvex::fail_invariant(fmt::format("{} >= {}", num_docs, term_doc_freq));
    // A shorter term fills no block, so no block maximum is asked for. This relies on
    // term_doc_freq matching the documents that follow.
    if (term_doc_freq >= COMPRESSION_BLOCK_SIZE) {
      bm25_weight_ = scoring::Bm25Weight::for_one_term_without_explain(term_doc_freq, num_docs, avg_fieldnorm_);
    }
  }
}

void PostingsSerializer::write_doc(DocId doc, std::uint32_t term_freq) {
  doc_ids_[len_] = doc;
  term_freqs_[len_] = term_freq;
  if (++len_ == COMPRESSION_BLOCK_SIZE) write_block();
}

void PostingsSerializer::write_block() {
  // Strict deltas: each document is at least one above the previous, so
  // the block stores the gaps minus one. The term's first document is
  // stored as it is.
  std::uint32_t prev = last_doc_id_encoded_ == 0 ? 0xFFFFFFFFu : last_doc_id_encoded_;
  // For the first block prev is the largest u32, and unsigned wraparound cancels the minus one:
  // documents 5, 6, 9 give 5, 0, 2. Zero can stand for "no block yet" because the last of 128
  // increasing ids is at least 127.
  for (std::size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
    scratch_[i] = doc_ids_[i] - prev - 1;
    prev = doc_ids_[i];
  }
  const std::uint8_t doc_bits = bp128::num_bits(scratch_.data());
  last_doc_id_encoded_ = doc_ids_[COMPRESSION_BLOCK_SIZE - 1];
  skip_write_.write_doc(last_doc_id_encoded_, doc_bits);
  std::size_t at = postings_write_.size();
  postings_write_.resize(at + bp128::compressed_block_size(doc_bits));
  bp128::pack(scratch_.data(), doc_bits, postings_write_.data() + at);

  if (term_has_freq_) {
    std::uint32_t tf_sum = 0;
    for (std::size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
      // Frequencies must be at least 1: a 0 would wrap to the largest u32 and widen the whole
      // block.
      scratch_[i] = term_freqs_[i] - 1;
      tf_sum += term_freqs_[i];
    }
    const std::uint8_t tf_bits = bp128::num_bits(scratch_.data());
    at = postings_write_.size();
    postings_write_.resize(at + bp128::compressed_block_size(tf_bits));
    bp128::pack(scratch_.data(), tf_bits, postings_write_.data() + at);
    skip_write_.write_term_freq(tf_bits);
    // In a position field this sum is also the number of position deltas that belong to the
    // block's documents.
    if (mode_ == IndexRecordOption::WithFreqsAndPositions) skip_write_.write_total_term_freq(tf_sum);
    if (bm25_weight_) {
      const std::size_t best = block_max_index();
      skip_write_.write_blockwand_max(fieldnorm_reader_->fieldnorm_id(doc_ids_[best]), term_freqs_[best]);
    } else {
      skip_write_.write_blockwand_max(0, 0);
    }
  }
  len_ = 0;
}

std::size_t PostingsSerializer::block_max_index() const {
  const std::uint32_t num_docs = fieldnorm_reader_->num_docs();
  std::size_t best = 0;
  float best_factor = 0.0f;
  for (std::size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
    quorvex::check_invariant(doc_ids_[i] < num_docs, "a document beyond the field norms was written");
    const float factor = bm25_weight_->tf_factor(fieldnorm_reader_->fieldnorm_id(doc_ids_[i]), term_freqs_[i]);
    // Not below the best so far: equal, larger or undecided, the later wins.
    if (i == 0 || !(factor < best_factor)) {
      best = i;
      best_factor = factor;
    }
  }
  return best;
}

const std::vector<std::uint8_t>& PostingsSerializer::close_term(std::uint32_t doc_freq) {
  if (len_ > 0) {
    std::uint32_t prev = last_doc_id_encoded_;
    for (std::size_t i = 0; i < len_; ++i) {
      // Plain gaps, without the minus one of the blocks: after a block ending at 200, documents
      // 203 and 204 give 3 and 1. A term with no full block starts from 0, so its first document
      // is stored as it is.
      scratch_[i] = doc_ids_[i] - prev;
      prev = doc_ids_[i];
    }
    append_vint_u32s(std::span<const std::uint32_t>(scratch_.data(), len_), postings_write_);
    if (term_has_freq_) append_vint_u32s(std::span<const std::uint32_t>(term_freqs_.data(), len_), postings_write_);
    len_ = 0;
  }
  output_.clear();
  // With 130 documents the output is the skip length, one skip entry, one packed block and a tail
  // of two; with 127 it is VInts alone. doc_freq must therefore equal the number of documents
  // written, or the skip data would not match the blocks.
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    vint_serialize_into_vec(skip_write_.data().size(), output_);
    output_.insert(output_.end(), skip_write_.data().begin(), skip_write_.data().end());
    output_.insert(output_.end(), postings_write_.begin(), postings_write_.end());
  } else {
    // Without skip data the bytes are the postings alone: handed over
    // without a copy, the two buffers trading places.
    output_.swap(postings_write_);
  }
  // After a swap this holds the previous output, otherwise bytes already copied; either way its
  // capacity serves the next term.
  postings_write_.clear();
  skip_write_.clear();
  bm25_weight_.reset();
  return output_;
}

}  // namespace tessary::postings
