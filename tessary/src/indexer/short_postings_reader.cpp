#include "tessary/src/indexer/short_postings_reader.h"

#include "tessary/common/binary_serializable.h"
#include "tessary/src/positions/vint_block.h"

namespace tessary::indexer {

IoResult<ShortPostingsReader> ShortPostingsReader::open(const InvertedIndexReader& field,
                                                        IndexRecordOption requested) {
  const IndexRecordOption option = downgrade(requested, field.record_option());
  ASSIGN_OR_RETURN(OwnedBytes postings, field.postings_file().read_bytes());
  ASSIGN_OR_RETURN(OwnedBytes positions, field.positions_file().read_bytes());
  // A tail holds frequencies when the field's layout has them, whatever
  // the request; they are decoded only when asked for.
  const bool read_freqs = field.record_option() != IndexRecordOption::Basic && has_freq(option);
  return ShortPostingsReader(std::move(postings), std::move(positions), read_freqs, has_positions(option));
}

IoResult<bool> ShortPostingsReader::load(const termdict::TermInfo& term_info) {
  if (term_info.doc_freq >= postings::COMPRESSION_BLOCK_SIZE) return false;
  TRY(check_term_range(term_info.postings_range, postings_.len(), "postings"));
  const std::uint8_t* p = postings_.data() + term_info.postings_range.start;
  const std::uint8_t* const end = postings_.data() + term_info.postings_range.end;
  num_docs_ = 0;
  freqs_decoded_ = false;
  const std::uint32_t n = term_info.doc_freq;
  if (n > 0) {
    if (const char* damage = postings_detail::decode_tail_docs(p, end, n, 0, docs_.data())) {
      return quorvex::make_error(invalid_data(damage));
    }
    // A term written without frequencies in a field that has them (a
    // non-text term of a JSON field) has no frequency bytes.
    if (read_freqs_ && p != end) {
      std::uint64_t start = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!postings_detail::decode_vint_u32(p, end, freqs_[i])) {
          return quorvex::make_error(invalid_data(postings_detail::VINT_CUT));
        }
        freq_starts_[i] = start;
        start += freqs_[i];
      }
      freqs_decoded_ = true;
    }
  }
  num_docs_ = n;

  positions_decoded_ = false;
  positions_corrupted_ = false;
  num_gaps_ = 0;
  if (!read_positions_) return true;
  TRY(check_term_range(term_info.positions_range, positions_.len(), "positions"));
  std::span<const std::uint8_t> positions = positions_.as_slice().subspan(
      static_cast<std::size_t>(term_info.positions_range.start),
      static_cast<std::size_t>(term_info.positions_range.end - term_info.positions_range.start));
  ASSIGN_OR_RETURN(const std::uint64_t num_blocks, VInt::deserialize_u64(positions));
  if (num_blocks != 0) return false;
  // Every VInt ends on a byte with bit 7 set.
  std::uint64_t num_values = 0;
  for (const std::uint8_t byte : positions) num_values += byte >> 7;
  if (num_values > gaps_.size()) return false;
  position_bytes_ = positions;
  num_position_values_ = num_values;
  return true;
}

void ShortPostingsReader::decode_positions() {
  positions_decoded_ = true;
  const std::uint8_t* p = position_bytes_.data();
  const std::uint8_t* const end = p + position_bytes_.size();
  while (num_gaps_ < gaps_.size() && p != end) {
    if (!postings_detail::decode_vint_u32(p, end, gaps_[num_gaps_])) {
      positions_corrupted_ = true;
      return;
    }
    ++num_gaps_;
  }
}

std::optional<std::span<const std::uint32_t>> ShortPostingsReader::position_gaps(std::size_t i) {
  if (!read_positions_ || !freqs_decoded_) return std::span<const std::uint32_t>();
  const std::uint32_t term_freq = freqs_[i];
  const std::uint64_t start = freq_starts_[i];
  // More positions than the term has: damaged frequencies.
  if (term_freq > num_position_values_ || start > num_position_values_ - term_freq) return std::nullopt;
  if (!positions_decoded_) decode_positions();
  // The position reader finds no block at or past the tail's 128 values,
  // even for an empty read.
  if (start >= gaps_.size()) return std::nullopt;
  if (positions_corrupted_ || start + term_freq > num_gaps_) return std::nullopt;
  return std::span<const std::uint32_t>(gaps_).subspan(static_cast<std::size_t>(start), term_freq);
}

}  // namespace tessary::indexer
