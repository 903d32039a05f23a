// Walks the term dictionaries of several segments together, for segment
// merging: every term present in any segment once, in increasing byte
// order, with the segments that hold it.
//
// Ownership: a `TermMerger` owns the streams it is given and keeps their
// dictionaries alive.
//
// Errors: `advance` and `current_segment_ords_and_term_infos` return
// InvalidData when a segment's FST or term-info store is damaged.
//
// Thread safety: a merger belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessary/fst/union.h"
#include "tessary/src/termdict/fst_termdict.h"

namespace tessary::termdict::fst_termdict {

class TermMerger {
 public:
  // One stream per segment, in segment order; a stream's position in the
  // list is its segment number. Streams continue from where they stand.
  explicit TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streams);

  // Moves to the next term; false at the end.
  [[nodiscard]] IoResult<bool> advance();

  // The current term, valid until the next `advance`.
  [[nodiscard]] std::span<const std::uint8_t> key() const { return current_key_; }

  // (segment number, term ordinal in that segment) of every segment holding
  // the current term, in increasing segment number.
  [[nodiscard]] const std::vector<fst::IndexedValue>& current_segment_and_term_ordinals() const {
    return current_segment_and_term_ordinals_;
  }

  // (segment number, that segment's `TermInfo` of the current term), in
  // increasing segment number.
  [[nodiscard]] IoResult<std::vector<std::pair<std::size_t, TermInfo>>> current_segment_ords_and_term_infos() const;
  // The same into `out`, replacing what it held: a merge reuses one vector
  // for every term.
  [[nodiscard]] IoResult<void> current_segment_ords_and_term_infos(
      std::vector<std::pair<std::size_t, TermInfo>>& out) const;

 private:
  std::vector<TermDictionary> dictionaries_;
  fst::Union union_;
  std::vector<std::uint8_t> current_key_;
  std::vector<fst::IndexedValue> current_segment_and_term_ordinals_;
};

}  // namespace tessary::termdict::fst_termdict
