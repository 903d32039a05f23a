/*
 * Merges the columns of several columnar readers into one output, with rows in the order the
 * caller gives. The row order is checked first, then unopened handles are grouped by name and type
 * category. Each group is opened, loses the columns with no surviving value, is brought to one
 * column type, and goes to the u64, address or dictionary merger. Every merger keeps one slot per
 * input, in reader order, because the merge order refers to inputs by position. The groups are
 * visited in key order, and each is finished in the serializer before the next begins.
 */
#include "tessary/columnar/merge_columnar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "src/common/invariant.h"
#include "tessary/columnar/column_index_merge.h"
#include "tessary/columnar/column_writers.h"
#include "tessary/columnar/columnar_serializer.h"
#include "tessary/columnar/dictionary_merge.h"
#include "tessary/columnar/merged_column_values.h"
#include "tessary/columnar/serialize_column.h"
#include "tessary/columnar/value_rows_walker.h"

namespace tessary::columnar {
namespace {

// Joins several lambdas into one std::visit visitor. Overload resolution prefers a lambda with an
// exact parameter type to a generic one, so the `const auto&` cases below act as the fallback.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

IoError invalid_input(std::string message) { return IoError(IoErrorKind::InvalidInput, std::move(message)); }

// What the emptiness test needs of any column: its index, its value count
// and its rows.
struct ColumnShape {
  // Borrowed from the column, so a shape must not outlive the column it was taken from.
  const ColumnIndex* index;
  std::uint32_t num_values;
  std::uint32_t num_docs;
};

// Text and bytes columns are measured by their term ordinals, which have one entry per value; the
// dictionary is not touched.
ColumnShape shape_of(const DynamicColumn& column) {
  const auto of = [](const auto& typed) {
    return ColumnShape{&typed.index(), typed.values()->num_vals(), typed.num_docs()};
  };
  return std::visit(Overloaded{
                        [&](const BytesColumn& c) { return of(c.term_ord_column); },
                        [&](const StrColumn& c) { return of(c.bytes_column.term_ord_column); },
                        [&](const auto& c) { return of(c); },
                    },
                    column.get());
}

// Gives null for a column of any other type. The pointer is borrowed from `column`.
const BytesColumn* bytes_column_of(const DynamicColumn& column) {
  if (const auto* bytes = column.get_if<BytesColumn>()) return bytes;
  if (const auto* str = column.get_if<StrColumn>()) return &str->bytes_column;
  return nullptr;
}

struct GroupedColumnsHandle {
  // One slot per reader, in reader order; a slot stays empty when that reader lacks the column.
  std::vector<std::optional<DynamicColumnHandle>> columns;
  // When set, it decides the merged type and keeps the column in the output even if no value
  // survives.
  std::optional<ColumnType> required_column_type;

  // Repeating the same requirement is harmless. A conflict can only arise among the numerical
  // types, since the category is part of the group key: I64 and F64 for one name fail, while I64
  // and Str fall into separate groups.
  IoResult<void> require_type(ColumnType type) {
    if (required_column_type && *required_column_type != type) {
      return quorvex::make_error(
          invalid_input("Required column conflicts with another required column of the same type category."));
    }
    required_column_type = type;
    return {};
  }
};

// Ordered by name bytes, then category code: the container's key order.
using GroupKey = std::pair<std::string, std::uint8_t>;
using Groups = std::map<GroupKey, GroupedColumnsHandle>;

// Required columns are entered first, so one that no reader holds still gets a group, with every
// slot empty. Only handles are gathered here; the columns are opened later, group by group.
IoResult<Groups> group_columns_for_merge(std::span<const std::shared_ptr<const ColumnarReader>> readers,
                                         std::span<const std::pair<std::string, ColumnType>> required_columns) {
  Groups groups;
  const auto group = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    auto [it, fresh] = groups.try_emplace(GroupKey{name, static_cast<std::uint8_t>(column_type_category(type))});
    // Only a new group is sized; later lookups must keep the handles already placed in it.
    if (fresh) it->second.columns.resize(readers.size());
    return it->second;
  };
  for (const auto& [name, type] : required_columns) TRY(group(name, type).require_type(type));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    ASSIGN_OR_RETURN(auto columns, readers[i]->iter_columns());
    for (auto& [name, handle] : columns) group(name, handle.column_type()).columns[i] = std::move(handle);
  }
  return groups;
}

// The order must describe the inputs: stacked, their running row totals;
// shuffled, addresses of alive rows only. The merged index is judged by the
// alive rows while its rows come from the addresses, so an address of a
// deleted row would make a column whose index and values disagree.
IoResult<void> check_merge_row_order(std::span<const std::uint32_t> rows_per_input, const MergeRowOrder& order) {
  const ShuffleMergeOrder* shuffled = order.shuffled();
  if (shuffled == nullptr) {
    const auto& totals = order.stack()->cumulated_row_ids();
    // Summed in 64 bits, so a row total past the 32-bit range shows up as a mismatch instead of
    // wrapping. Inputs of 3 and 5 rows must have the totals 3 and 8.
    std::uint64_t total = 0;
    bool matches = totals.size() == rows_per_input.size();
    for (std::size_t i = 0; matches && i < totals.size(); ++i) {
      total += rows_per_input[i];
      matches = totals[i] == total;
    }
    if (!matches) {
      return quorvex::make_error(invalid_input("Stacked merge order does not match the inputs' row counts"));
    }
    return {};
  }
  for (const RowAddr& addr : shuffled->iter_new_to_old_row_addrs()) {
    // This test comes first because the bitset lookup below relies on a valid input number and
    // row.
    if (addr.segment_ord >= rows_per_input.size() || addr.row_id >= rows_per_input[addr.segment_ord]) {
      return quorvex::make_error(invalid_input(
          fmt::format("Row address ({}, {}) names no row of the merged inputs", addr.segment_ord, addr.row_id)));
    }
    // An input without a bitset, or past the end of the bitset list, has all its rows alive.
    if (addr.segment_ord >= shuffled->alive_bitsets.size() || !shuffled->alive_bitsets[addr.segment_ord]) continue;
    const ReadOnlyBitSet& alive = *shuffled->alive_bitsets[addr.segment_ord];
    // A row beyond the bitset's range counts as deleted, and the bound is tested before the
    // lookup.
    if (addr.row_id >= alive.max_value() || !alive.contains(addr.row_id)) {
      return quorvex::make_error(
          invalid_input(fmt::format("Row address ({}, {}) names a deleted row", addr.segment_ord, addr.row_id)));
    }
  }
  return {};
}

// Picks the one type the group is written in. A required type wins outright, and a type shared by
// all remaining columns is kept. Mixed types can only be numerical, because a group holds a single
// category, and are settled by their value ranges. No result means that no column is left and the
// caller drops the group.
std::optional<ColumnType> column_type_after_merge(const std::vector<std::optional<DynamicColumn>>& columns,
                                                  std::optional<ColumnType> required_type) {
  if (required_type) return required_type;
  std::vector<const DynamicColumn*> present;
  bool single_type = true;
  for (const auto& column : columns) {
    if (!column) continue;
    if (!present.empty() && column->column_type() != present.front()->column_type()) single_type = false;
    present.push_back(&*column);
  }
  if (present.empty()) return std::nullopt;
  if (single_type) return present.front()->column_type();
  return to_column_type(merged_numerical_columns_type(present));
}

// Order-preserving u64 views of the typed columns.
IoResult<void> merge_u64_column(std::span<const std::uint32_t> rows_per_input,
                                const std::vector<std::optional<DynamicColumn>>& columns,
                                const MergeRowOrder& order, Write& sink) {
  std::vector<ColumnIndex> indexes;
  std::vector<std::shared_ptr<const ColumnValues<std::uint64_t>>> values;
  indexes.reserve(columns.size());
  values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]) {
      // A missing column still takes its place with its input's row count, so the rows of later
      // inputs keep their positions. Its values pointer stays null to keep the two vectors
      // parallel.
      indexes.emplace_back(ColumnIndex::Empty{rows_per_input[i]});
      values.emplace_back();
      continue;
    }
    // The u64 forms can be compared across inputs only because coerce_column has already given
    // every column the same type. Dictionary and address columns are routed elsewhere by
    // merge_column, so meeting one here is a broken invariant.
    const Column<std::uint64_t> column = std::visit(
        Overloaded{
            [](const BytesColumn&) -> Column<std::uint64_t> { throw quorvex::InvariantViolation("dictionary column"); },
            [](const StrColumn&) -> Column<std::uint64_t> { throw quorvex::InvariantViolation("dictionary column"); },
            [](const Column<Ipv6Addr>&) -> Column<std::uint64_t> {
              throw quorvex::InvariantViolation("address column");
            },
            [](const auto& typed) { return typed.to_u64_monotonic(); },
        },
        columns[i]->get());
    indexes.push_back(column.index());
    values.push_back(column.values());
  }
  const SerializableColumnIndex merged_index = merge_column_index(indexes, order);
  // Index and values are built from the same `indexes` and `order`, so the merged rows and their
  // values line up.
  const MergedColumnValues<std::uint64_t> merged_values(indexes, values, order);
  return serialize_column_mappable_to_u64(merged_index, merged_values, sink);
}

// Works like merge_u64_column but keeps the 128-bit values and uses the u128 serializer, as
// addresses do not fit the u64 path.
IoResult<void> merge_ip_addr_column(std::span<const std::uint32_t> rows_per_input,
                                    const std::vector<std::optional<DynamicColumn>>& columns,
                                    const MergeRowOrder& order, Write& sink) {
  std::vector<ColumnIndex> indexes;
  std::vector<std::shared_ptr<const ColumnValues<Ipv6Addr>>> values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto* column = columns[i] ? columns[i]->get_if<Column<Ipv6Addr>>() : nullptr;
    // Columns of another type were refused by coerce_column, so null here stands for an input
    // without the column.
    if (column == nullptr) {
      indexes.emplace_back(ColumnIndex::Empty{rows_per_input[i]});
      values.emplace_back();
      continue;
    }
    indexes.push_back(column->index());
    values.push_back(column->values());
  }
  const SerializableColumnIndex merged_index = merge_column_index(indexes, order);
  const MergedColumnValues<Ipv6Addr> merged_values(indexes, values, order);
  return serialize_column_mappable_to_u128(merged_index, merged_values, sink);
}

// An ordinal has meaning only within its own dictionary, so whole columns are passed on,
// dictionary included, instead of bare ordinals as in the u64 merger.
IoResult<void> merge_dictionary_column(std::span<const std::uint32_t> rows_per_input,
                                       const std::vector<std::optional<DynamicColumn>>& columns,
                                       const MergeRowOrder& order, Write& sink) {
  std::vector<ColumnIndex> indexes;
  // Sized up front, so an input without the column keeps an empty slot, whereas `indexes` needs an
  // explicit entry for it.
  std::vector<std::optional<BytesColumn>> bytes_columns(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const BytesColumn* column = columns[i] ? bytes_column_of(*columns[i]) : nullptr;
    if (column == nullptr) {
      indexes.emplace_back(ColumnIndex::Empty{rows_per_input[i]});
      continue;
    }
    indexes.push_back(column->term_ord_column.index());
    bytes_columns[i] = *column;
  }
  const SerializableColumnIndex merged_index = merge_column_index(indexes, order);
  return merge_bytes_or_str_column(merged_index, bytes_columns, order, sink);
}

// Expects columns already coerced to `column_type`. The five types with a u64 form share one path,
// and the two dictionary types leave the switch for the final return.
IoResult<void> merge_column(ColumnType column_type, std::span<const std::uint32_t> rows_per_input,
                            const std::vector<std::optional<DynamicColumn>>& columns, const MergeRowOrder& order,
                            Write& sink) {
  switch (column_type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime:
      return merge_u64_column(rows_per_input, columns, order, sink);
    case ColumnType::IpAddr:
      return merge_ip_addr_column(rows_per_input, columns, order, sink);
    case ColumnType::Bytes:
    case ColumnType::Str:
      break;
  }
  return merge_dictionary_column(rows_per_input, columns, order, sink);
}

// Presents a column as another numerical type by wrapping its values in a mapping. The index is
// reused because the number and placement of values do not change. The caller must first check
// that every value fits the target type.
template <class M>
Column<typename M::Internal> view(const Column<typename M::External>& column) {
  using Mapped = MonotonicMappingColumn<std::shared_ptr<const ColumnValues<typename M::External>>, M>;
  return Column<typename M::Internal>(column.index(), std::make_shared<const Mapped>(column.values(), M{}));
}

}  // namespace

// The numerical types share a category, so same-named columns of those types from different inputs
// meet in one group and become one column. Every other type has its own category and is merged
// apart even under the same name.
ColumnTypeCategory column_type_category(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnType::Str:
      return ColumnTypeCategory::Str;
    case ColumnType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime:
      break;
  }
  return ColumnTypeCategory::DateTime;
}

// Tells whether a column contributes no value to the output; `input` is its reader's position. In
// a stacked merge, or without a bitset for the input, every row survives and the value count alone
// decides. Otherwise the alive rows are searched for a value, because all the values may sit in
// deleted rows.
bool is_empty_after_merge(const MergeRowOrder& merge_row_order, const DynamicColumn& column, std::size_t input) {
  const ColumnShape shape = shape_of(column);
  if (shape.num_values == 0) return true;
  const ShuffleMergeOrder* shuffled = merge_row_order.shuffled();
  if (shuffled == nullptr) return false;
  if (input >= shuffled->alive_bitsets.size() || !shuffled->alive_bitsets[input]) return false;
  const ReadOnlyBitSet& alive = *shuffled->alive_bitsets[input];
  const ColumnIndex& index = *shape.index;
  if (index.is_empty()) return true;
  // The first alive row holding a value ends the search.
  ValueRowsWalker walker(index);
  for (const std::uint32_t row : alive) {
    // The bitset may reach past the column's rows; there is nothing to look up beyond them.
    if (row >= shape.num_docs) break;
    const U32Range range = walker.value_row_ids(row);
    // The range is half-open, so a row without values has start equal to end.
    if (range.start < range.end) return false;
  }
  return true;
}

// For integer columns the two extremes are enough, since every other value lies between them. They
// are the stored extremes of the whole column, deleted rows included, so a deleted large value can
// still influence the type. Empty columns should be left out beforehand, as merge_columnar does.
NumericalType merged_numerical_columns_type(std::span<const DynamicColumn* const> columns) {
  CompatibleNumericalTypes types;
  for (const DynamicColumn* column : columns) {
    const auto accept = [&types](NumericalValue min, NumericalValue max) {
      types.accept_value(min);
      types.accept_value(max);
    };
    if (const auto* c = column->get_if<Column<std::int64_t>>()) {
      accept(NumericalValue::i64(c->min_value()), NumericalValue::i64(c->max_value()));
    } else if (const auto* c = column->get_if<Column<std::uint64_t>>()) {
      accept(NumericalValue::u64(c->min_value()), NumericalValue::u64(c->max_value()));
    } else if (const auto* c = column->get_if<Column<double>>()) {
      accept(NumericalValue::f64(c->min_value()), NumericalValue::f64(c->max_value()));
    } else {
      // Grouping by category keeps other types from getting here.
      quorvex::check_invariant(false, "All columns re required to be numerical");
    }
  }
  return types.to_numerical_type();
}

// Converts a column to the merged type, or fails when its values would not fit. Outside the
// numerical types nothing is converted and the type must match exactly.
IoResult<DynamicColumn> coerce_column(ColumnType target, const DynamicColumn& column) {
  if (!numerical_type(target)) {
    if (column.column_type() == target) return column;
    return quorvex::make_error(invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                         to_string(column.column_type()), to_string(target))));
  }
  const auto* as_i64 = column.get_if<Column<std::int64_t>>();
  const auto* as_u64 = column.get_if<Column<std::uint64_t>>();
  switch (target) {
    case ColumnType::I64:
      if (as_i64 != nullptr) return column;
      // The stored maximum decides for the whole column: 2^63 - 1 is accepted, 2^63 is refused.
      if (as_u64 != nullptr && as_u64->max_value() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return DynamicColumn(view<MapU64ToI64>(*as_u64));
      }
      break;
    case ColumnType::U64:
      if (as_u64 != nullptr) return column;
      // A single negative value, even in a deleted row, rules out U64.
      if (as_i64 != nullptr && as_i64->min_value() >= 0) return DynamicColumn(view<MapI64ToU64>(*as_i64));
      break;
    // Only F64 is left, as other types returned above. Integer columns are accepted whatever their
    // range, though a double cannot represent every integer beyond 2^53 exactly.
    default:
      if (column.get_if<Column<double>>() != nullptr) return column;
      if (as_i64 != nullptr) return DynamicColumn(view<MapI64ToF64>(*as_i64));
      if (as_u64 != nullptr) return DynamicColumn(view<MapU64ToF64>(*as_u64));
      break;
  }
  // Reached by a double column with an integer target, or by integers outside the target's range.
  // Within a merge this can follow from a required type, and it ends the whole merge.
  return quorvex::make_error(invalid_input(""));
}

IoResult<void> merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                              std::span<const std::pair<std::string, ColumnType>> required_columns,
                              const MergeRowOrder& merge_row_order, Write& output) {
  std::vector<std::uint32_t> rows_per_input;
  rows_per_input.reserve(columnar_readers.size());
  for (const auto& reader : columnar_readers) rows_per_input.push_back(reader->num_docs());
  // Must pass before any column is opened or written, since the later steps use the order's row
  // addresses without checking them again.
  TRY(check_merge_row_order(rows_per_input, merge_row_order));
  ASSIGN_OR_RETURN(Groups groups, group_columns_for_merge(columnar_readers, required_columns));

  ColumnarSerializer serializer(output);
  for (const auto& [key, handles] : groups) {
    const std::string& name = key.first;
    // A 0x00 would end the name inside its directory key, as the writer
    // knows too.
    if (name.find('\0') != std::string::npos) continue;
    quorvex::check_invariant(handles.columns.size() == columnar_readers.size(),
                             "the merge has one column slot per input");
    std::vector<std::optional<DynamicColumn>> columns(handles.columns.size());
    for (std::size_t i = 0; i < handles.columns.size(); ++i) {
      if (!handles.columns[i]) continue;
      ASSIGN_OR_RETURN(DynamicColumn column, handles.columns[i]->open());
      // Emptied columns are dropped before the type is chosen, so a double column whose rows were
      // all deleted does not turn the integers of the other inputs into doubles.
      if (!is_empty_after_merge(merge_row_order, column, i)) columns[i] = std::move(column);
    }
    const std::optional<ColumnType> column_type = column_type_after_merge(columns, handles.required_column_type);
    // Nothing survived and nobody required the column, so it is left out. A required column goes
    // on and is written without values.
    if (!column_type) continue;
    for (auto& column : columns) {
      if (!column) continue;
      ASSIGN_OR_RETURN(DynamicColumn coerced, coerce_column(*column_type, *column));
      // From here on every occupied slot has the type passed to merge_column.
      column = std::move(coerced);
    }
    const auto name_bytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    // The serializer needs this order for each column: start with name and type, write the body to
    // the sink, then finalize before the next start.
    serializer.start_serialize_column(name_bytes, *column_type);
    TRY(merge_column(*column_type, rows_per_input, columns, merge_row_order, serializer.column_sink()));
    TRY(serializer.finalize_column());
  }
  // The row count comes from the merge order, not from the readers, because a shuffled order may
  // leave rows out.
  return std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace tessary::columnar
