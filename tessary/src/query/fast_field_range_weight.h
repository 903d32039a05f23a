// The weight of a range query answered from a fast field's column instead
// of its term dictionary.
//
// Every field type comes down to an inclusive range over a column read as
// u64 values in an order-preserving mapping (IP addresses keep their own
// 128-bit order): strings and bytes through their dictionary's term
// ordinals, numbers and dates through their u64 images, numbers inside JSON
// fields converted from the bound's numeric type to the column's. Every
// match scores the boost; both bounds open match every document with score
// 1.0. A segment without the column contributes no document. Facet fields
// are not served here (their ranges go to the inverted index).
//
// Errors (`TessaryError`): InvalidArgument "Expected term with u64, i64, f64
// or date, but got …" and "Expected ip address" for bound terms that do not
// fit a numeric, date or IP field (the lower bound checked first, before any
// column is opened); InvalidArgument "unsupported value bytes type in json
// term value_bytes Json" for JSON ranges over other values, and a clear
// InvalidArgument for JSON bounds without a path and value, or of two kinds
// (a number and a string or a date; numbers of different types do mix); the
// fast-field readers' errors unchanged, the dictionary's as IoError. A bound
// term whose type is not the field's is a caller bug (InvariantViolation
// "Field is of type …").
//
// Immutable; shared by the segments of one search, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tessary/columnar/column.h"
#include "tessary/common/bounds.h"
#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/schema/type.h"

namespace tessary::query {

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  [[nodiscard]] const BoundsRange<Term>& bounds() const noexcept { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

// The documents of `column` whose value lies within `bounds`, scoring
// `boost`: the empty scorer for an empty range, an all-documents scorer
// when the range covers every value of a Full column, else a range doc set.
[[nodiscard]] std::unique_ptr<Scorer> search_on_u64_ff(const columnar::Column<std::uint64_t>& column, Score boost,
                                                       const BoundsRange<std::uint64_t>& bounds);

// The documents whose number at `column_name` lies within `bounds`, given
// as JSON value bytes (type byte first) of U64, I64 or F64 numbers, whatever
// numeric type the column has. Each bound is read in its own type;
// `value_type` is the reference bound's, named in the error for a bound
// that is not a number.
[[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> search_on_json_numerical_field(
    const fastfield::FastFieldReaders& fast_fields, std::string_view column_name, Type value_type,
    const BoundsRange<std::vector<std::uint8_t>>& bounds, Score boost);

}  // namespace tessary::query
