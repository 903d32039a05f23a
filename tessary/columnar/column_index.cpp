// Byte layout: docs/format/tessary_column_index.md.
#include "tessary/columnar/column_index.h"

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/u64_based.h"

namespace tessary::columnar {

std::optional<Cardinality> cardinality_try_from_code(std::uint8_t code) noexcept {
  // Codes 0, 1 and 2 are the three enumerators, so the cast below yields a named value. A new
  // enumerator needs this bound raised with it, or its payloads are refused on open.
  if (code > 2) return std::nullopt;
  return static_cast<Cardinality>(code);
}

namespace {

// Merges several lambdas into one callable for `std::visit`. The using-declaration puts their call
// operators into a single overload set, and the variant's alternative picks among them. A variant
// alternative that no lambda accepts fails to compile, so a new index kind shows up at each visit
// in this file.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Row of each value row, for ascending value rows from `cur`: each owning
// position once, ascending. Positions past the start column end at its last.
void collapse_to_positions(const ColumnValues<std::uint32_t>& start, std::uint32_t cur,
                           std::vector<std::uint32_t>& ranks) {
  const std::uint32_t num_starts = start.num_vals();
  // The list is rewritten in place. `write` cannot pass `i`, since one read adds at most one
  // entry, so unread value rows are not overwritten.
  std::size_t write = 0;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // With starts 0, 2, 2, 5, `cur` 0 and value rows 0, 1, 3, the first two stay at position 0 and
    // give one entry. Value row 3 moves `cur` past starts 2 and 2 to position 2, so the list
    // becomes 0, 2 and the empty position 1 is stepped over. `cur` only moves forward, which is
    // why the value rows must ascend.
    const std::uint32_t rank = ranks[i];
    while (cur + 1 < num_starts && rank >= start.get_val(cur + 1)) ++cur;
    // Equal owners are adjacent because `cur` does not go back, so comparing with the last written
    // entry is enough to drop duplicates.
    if (write == 0 || ranks[write - 1] != cur) ranks[write++] = cur;
  }
  ranks.resize(write);
}

}  // namespace

bool MultiValueIndex::has_value(std::uint32_t row) const {
  return std::visit(Overloaded{
                        [&](const MultiValueIndexV1& v1) {
                          const auto& start = *v1.start_index_column;
                          // The sum is taken in 64 bits so that the largest row number does not
                          // wrap to 0 and pass the bound. The last start is the total and not a
                          // row, so a column with 4 starts answers for rows 0 to 2, and later rows
                          // count as having no value.
                          return row + std::uint64_t{1} < start.num_vals() &&
                                 start.get_val(row) < start.get_val(row + 1);
                        },
                        [&](const MultiValueIndexV2& v2) {
                          // The start column has entries just for the rows in the optional index,
                          // so the row is first turned into its rank `k` there. Reading `k + 1`
                          // stays within the column because the total follows the last row's
                          // start; `open_multivalued_index` checks that length.
                          const std::optional<std::uint32_t> k = v2.optional_index.rank_if_exists(row);
                          return k && v2.start_index_column->get_val(*k) < v2.start_index_column->get_val(*k + 1);
                        },
                    },
                    index_);
}

U32Range MultiValueIndex::value_row_ids(std::uint32_t row) const {
  return std::visit(Overloaded{
                        [&](const MultiValueIndexV1& v1) {
                          const auto& start = *v1.start_index_column;
                          // A row beyond the start column gets the empty range 0 to 0, the same
                          // answer as the new layout gives for a row missing from its optional
                          // index.
                          if (row + std::uint64_t{1} >= start.num_vals()) return U32Range{};
                          return U32Range{start.get_val(row), start.get_val(row + 1)};
                        },
                        [&](const MultiValueIndexV2& v2) {
                          const std::optional<std::uint32_t> k = v2.optional_index.rank_if_exists(row);
                          if (!k) return U32Range{};
                          return U32Range{v2.start_index_column->get_val(*k), v2.start_index_column->get_val(*k + 1)};
                        },
                    },
                    index_);
}

U32Range MultiValueIndex::docid_range_to_rowids(U32Range rows) const {
  return std::visit(Overloaded{
                        [&](const MultiValueIndexV1& v1) {
                          // Unlike `value_row_ids`, this reads the starts without a bound check,
                          // so `rows.end` may be at most the number of rows, where the total is
                          // stored.
                          return U32Range{v1.start_index_column->get_val(rows.start),
                                          v1.start_index_column->get_val(rows.end)};
                        },
                        [&](const MultiValueIndexV2& v2) {
                          // The rank of a row is the number of rows with values before it, so both
                          // ends work even when those rows have no value. With values in rows 1
                          // and 4 and starts 0, 3, 5, rows 2 to 5 have ranks 1 and 2 and give
                          // value rows 3 to 5.
                          return U32Range{v2.start_index_column->get_val(v2.optional_index.rank(rows.start)),
                                          v2.start_index_column->get_val(v2.optional_index.rank(rows.end))};
                        },
                    },
                    index_);
}

void MultiValueIndex::select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const {
  // The first entry is read below, so an empty batch has to leave here.
  if (ranks.empty()) return;
  std::visit(Overloaded{
                 [&](const MultiValueIndexV1& v1) {
                   quorvex::check_invariant(
                       v1.start_index_column->get_val(docid_start) <= ranks[0],
                       "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
                   collapse_to_positions(*v1.start_index_column, docid_start, ranks);
                 },
                 [&](const MultiValueIndexV2& v2) {
                   // Positions in this layout's start column count rows with values, so the scan
                   // must begin at the rank of `docid_start` and not at the row number itself.
                   const std::uint32_t cur = v2.optional_index.rank(docid_start);
                   quorvex::check_invariant(cur <= ranks[0], "assertion failed: cur_pos_in_idx <= ranks[0]");
                   collapse_to_positions(*v2.start_index_column, cur, ranks);
                   // The collapse leaves positions among the rows with values. This last step
                   // turns them into row numbers; the old layout has no such step because there
                   // position and row are the same.
                   v2.optional_index.select_batch(ranks);
                 },
             },
             index_);
}

Cardinality ColumnIndex::get_cardinality() const noexcept {
  // An absent column with no rows reports Full so that it does not raise the result when a merge
  // takes the highest cardinality. With rows it must report Optional, since those rows have no
  // value.
  return std::visit(Overloaded{
                        [](const Empty& e) { return e.num_docs == 0 ? Cardinality::Full : Cardinality::Optional; },
                        [](const Full&) { return Cardinality::Full; },
                        [](const OptionalIndex&) { return Cardinality::Optional; },
                        [](const MultiValueIndex&) { return Cardinality::Multivalued; },
                    },
                    index_);
}

bool ColumnIndex::has_value(std::uint32_t row) const {
  return std::visit(Overloaded{
                        [](const Empty&) { return false; },
                        [](const Full&) { return true; },
                        [&](const OptionalIndex& o) { return o.contains(row); },
                        [&](const MultiValueIndex& m) { return m.has_value(row); },
                    },
                    index_);
}

U32Range ColumnIndex::value_row_ids(std::uint32_t row) const {
  return std::visit(Overloaded{
                        [](const Empty&) { return U32Range{}; },
                        [&](const Full&) { return U32Range{row, row + 1}; },
                        [&](const OptionalIndex& o) {
                          const std::optional<std::uint32_t> k = o.rank_if_exists(row);
                          return k ? U32Range{*k, *k + 1} : U32Range{};
                        },
                        [&](const MultiValueIndex& m) { return m.value_row_ids(row); },
                    },
                    index_);
}

U32Range ColumnIndex::docid_range_to_rowids(U32Range rows) const {
  return std::visit(Overloaded{
                        [](const Empty&) { return U32Range{}; },
                        [&](const Full&) { return rows; },
                        [&](const OptionalIndex& o) { return U32Range{o.rank(rows.start), o.rank(rows.end)}; },
                        [&](const MultiValueIndex& m) { return m.docid_range_to_rowids(rows); },
                    },
                    index_);
}

void ColumnIndex::select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const {
  // For an optional column one value row belongs to one row, so selecting by rank is enough and no
  // duplicates arise from distinct value rows. `docid_start` matters just to the multivalued case,
  // where it tells the scan where to begin.
  std::visit(Overloaded{
                 [&](const Empty&) { ranks.clear(); },
                 [](const Full&) {},
                 [&](const OptionalIndex& o) { o.select_batch(ranks); },
                 [&](const MultiValueIndex& m) { m.select_batch_in_place(docid_start, ranks); },
             },
             index_);
}

IoResult<void> serialize_multivalued_index(const SerializableMultivalueIndex& index, Write& output) {
  // Counts the optional index alone: the start offsets and the length field go straight to
  // `output`. Sending those through `counting` as well would do no harm to the bytes, but the
  // length must be taken before them.
  CountingWriter<Write*> counting(&output);
  TRY(serialize_optional_index(*index.doc_ids_with_values.non_null_row_ids, index.doc_ids_with_values.num_rows,
                               counting));
  const auto optional_len = static_cast<std::uint32_t>(counting.written_bytes());
  TRY(serialize_u64_based_column_values<std::uint32_t>(*index.start_offsets, U32_CODECS, output));
  // The length comes last because it is known only after the optional index is written.
  // `open_multivalued_index` finds it from the end of the body.
  TRY(serialize(optional_len, output));
  return {};
}

IoResult<std::uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& output) {
  // The body is written through this same counter, so the returned length covers the cardinality
  // byte and the whole body, including what the multivalued writer sends to its own `output`.
  CountingWriter<Write*> counting(&output);
  const auto code = static_cast<std::uint8_t>(
      std::visit(Overloaded{
                     [](const ColumnIndex::Full&) { return Cardinality::Full; },
                     [](const SerializableOptionalIndex&) { return Cardinality::Optional; },
                     [](const SerializableMultivalueIndex&) { return Cardinality::Multivalued; },
                 },
                 index.index));
  TRY(counting.write_all(std::span<const std::uint8_t>(&code, 1)));
  TRY(std::visit(Overloaded{
                     [](const ColumnIndex::Full&) -> IoResult<void> { return {}; },
                     [&](const SerializableOptionalIndex& o) {
                       return serialize_optional_index(*o.non_null_row_ids, o.num_rows, counting);
                     },
                     [&](const SerializableMultivalueIndex& m) { return serialize_multivalued_index(m, counting); },
                 },
                 index.index));
  return static_cast<std::uint32_t>(counting.written_bytes());
}

IoResult<MultiValueIndex> open_multivalued_index(OwnedBytes bytes, Version version) {
  // The old layout is a bare start column that takes the whole body, with no optional index and no
  // length field.
  if (version == Version::V1) {
    ASSIGN_OR_RETURN(auto start, load_u64_based_column_values<std::uint32_t>(std::move(bytes)));
    return MultiValueIndex(MultiValueIndexV1{std::move(start)});
  }
  if (bytes.len() < 4) return quorvex::make_error(invalid_data("Multivalued index is shorter than its length field"));
  // In a body of 104 bytes with a stored length of 30, `footer` is 100, the optional index takes
  // bytes 0 to 30 and the start offsets bytes 30 to 100. The length is read least significant byte
  // first.
  const std::size_t footer = bytes.len() - 4;
  const std::uint32_t optional_len = static_cast<std::uint32_t>(bytes[footer]) |
                                     static_cast<std::uint32_t>(bytes[footer + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[footer + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[footer + 3]) << 24;
  // Must come before the slices, whose bounds are built from this stored number.
  if (optional_len > footer) {
    return quorvex::make_error(invalid_data(
        fmt::format("Multivalued index optional part of {} bytes exceeds the {} bytes before it", optional_len, footer)));
  }
  ASSIGN_OR_RETURN(OptionalIndex optional_index, open_optional_index(bytes.slice(0, optional_len)));
  ASSIGN_OR_RETURN(auto start, load_u64_based_column_values<std::uint32_t>(bytes.slice(optional_len, footer)));
  // The queries read the start after a row's own without a check, so there must be one more start
  // than rows with values. The sum is 64 bits wide so that it cannot wrap.
  if (std::uint64_t{start->num_vals()} != std::uint64_t{optional_index.num_non_null_docs()} + 1) {
    return quorvex::make_error(invalid_data(fmt::format("Multivalued index holds {} start offsets for {} rows",
                                                        start->num_vals(), optional_index.num_non_null_docs())));
  }
  return MultiValueIndex(MultiValueIndexV2{std::move(optional_index), std::move(start)});
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, Version version) {
  if (bytes.is_empty()) {
    return quorvex::make_error(IoError(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."));
  }
  const std::optional<Cardinality> cardinality = cardinality_try_from_code(bytes[0]);
  if (!cardinality) return quorvex::make_error(invalid_data("Invalid data"));
  // The body starts after the cardinality byte. `version` changes how a multivalued body is read
  // and has no effect on the other two kinds.
  OwnedBytes body = bytes.slice(1, bytes.len());
  switch (*cardinality) {
    case Cardinality::Full:
      return ColumnIndex(ColumnIndex::Full{});
    case Cardinality::Optional: {
      ASSIGN_OR_RETURN(OptionalIndex optional, open_optional_index(std::move(body)));
      return ColumnIndex(std::move(optional));
    }
    case Cardinality::Multivalued: {
      ASSIGN_OR_RETURN(MultiValueIndex multivalued, open_multivalued_index(std::move(body), version));
      return ColumnIndex(std::move(multivalued));
    }
  }
  return quorvex::make_error(invalid_data("Invalid data"));
}

}  // namespace tessary::columnar
