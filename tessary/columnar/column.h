// A typed column of a columnar file: its index (which value rows belong to
// each row) and its values.
//
// `open_column_u64<T>` opens [column index][u64 values][u32 index length]
// and checks once that index and values agree (a Full column has one value
// per row, an Optional one a value per row with a value, a Multivalued one
// start offsets that rise from 0 to the value count), so queries stay
// unchecked and never leave the bytes.
//
// Ownership: a column shares its bytes and values; copies are cheap.
// Thread safety: immutable; any thread.
//
// Errors (I/O errors, InvalidData unless passed on): bytes shorter than the
// trailing length or a length beyond them; an index and values that
// disagree; the index's and the codecs' own errors, unchanged ("Failed to
// read codec type" for values without a codec byte or with a code above 2).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/columnar/monotonic_mapping_column.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

template <class T>
class Column {
 public:
  Column(ColumnIndex index, std::shared_ptr<const ColumnValues<T>> values)
      : index_(std::move(index)), values_(std::move(values)) {}

  [[nodiscard]] const ColumnIndex& index() const noexcept { return index_; }
  [[nodiscard]] const std::shared_ptr<const ColumnValues<T>>& values() const noexcept { return values_; }
  [[nodiscard]] Cardinality get_cardinality() const noexcept { return index_.get_cardinality(); }

  // The rows of the column.
  [[nodiscard]] std::uint32_t num_docs() const;
  [[nodiscard]] T min_value() const { return values_->min_value(); }
  [[nodiscard]] T max_value() const { return values_->max_value(); }
  // The first value of `row`, none when it has none.
  [[nodiscard]] std::optional<T> first(std::uint32_t row) const {
    const U32Range range = index_.value_row_ids(row);
    if (range.start >= range.end) return std::nullopt;
    return values_->get_val(range.start);
  }
  // Every value of `row`, in stored order.
  [[nodiscard]] std::vector<T> values_for_doc(std::uint32_t row) const {
    const U32Range range = index_.value_row_ids(row);
    std::vector<T> out;
    for (std::uint32_t r = range.start; r < range.end; ++r) out.push_back(values_->get_val(r));
    return out;
  }
  // The same column through its order-preserving u64 form.
  [[nodiscard]] Column<std::uint64_t> to_u64_monotonic() const;
  // Replaces `docs` with the rows of [rows.start, rows.end) that have a
  // value in `values`, ascending and each once.
  void get_docids_for_value_range(RangeInclusive<T> values, U32Range rows, std::vector<std::uint32_t>& docs) const {
    docs.clear();
    rows.end = std::min(rows.end, num_docs());
    if (rows.start >= rows.end) return;
    const U32Range value_rows = index_.docid_range_to_rowids(rows);
    values_->get_row_ids_for_value_range(values, RowRange{value_rows.start, value_rows.end}, docs);
    index_.select_batch_in_place(rows.start, docs);
  }

 private:
  ColumnIndex index_;
  std::shared_ptr<const ColumnValues<T>> values_;
};

template <class T>
std::uint32_t Column<T>::num_docs() const {
  if (index_.is_full()) return values_->num_vals();
  if (const OptionalIndex* optional = index_.optional()) return optional->num_docs();
  if (const MultiValueIndex* multivalued = index_.multivalued()) {
    if (const MultiValueIndexV2* v2 = multivalued->v2()) return v2->optional_index.num_docs();
    const std::uint32_t starts = multivalued->v1()->start_index_column->num_vals();
    return starts == 0 ? 0 : starts - 1;
  }
  return 0;
}

template <class T>
Column<std::uint64_t> Column<T>::to_u64_monotonic() const {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return *this;
  } else {
    using Mapped = MonotonicMappingColumn<std::shared_ptr<const ColumnValues<T>>, StrictlyMonotonicMappingToInternal<T>>;
    return Column<std::uint64_t>(index_, std::make_shared<const Mapped>(values_, StrictlyMonotonicMappingToInternal<T>{}));
  }
}

// Checks that `index` and a value count of `num_vals` describe one column.
[[nodiscard]] IoResult<void> check_index_matches_values(const ColumnIndex& index, std::uint32_t num_vals);

// [column index][u64 values][u32 index length], T one of u64, i64, f64,
// bool, DateTime.
template <class T>
[[nodiscard]] IoResult<Column<T>> open_column_u64(OwnedBytes bytes, Version version);

// The index part of a column and the bytes after it (before the trailing
// length).
[[nodiscard]] IoResult<std::pair<ColumnIndex, OwnedBytes>> open_column_index_and_rest(OwnedBytes bytes,
                                                                                      Version version);

}  // namespace tessary::columnar
