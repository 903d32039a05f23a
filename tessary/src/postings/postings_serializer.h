// Encodes the documents and frequencies of one term at a time: full blocks
// of 128 as bit-packed strict deltas (and frequency - 1), the rest as VInts,
// with one skip entry per full block (byte layout:
// docs/format/tessary_postings.md).
//
// The block-max pair of a full block is the (field norm id, frequency) of
// the one document whose BM25 frequency factor t / (t + cache[id]) is the
// largest under the term's weight in this segment (average length: the
// field's tokens over the norms' documents); on equal factors, or when a
// comparison is undecided (NaN), the later document wins. The frequency is
// stored as min(t, 255). Taking both from one document keeps the bound
// tight: the smallest id with the largest frequency, from different
// documents, passes nearly every block of a frequent term. The pair is
// written for terms with frequencies when a field norm reader with
// documents is given, else (0, 0). A search whose average length differs
// from the segment's corrects the bound on read (query/block_max_bound.h).
//
// Belongs to one thread. Caller bugs (InvariantViolation): a document of
// the term beyond the field norm reader's documents, a document frequency
// above that count ("{} >= {}"), a document width of 32 or more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/skip.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/scoring/bm25.h"

namespace tessary::postings {

class PostingsSerializer {
 public:
  // `total_num_tokens` is the field's token count in the segment, which
  // with the reader's document count gives the average length.
  PostingsSerializer(IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                     std::uint64_t total_num_tokens);

  // Starts a term of `term_doc_freq` documents.
  void new_term(std::uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(DocId doc, std::uint32_t term_freq);
  // Completes the term: tail VInts, then (n >= 128) the skip length and
  // entries before the blocks. Returns the term's bytes, valid until the
  // next call.
  [[nodiscard]] const std::vector<std::uint8_t>& close_term(std::uint32_t doc_freq);
  [[nodiscard]] bool term_has_freq() const noexcept { return term_has_freq_; }

 private:
  void write_block();
  // The index of the block's document with the largest frequency factor.
  [[nodiscard]] std::size_t block_max_index() const;

  IndexRecordOption mode_;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  float avg_fieldnorm_ = 0.0f;
  bool term_has_freq_ = false;
  // Built only for a term with a full block: the others never need it.
  std::optional<scoring::Bm25Weight> bm25_weight_;
  DocId last_doc_id_encoded_ = 0;
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> doc_ids_{};
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> term_freqs_{};
  std::size_t len_ = 0;
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> scratch_{};
  std::vector<std::uint8_t> postings_write_;
  std::vector<std::uint8_t> output_;
  SkipSerializer skip_write_;
};

}  // namespace tessary::postings
