/*
 * Answers a range of terms from a segment's columns, with one fixed score for every match.
 * `scorer` takes the field and column name from one bound and picks a route by the field's type; a
 * JSON field picks again by the type of the value. Strings and bytes become ranges of term
 * ordinals, numbers and dates ranges of u64 images, and these routes meet in `search_on_u64_ff`,
 * while IPv6 addresses build their own doc set. A missing column gives an empty scorer, a
 * malformed term an error. `explain` runs the same scorer on one document.
 */
#include "tessary/src/query/fast_field_range_weight.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/columnar/column_type.h"
#include "tessary/sstable/term_bounds.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/const_scorer.h"
#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/fast_field_range_bounds.h"
#include "tessary/src/query/range_docset.h"

namespace tessary::query {
namespace {

using columnar::ColumnType;
using Bytes = std::vector<std::uint8_t>;
using DictionaryPtr = std::shared_ptr<const sstable::Dictionary<sstable::VoidSSTable>>;

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The first byte ends up highest: eight bytes ending in 1, 2 give 258. More than 8 bytes would
// push the first ones out, so callers pass exactly 8.
std::uint64_t read_be_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// A 9-byte value (type byte and 8 big-endian bytes) of one of `types`.
std::optional<std::uint64_t> fixed_u64_value(std::span<const std::uint8_t> value, std::span<const Type> types) {
  // The length is tested before the type byte is read, so an empty value gives none instead of
  // reading past the end.
  if (value.size() != 9) return std::nullopt;
  for (const Type type : types) {
    if (value[0] == to_code(type)) return read_be_u64(value.subspan(1));
  }
  return std::nullopt;
}

constexpr std::array<Type, 4> NUMERIC_TERM_TYPES = {Type::Date, Type::I64, Type::U64, Type::F64};

// The type byte is checked and then dropped, leaving the bare 64-bit image that `search_on_u64_ff`
// compares in the column's u64 space. A term of another shape is an error, not an empty result.
TessaryResult<std::uint64_t> numeric_term_to_u64(const Term& term) {
  if (const auto value = fixed_u64_value(term.serialized_term(), NUMERIC_TERM_TYPES)) return *value;
  return quorvex::make_error(TessaryError::invalid_argument(
      fmt::format("Expected term with u64, i64, f64 or date, but got {}", term.debug_string())));
}

TessaryResult<Ipv6Addr> ip_term_to_addr(const Term& term) {
  const auto bytes = term.serialized_term();
  // 17 is the type byte and 16 octets; the copy below relies on this length to fill the address
  // exactly.
  if (bytes.size() != 17 || bytes[0] != to_code(Type::IpAddr)) {
    return quorvex::make_error(TessaryError::invalid_argument("Expected ip address"));
  }
  Ipv6Addr addr;
  std::copy(bytes.begin() + 1, bytes.end(), addr.octets.begin());
  return addr;
}

// Maps both bounds with `f`, the lower bound first.
template <class U, class F>
TessaryResult<BoundsRange<U>> map_bounds(const BoundsRange<Term>& bounds, F&& f) {
  // When both bounds are bad, the error returned is the lower bound's, and the upper one is not
  // read.
  ASSIGN_OR_RETURN(Bound<U> lower, map_bound_res(bounds.lower_bound, f));
  ASSIGN_OR_RETURN(Bound<U> upper, map_bound_res(bounds.upper_bound, f));
  return BoundsRange<U>(std::move(lower), std::move(upper));
}

// Ranges over term ordinals: keys turned into ordinal bounds through the
// column's dictionary, then the column opened as u64.
TessaryResult<std::unique_ptr<Scorer>> search_on_dictionary(const fastfield::FastFieldReaders& fast_fields,
                                                            std::string_view column_name,
                                                            const DictionaryPtr& dictionary,
                                                            const BoundsRange<Bytes>& keys,
                                                            std::optional<std::span<const ColumnType>> allowed,
                                                            Score boost) {
  // Ordinals number the dictionary's sorted keys, so a range of keys is also a range of ordinals,
  // and the column can be searched as plain integers without comparing strings for each document.
  auto ord_bounds = sstable::term_bounds_to_ord(*dictionary, keys.lower_bound, keys.upper_bound);
  if (!ord_bounds) return quorvex::make_error(TessaryError(std::move(ord_bounds).error()));
  ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(allowed, column_name));
  if (!column) return empty_scorer();
  return search_on_u64_ff(column->first, boost, *ord_bounds);
}

// `allowed` limits the column types that may be opened as u64: a JSON path passes only `Str`,
// because the same path may also have columns of other types, while a string field passes none.
TessaryResult<std::unique_ptr<Scorer>> search_on_str_column(const fastfield::FastFieldReaders& fast_fields,
                                                            std::string_view column_name,
                                                            const BoundsRange<Bytes>& keys,
                                                            std::optional<std::span<const ColumnType>> allowed,
                                                            Score boost) {
  ASSIGN_OR_RETURN(std::optional<columnar::StrColumn> str_column, fast_fields.str(column_name));
  if (!str_column) return empty_scorer();
  // The dictionary is passed by reference and belongs to `str_column`, which stays alive until the
  // call returns.
  return search_on_dictionary(fast_fields, column_name, str_column->bytes_column.dictionary, keys, allowed, boost);
}

TessaryResult<std::unique_ptr<Scorer>> search_on_bytes_column(const fastfield::FastFieldReaders& fast_fields,
                                                              std::string_view column_name,
                                                              const BoundsRange<Bytes>& keys, Score boost) {
  ASSIGN_OR_RETURN(auto handle, fast_fields.dynamic_column_handle(column_name, ColumnType::Bytes));
  if (!handle) return empty_scorer();
  auto opened = handle->open();
  if (!opened) return quorvex::make_error(TessaryError(std::move(opened).error()));
  // The column is opened here only for its dictionary; `search_on_dictionary` opens it a second
  // time, by name, for the ordinals.
  const auto* bytes_column = opened->get_if<columnar::BytesColumn>();
  if (bytes_column == nullptr) return empty_scorer();
  return search_on_dictionary(fast_fields, column_name, bytes_column->dictionary, keys, std::nullopt, boost);
}

TessaryResult<std::unique_ptr<Scorer>> search_on_ip_column(const fastfield::FastFieldReaders& fast_fields,
                                                           std::string_view column_name,
                                                           const BoundsRange<Term>& bounds, Score boost) {
  // The terms are read before the column is looked up, so a term that is not an address is an
  // error even in a segment without the column.
  ASSIGN_OR_RETURN(BoundsRange<Ipv6Addr> ip_bounds, map_bounds<Ipv6Addr>(bounds, ip_term_to_addr));
  ASSIGN_OR_RETURN(std::optional<columnar::Column<Ipv6Addr>> column, fast_fields.column_opt(column_name));
  if (!column) return empty_scorer();
  // The range must be computed before the column is moved into the doc set below, because it needs
  // the column's smallest and largest values.
  const auto range = bound_range_inclusive_ip(ip_bounds, column->min_value(), column->max_value());
  if (!range) return empty_scorer();
  return std::make_unique<ConstScorer<RangeDocSet<Ipv6Addr>>>(RangeDocSet<Ipv6Addr>(*range, std::move(*column)),
                                                              boost);
}

// The result keeps the value's type code as its first byte, which `search_on_json_field` uses to
// choose a route. Values without a type are refused here, as that method dereferences
// `type_from_code` with no check of its own.
TessaryResult<Bytes> json_value_bytes(const Term& term) {
  if (term.serialized_term()[0] == to_code(Type::Json)) {
    if (const auto value = term.value().as_json_value_bytes(); value && value->typ()) {
      const auto slice = value->as_slice();
      return Bytes(slice.begin(), slice.end());
    }
  }
  return quorvex::make_error(TessaryError::invalid_argument(
      fmt::format("Expected json term with a path and a typed value, but got {}", term.debug_string())));
}

// Numbers of the three types are one category: each bound is converted from
// its own type to the column's.
std::uint8_t value_category(std::uint8_t type_code) {
  return type_code == to_code(Type::I64) || type_code == to_code(Type::F64) ? to_code(Type::U64) : type_code;
}

TessaryResult<std::unique_ptr<Scorer>> search_on_json_field(const fastfield::FastFieldReaders& fast_fields,
                                                            std::string_view column_name, const Term& reference,
                                                            const BoundsRange<Term>& bounds, Score boost) {
  ASSIGN_OR_RETURN(BoundsRange<Bytes> values, map_bounds<Bytes>(bounds, json_value_bytes));
  // Strings, dates and numbers have no order among each other; numbers of
  // different types do.
  const Bytes* lower = values.lower_bound.value();
  const Bytes* upper = values.upper_bound.value();
  // One of the two pointers is set, because `scorer` has already answered a range without bounds;
  // a new caller must keep to that.
  const std::uint8_t value_type_code = (lower != nullptr ? *lower : *upper)[0];
  // An i64 lower bound with an f64 upper bound passes, since both fall in the number category; a
  // string with a date is refused. A range with one bound has nothing to compare.
  if (lower != nullptr && upper != nullptr && value_category((*lower)[0]) != value_category((*upper)[0])) {
    return quorvex::make_error(TessaryError::invalid_argument(
        fmt::format("Json range bounds hold values of two types: {} and {}", bounds.lower_bound.value()->debug_string(),
                    bounds.upper_bound.value()->debug_string())));
  }
  const Type value_type = *type_from_code(value_type_code);
  switch (value_type) {
    case Type::Str: {
      // The type byte is cut off so that only the string's own bytes are looked up in the
      // dictionary.
      const BoundsRange<Bytes> keys = values.map_bound([](const Bytes& v) { return Bytes(v.begin() + 1, v.end()); });
      static constexpr std::array<ColumnType, 1> STR = {ColumnType::Str};
      return search_on_str_column(fast_fields, column_name, keys, STR, boost);
    }
    case Type::Date: {
      static constexpr std::array<Type, 1> DATE = {Type::Date};
      const auto read_date = [&](const Bytes& v) -> TessaryResult<std::uint64_t> {
        if (const auto value = fixed_u64_value(v, DATE)) return *value;
        return quorvex::make_error(TessaryError::invalid_argument(
            fmt::format("Expected term with u64, i64, f64 or date, but got {}", reference.debug_string())));
      };
      ASSIGN_OR_RETURN(Bound<std::uint64_t> lower_value, map_bound_res(values.lower_bound, read_date));
      ASSIGN_OR_RETURN(Bound<std::uint64_t> upper_value, map_bound_res(values.upper_bound, read_date));
      // Only date columns are asked for: a number column under the same path has u64 images too,
      // and comparing dates with them would give meaningless matches.
      static constexpr std::array<ColumnType, 1> DATE_COLUMN = {ColumnType::DateTime};
      ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(DATE_COLUMN, column_name));
      if (!column) return empty_scorer();
      return search_on_u64_ff(column->first, boost,
                              BoundsRange<std::uint64_t>(std::move(lower_value), std::move(upper_value)));
    }
    case Type::U64:
    case Type::I64:
    case Type::F64:
      // `value_type` is the type of one bound only and serves for error text; the other bound may
      // hold another number type, so each is read again from its own type byte.
      return search_on_json_numerical_field(fast_fields, column_name, value_type, values, boost);
    default:
      break;
  }
  // Reached by typed values with no route above, such as a Bool.
  return quorvex::make_error(TessaryError::invalid_argument(
      fmt::format("unsupported value bytes type in json term value_bytes {}", type_debug_name(reference.typ()))));
}

columnar::NumericalType numerical_type_of(Type type) {
  switch (type) {
    case Type::I64:
      return columnar::NumericalType::I64;
    case Type::U64:
      return columnar::NumericalType::U64;
    default:
      break;
  }
  // Stands for f64: the caller has already limited the type code to u64, i64 and f64.
  return columnar::NumericalType::F64;
}

// The same mapping for the column that was opened, which the caller requests as f64, i64 or u64
// only.
columnar::NumericalType numerical_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
      return columnar::NumericalType::I64;
    case ColumnType::U64:
      return columnar::NumericalType::U64;
    default:
      break;
  }
  return columnar::NumericalType::F64;
}

}  // namespace

// `bounds` must already be in the column's own u64 space, be it images of numbers or term
// ordinals; nothing is converted here. `boost` becomes the score of every match.
std::unique_ptr<Scorer> search_on_u64_ff(const columnar::Column<std::uint64_t>& column, Score boost,
                                         const BoundsRange<std::uint64_t>& bounds) {
  const std::uint64_t min_value = column.min_value();
  const std::uint64_t max_value = column.max_value();
  const auto range = bound_to_value_range(bounds, min_value, max_value);
  // Covers both ways to be empty: a bound that leaves nothing, and a range lying outside the
  // column, such as at most 5 on values from 10 to 20.
  if (!range || range->start > range->end) return empty_scorer();
  // With values from 10 to 20 and bounds 5 to 30, the start is raised to 10 and the end stays 30,
  // so the whole column is covered. Full cardinality is needed as well: otherwise a document
  // without a value would be matched.
  if (min_value >= range->start && max_value <= range->end &&
      column.get_cardinality() == columnar::Cardinality::Full) {
    // Every document has one value, and every value is in range.
    AllScorer all(column.num_docs());
    // The wrapper is only needed to report a score other than 1.
    if (boost == 1.0f) return std::make_unique<AllScorer>(all);
    return std::make_unique<ConstScorer<AllScorer>>(all, boost);
  }
  return std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(RangeDocSet<std::uint64_t>(*range, column),
                                                                   boost);
}

TessaryResult<std::unique_ptr<Scorer>> search_on_json_numerical_field(
    const fastfield::FastFieldReaders& fast_fields, std::string_view column_name, Type value_type,
    const BoundsRange<std::vector<std::uint8_t>>& bounds, Score boost) {
  static constexpr std::array<ColumnType, 3> NUMERIC_COLUMNS = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
  ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(NUMERIC_COLUMNS, column_name));
  // Returns before the bounds are read, so in a segment without a number column their bytes are
  // not checked.
  if (!column) return empty_scorer();
  const auto read = [&](const Bytes& v) -> TessaryResult<std::pair<columnar::NumericalType, std::uint64_t>> {
    static constexpr std::array<Type, 3> NUMBERS = {Type::U64, Type::I64, Type::F64};
    if (const auto value = fixed_u64_value(v, NUMBERS)) {
      // The cast holds because `fixed_u64_value` has just matched this byte against the three
      // number types.
      return std::pair(numerical_type_of(static_cast<Type>(v[0])), *value);
    }
    return quorvex::make_error(TessaryError::invalid_argument(fmt::format(
        "Expected a json {} value of 9 bytes, but got {}", type_debug_name(value_type), quorvex::debug_list(v))));
  };
  ASSIGN_OR_RETURN(auto lower, map_bound_res(bounds.lower_bound, read));
  ASSIGN_OR_RETURN(auto upper, map_bound_res(bounds.upper_bound, read));
  // Segments may store the same JSON path with different number types, so the target type is taken
  // from the opened column and not from the query.
  const columnar::NumericalType column_type = numerical_type_of(column->second);
  // Each bound is read in its own type.
  const auto convert = [&](const auto& bound, bool is_lower) {
    if (bound.is_unbounded()) return Bound<std::uint64_t>::unbounded();
    const auto& [source, value] = *bound.value();
    const Bound<std::uint64_t> alone = Bound<std::uint64_t>::with_kind(bound.kind(), value);
    // The conversion works on a pair with one source type, so each bound travels alone with the
    // other side left open, and only its own side is taken back. On a u64 column, a lower bound of
    // i64 -5 becomes unbounded and an upper bound of f64 7.5 becomes at most 7.
    const BoundsRange<std::uint64_t> converted = convert_numerical_bounds(
        source, column_type,
        is_lower ? BoundsRange<std::uint64_t>(alone, {}) : BoundsRange<std::uint64_t>({}, alone));
    return is_lower ? converted.lower_bound : converted.upper_bound;
  };
  const BoundsRange<std::uint64_t> converted(convert(lower, true), convert(upper, false));
  return search_on_u64_ff(column->first, boost, converted);
}

TessaryResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  // Must come first: without a bound there is no term to take the field from, and the dereference
  // below would be of a null pointer. Every document id below `max_doc` is matched, with or
  // without a value.
  if (bounds_.lower_bound.is_unbounded() && bounds_.upper_bound.is_unbounded()) {
    return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
  }
  // Field, type and column name come from this one term, so both bounds are expected to name the
  // same field and, for JSON, the same path.
  const Term& reference = bounds_.lower_bound.value() != nullptr ? *bounds_.lower_bound.value()
                                                                 : *bounds_.upper_bound.value();
  const FieldType& field_type = reader.schema().get_field_entry(reference.field()).field_type();
  // A mismatch counts as a broken precondition of the caller and goes to `fail_invariant`, unlike
  // malformed values, which are returned as errors.
  if (field_type.value_type() != reference.typ()) {
    quorvex::fail_invariant(fmt::format("Field is of type {}, but got term of type {}", field_type.debug_string(),
                                        type_debug_name(reference.typ())));
  }
  const std::string column_name = reference.get_full_path(reader.schema());
  const fastfield::FastFieldReaders& fast_fields = reader.fast_fields();
  const auto value_bytes = [](const Term& term) {
    const auto bytes = term.serialized_value_bytes();
    return Bytes(bytes.begin(), bytes.end());
  };
  switch (field_type.value_type()) {
    case Type::Str:
      // The keys here are value bytes without a type code, unlike the JSON route, which has to
      // strip it.
      return search_on_str_column(fast_fields, column_name, bounds_.map_bound(value_bytes), std::nullopt, boost);
    case Type::Bytes:
      return search_on_bytes_column(fast_fields, column_name, bounds_.map_bound(value_bytes), boost);
    case Type::U64:
    case Type::I64:
    case Type::F64:
    case Type::Bool:
    case Type::Date: {
      ASSIGN_OR_RETURN(BoundsRange<std::uint64_t> u64_bounds, map_bounds<std::uint64_t>(bounds_, numeric_term_to_u64));
      static constexpr std::array<ColumnType, 4> COLUMNS = {ColumnType::U64, ColumnType::I64, ColumnType::F64,
                                                            ColumnType::DateTime};
      ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(COLUMNS, column_name));
      if (!column) return empty_scorer();
      return search_on_u64_ff(column->first, boost, u64_bounds);
    }
    case Type::IpAddr:
      return search_on_ip_column(fast_fields, column_name, bounds_, boost);
    case Type::Json:
      return search_on_json_field(fast_fields, column_name, reference, bounds_, boost);
    case Type::Facet:
      break;
  }
  // Facets leave the switch and end here, so a facet range must be routed elsewhere before this
  // weight is built.
  quorvex::fail_invariant("Facet ranges are answered from the inverted index");
}

TessaryResult<scoring::Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  // `seek` only goes forward, so the current document is tested first: if the first match is 7,
  // document 3 is refused without a seek. An empty scorer is refused the same way.
  if (scorer->doc() > doc || scorer->seek(doc) != doc) return quorvex::make_error(scoring::does_not_match(doc));
  // The scorer was built with a boost of 1, so the explained score does not include the query's
  // boost.
  return scoring::Explanation("Const", scorer->score());
}

}  // namespace tessary::query
