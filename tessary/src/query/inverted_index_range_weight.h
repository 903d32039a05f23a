// The weight of a range over a field's term dictionary: the documents of
// every term whose key (value bytes, without the type byte) lies between
// two bounds, at most `limit` terms when a limit is given (0 matches
// nothing). Each may be included, excluded or unbounded; a lower bound
// above the upper one matches nothing.
//
// Per segment the terms' documents are read block by block without
// frequencies into one bit set of max_doc bits (deleted documents
// included) and walked by a `ConstScorer` scoring the boost.
//
// Errors: opening the field's inverted index or a term's postings pass
// unchanged, stream failures are IoError, damaged postings InvalidData (see
// term_docs.h); no partial scorer is returned. `explain` of a document
// outside the range is "Document #(<doc>) does not match".
//
// Immutable; shared by the work on every segment, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessary/common/bounds.h"
#include "tessary/src/docset/bitset_docset.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class InvertedIndexRangeWeight final : public Weight {
 public:
  // Keeps each bound's kind over its term's value bytes.
  InvertedIndexRangeWeight(Field field, const Bound<Term>& lower_bound, const Bound<Term>& upper_bound,
                           std::optional<std::uint64_t> limit);

  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "RangeQuery" with value 1.0, whatever the boost of the search.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  [[nodiscard]] Field field() const noexcept { return field_; }
  [[nodiscard]] const Bound<std::vector<std::uint8_t>>& lower_bound() const noexcept { return lower_bound_; }
  [[nodiscard]] const Bound<std::vector<std::uint8_t>>& upper_bound() const noexcept { return upper_bound_; }
  [[nodiscard]] std::optional<std::uint64_t> limit() const noexcept { return limit_; }

 private:
  [[nodiscard]] TessaryResult<docset::BitSetDocSet> matching_docs(const SegmentReader& reader) const;

  Field field_;
  Bound<std::vector<std::uint8_t>> lower_bound_;
  Bound<std::vector<std::uint8_t>> upper_bound_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace tessary::query
