// Encodes the documents and frequencies of one term at a time: full blocks
// of 128 as bit-packed strict deltas (and frequency - 1), the rest as VInts,
// with one skip entry per full block (byte layout:
// docs/format/tessary_postings.md).
//
// The block-max pair of a full block is its smallest field norm id and its
// largest term frequency, possibly from different documents: BM25 grows
// with the frequency and shrinks with the length whatever the average
// length, so the pair bounds every score of the block without knowing the
// statistics a query will use. It is written for terms with frequencies
// when a field norm reader with documents is given, else (0, 0).
//
// Belongs to one thread. Caller bugs (InvariantViolation): a document of
// the term beyond the field norm reader's documents, a document frequency
// above that count ("{} >= {}"), a document width of 32 or more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/src/docset/doc_id.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/skip.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::postings {

class PostingsSerializer {
 public:
  PostingsSerializer(IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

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

  IndexRecordOption mode_;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  bool term_has_freq_ = false;
  bool write_block_max_ = false;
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
