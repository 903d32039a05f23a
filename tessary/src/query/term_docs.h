// The document sets of the weights that match whole groups of terms
// (automaton, term-set and range queries): the documents of each term,
// read block by block without frequencies, set in one bit set per segment.
//
// Damaged postings must not shrink a match set silently: a block cursor
// that ends on its corruption flag, or an id at or beyond the bit set's
// size, is the InvalidData error of the term walks (term_walks.h). Opening
// errors of the postings come back unchanged (I/O errors).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "src/common/result.h"
#include "tessary/common/bitset.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/segment_reader/inverted_index_reader.h"
#include "tessary/src/termdict/term_info.h"

namespace tessary::query {

// Sets the bit of every document of the term described by `term_info`.
[[nodiscard]] TessaryResult<void> insert_term_docs(const InvertedIndexReader& inverted_index,
                                                   const termdict::TermInfo& term_info, BitSet& docs);

// Sets the documents of every term of `stream` (a `TermStreamer`) in
// `docs`, stopping after `limit` terms when one is given. Stream errors are
// I/O errors.
template <class Stream>
[[nodiscard]] TessaryResult<void> insert_stream_docs(Stream& stream, const InvertedIndexReader& inverted_index,
                                                     BitSet& docs, std::optional<std::uint64_t> limit = std::nullopt) {
  // One bound read before the loop: a test of the optional's value ahead of
  // its flag, which the compiler may emit, reads the empty payload.
  const std::uint64_t max_terms = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t processed = 0;
  while (true) {
    if (processed >= max_terms) return {};
    ASSIGN_OR_RETURN(const bool more, stream.advance());
    if (!more) return {};
    TRY(insert_term_docs(inverted_index, stream.value(), docs));
    ++processed;
  }
}

}  // namespace tessary::query
