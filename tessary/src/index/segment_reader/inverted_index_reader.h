// The inverted index of one field in one segment: its term dictionary, the
// postings of each term and the positions of each term's occurrences.
//
// The field's postings sub-file starts with an 8-byte little-endian count of
// the field's tokens over the segment; a `TermInfo`'s postings range lies in
// the bytes after it, its positions range in the positions sub-file
// (docs/format/tessary_postings.md).
//
// Per-document cursors (`read_postings_from_terminfo`, `read_postings`)
// read what both the request and the field record: a field recording
// `Basic` gives term frequency 1 to every document, one recording
// `WithFreqs` never has a position reader. Block cursors
// (`read_block_postings_from_terminfo`) get both options unchanged and
// decide themselves.
//
// Immutable; shared read-only between threads through a shared pointer, no
// lock. Every cursor it returns is independent and owned by its caller.
//
// Errors are I/O errors: a postings sub-file under 8 bytes is
// UnexpectedEof; a `TermInfo` range beyond its sub-file (damaged files) is
// InvalidData, nothing outside the sub-file is read; errors of opening the
// block cursor or the position reader come unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/termdict/term_dictionary.h"
#include "tessary/src/termdict/term_info.h"

namespace tessary {

class InvertedIndexReader {
 public:
  // A reader over the field's sub-files: `postings_file` with its 8-byte
  // token count, `positions_file` as it is.
  [[nodiscard]] static IoResult<InvertedIndexReader> create(termdict::TermDictionary termdict,
                                                            const FileSlice& postings_file, FileSlice positions_file,
                                                            IndexRecordOption record_option);
  // No terms, empty sub-files, no tokens.
  [[nodiscard]] static InvertedIndexReader empty(IndexRecordOption record_option);

  [[nodiscard]] const termdict::TermDictionary& terms() const noexcept { return termdict_; }
  [[nodiscard]] std::uint64_t total_num_tokens() const noexcept { return total_num_tokens_; }
  [[nodiscard]] IndexRecordOption record_option() const noexcept { return record_option_; }
  // The field's postings after the token count, where `postings_range`s
  // lie, and its positions, where `positions_range`s lie.
  [[nodiscard]] const FileSlice& postings_file() const noexcept { return postings_file_slice_; }
  [[nodiscard]] const FileSlice& positions_file() const noexcept { return positions_file_slice_; }

  // The term's entry, looked up by its value bytes (without the type byte);
  // none when the segment does not hold it.
  [[nodiscard]] IoResult<std::optional<termdict::TermInfo>> get_term_info(const Term& term) const;
  // The number of documents holding the term, deleted ones included; 0 when absent.
  [[nodiscard]] IoResult<std::uint32_t> doc_freq(const Term& term) const;

  [[nodiscard]] IoResult<postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const termdict::TermInfo& term_info, IndexRecordOption requested_option) const;
  [[nodiscard]] IoResult<postings::SegmentPostings> read_postings_from_terminfo(
      const termdict::TermInfo& term_info, IndexRecordOption requested_option) const;
  // None (not an error) when the segment does not hold the term.
  [[nodiscard]] IoResult<std::optional<postings::SegmentPostings>> read_postings(
      const Term& term, IndexRecordOption requested_option) const;

 private:
  InvertedIndexReader(termdict::TermDictionary termdict, FileSlice postings_file_slice,
                      FileSlice positions_file_slice, IndexRecordOption record_option,
                      std::uint64_t total_num_tokens)
      : termdict_(std::move(termdict)), postings_file_slice_(std::move(postings_file_slice)),
        positions_file_slice_(std::move(positions_file_slice)), record_option_(record_option),
        total_num_tokens_(total_num_tokens) {}

  termdict::TermDictionary termdict_;
  FileSlice postings_file_slice_;
  FileSlice positions_file_slice_;
  IndexRecordOption record_option_;
  std::uint64_t total_num_tokens_;
};

// Nothing when `range` lies within a sub-file of `file_len` bytes; else the
// InvalidData error "term {what} range {start}..{end} lies beyond the
// field's {file_len} bytes" (a damaged dictionary entry).
[[nodiscard]] IoResult<void> check_term_range(const termdict::ByteRange& range, std::size_t file_len,
                                              const char* what);

}  // namespace tessary
