// Reads one field of one merge input term by term, for the terms whose
// postings lie wholly in their VInt tail: fewer than 128 documents and, with
// positions, at most 128 position values, none bit-packed. Those are most
// terms of small segments, each with a posting or two, and for them the
// general cursor's set-up (block buffers, position reader, shared byte
// handles) costs more than the postings themselves; here they are decoded
// straight from the field's bytes into buffers reused for every term.
// `load` declines the other terms, which go to the general cursor.
//
// What is read, checked and refused is exactly what the general cursor
// (`InvertedIndexReader::read_postings_from_terminfo` and its position
// reader) does for the same bytes: `load` fails with its errors (a range
// beyond the field's bytes, a cut VInt, a document id of 2^31 - 1 or more,
// a cut position block count), and `position_gaps` gives none where the
// cursor would mark itself corrupted.
//
// Ownership: shares the field's bytes with the segment reader; the views it
// hands out stay valid until the next `load`. One thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/index/segment_reader/inverted_index_reader.h"
#include "tessary/src/postings/skip.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/termdict/term_info.h"

namespace tessary::indexer {

class ShortPostingsReader {
 public:
  // Over `field`'s bytes, reading what both `requested` and the field record.
  [[nodiscard]] static IoResult<ShortPostingsReader> open(const InvertedIndexReader& field,
                                                          IndexRecordOption requested);

  // Decodes the term's documents and frequencies; false, with nothing
  // usable loaded, when its postings are not short.
  [[nodiscard]] IoResult<bool> load(const termdict::TermInfo& term_info);

  [[nodiscard]] std::span<const DocId> docs() const noexcept { return {docs_.data(), num_docs_}; }
  // Empty when the term has no frequencies or they are not read.
  [[nodiscard]] std::span<const std::uint32_t> freqs() const noexcept {
    return {freqs_.data(), freqs_decoded_ ? num_docs_ : 0};
  }
  // The stored gaps of the positions of document `i` of `docs()` (its
  // positions relative to 0, as the serializer takes them); empty without
  // positions or frequencies; none when the positions are damaged.
  [[nodiscard]] std::optional<std::span<const std::uint32_t>> position_gaps(std::size_t i);

 private:
  ShortPostingsReader(OwnedBytes postings, OwnedBytes positions, bool read_freqs, bool read_positions)
      : postings_(std::move(postings)), positions_(std::move(positions)), read_freqs_(read_freqs),
        read_positions_(read_positions) {}

  // Decodes the positions tail on the first read, as the position reader does.
  void decode_positions();

  OwnedBytes postings_;
  OwnedBytes positions_;
  bool read_freqs_;
  bool read_positions_;

  std::array<DocId, postings::COMPRESSION_BLOCK_SIZE> docs_{};
  std::array<std::uint32_t, postings::COMPRESSION_BLOCK_SIZE> freqs_{};
  // freq_starts_[i]: the frequencies of the documents before i, where
  // document i's positions start.
  std::array<std::uint64_t, postings::COMPRESSION_BLOCK_SIZE> freq_starts_{};
  std::size_t num_docs_ = 0;
  bool freqs_decoded_ = false;

  std::span<const std::uint8_t> position_bytes_;
  std::uint64_t num_position_values_ = 0;
  std::array<std::uint32_t, postings::COMPRESSION_BLOCK_SIZE> gaps_{};
  std::size_t num_gaps_ = 0;
  bool positions_decoded_ = false;
  bool positions_corrupted_ = false;
};

}  // namespace tessary::indexer
