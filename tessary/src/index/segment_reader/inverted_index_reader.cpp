// Postings layout: docs/format/tessary_postings.md.
#include "tessary/src/index/segment_reader/inverted_index_reader.h"

#include <fmt/format.h>

#include "tessary/src/positions/position_reader.h"

namespace tessary {
namespace {

// Must match the width of the integer that create reads from the header, since it sets both the
// minimum size and the split point.
constexpr std::size_t TOKEN_COUNT_LEN = 8;

// The bytes of `range` within `file`. A dictionary entry pointing outside
// its sub-file only comes from damaged files; slicing there would be a
// broken invariant, so it is refused first.
IoResult<OwnedBytes> read_range(const FileSlice& file, const termdict::ByteRange& range, const char* what) {
  TRY(check_term_range(range, file.len(), what));
  return file.read_bytes_slice(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end));
}

}  // namespace

// Ranges are half-open, so an end equal to the file length passes: with 100 bytes, 90..100 is
// accepted and 90..101 refused. The first comparison catches reversed ranges such as 10..5, which
// could otherwise pass the length check.
IoResult<void> check_term_range(const termdict::ByteRange& range, std::size_t file_len, const char* what) {
  if (range.start > range.end || range.end > file_len) {
    return quorvex::make_error(quorvex::IoError(
        quorvex::IoErrorKind::InvalidData,
        fmt::format("term {} range {}..{} lies beyond the field's {} bytes", what, range.start, range.end, file_len)));
  }
  return {};
}

IoResult<InvertedIndexReader> InvertedIndexReader::create(termdict::TermDictionary termdict,
                                                          const FileSlice& postings_file, FileSlice positions_file,
                                                          IndexRecordOption record_option) {
  // Checked before the split, which needs eight bytes to cut off.
  if (postings_file.len() < TOKEN_COUNT_LEN) {
    return quorvex::make_error(quorvex::IoError(
        quorvex::IoErrorKind::UnexpectedEof,
        fmt::format("postings of {} bytes end before their {}-byte token count", postings_file.len(), TOKEN_COUNT_LEN)));
  }
  // Postings ranges count from the start of the body, so a range starting at 0 refers to byte 8 of
  // the sub-file. Keeping the whole file here would shift every term's postings.
  auto [header, body] = postings_file.split(TOKEN_COUNT_LEN);
  ASSIGN_OR_RETURN(OwnedBytes count, header.read_bytes());
  ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens, count.read_u64());
  return InvertedIndexReader(std::move(termdict), std::move(body), std::move(positions_file), record_option,
                             total_num_tokens);
}

// Builds the reader directly, since create would refuse a postings file of zero bytes.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), record_option,
                             0);
}

IoResult<std::optional<termdict::TermInfo>> InvertedIndexReader::get_term_info(const Term& term) const {
  return termdict_.get(term.serialized_value_bytes());
}

IoResult<std::uint32_t> InvertedIndexReader::doc_freq(const Term& term) const {
  // A failed lookup is passed on as an error; only a term that is absent counts as 0.
  ASSIGN_OR_RETURN(const std::optional<termdict::TermInfo> info, get_term_info(term));
  return info ? info->doc_freq : 0u;
}

// The entry must come from this reader's own dictionary. The range check only proves that the
// bytes lie inside the sub-file, so an entry of another field could pass it and decode unrelated
// bytes.
IoResult<postings::BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const termdict::TermInfo& term_info, IndexRecordOption requested_option) const {
  ASSIGN_OR_RETURN(OwnedBytes data, read_range(postings_file_slice_, term_info.postings_range, "postings"));
  return postings::BlockSegmentPostings::open(term_info.doc_freq, std::move(data), record_option_, requested_option);
}

IoResult<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const termdict::TermInfo& term_info, IndexRecordOption requested_option) const {
  // Settles on what both sides support before anything is read. When the request asks for
  // positions and the field records only frequencies, the positions branch below is skipped.
  const IndexRecordOption option = downgrade(requested_option, record_option_);
  // The block cursor (with its decoded block, a kilobyte) is moved once,
  // into the postings built in the result.
  IoResult<postings::BlockSegmentPostings> block_postings = read_block_postings_from_terminfo(term_info, option);
  if (!block_postings) return tl::unexpected(std::move(block_postings).error());
  std::optional<positions::PositionReader> position_reader;
  // The positions range is checked and read only when positions are wanted, so a damaged one does
  // not fail a request for documents or frequencies alone.
  if (has_positions(option)) {
    ASSIGN_OR_RETURN(OwnedBytes data, read_range(positions_file_slice_, term_info.positions_range, "positions"));
    ASSIGN_OR_RETURN(positions::PositionReader reader, positions::PositionReader::open(std::move(data)));
    position_reader.emplace(std::move(reader));
  }
  // Built in place inside the result, which spares a further move of the large cursor.
  return IoResult<postings::SegmentPostings>(tl::in_place, std::move(*block_postings), std::move(position_reader));
}

IoResult<std::optional<postings::SegmentPostings>> InvertedIndexReader::read_postings(
    const Term& term, IndexRecordOption requested_option) const {
  // Absence ends here with an empty optional, before any postings bytes are read; errors from the
  // lookup or from opening the postings still reach the caller.
  ASSIGN_OR_RETURN(const std::optional<termdict::TermInfo> info, get_term_info(term));
  if (!info) return std::optional<postings::SegmentPostings>();
  ASSIGN_OR_RETURN(postings::SegmentPostings postings, read_postings_from_terminfo(*info, requested_option));
  return std::optional<postings::SegmentPostings>(std::move(postings));
}

}  // namespace tessary
