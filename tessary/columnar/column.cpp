/*
 * Opens a typed column from its bytes in three steps: the trailing length splits index from
 * values, each part is opened by its own loader, and the two are then checked against each other.
 * The check comes last because it needs the value count and the decoded index. A failure at any
 * step returns an error and no column.
 */
#include "tessary/columnar/column.h"

#include "tessary/columnar/u64_based.h"

namespace tessary::columnar {

IoResult<void> check_index_matches_values(const ColumnIndex& index, std::uint32_t num_vals) {
  const auto mismatch = [] { return quorvex::make_error(invalid_data("column index does not match its values")); };
  if (const OptionalIndex* optional = index.optional()) {
    if (optional->num_non_null_docs() != num_vals) return mismatch();
    return {};
  }
  const MultiValueIndex* multivalued = index.multivalued();
  if (multivalued == nullptr) return {};  // Full: any count is the row count
  // Start offsets from 0 to the value count, rising strictly in V2 (each
  // listed row has a value) and never falling in V1.
  const bool strict = multivalued->v2() != nullptr;
  const ColumnValues<std::uint32_t>& starts =
      strict ? *multivalued->v2()->start_index_column : *multivalued->v1()->start_index_column;
  // V2 keeps one start per listed row plus a closing end; the sum is widened so that adding 1
  // cannot wrap.
  if (strict && starts.num_vals() != std::uint64_t{multivalued->v2()->optional_index.num_non_null_docs()} + 1) {
    return mismatch();
  }
  if (starts.num_vals() == 0 || starts.get_val(0) != 0 || starts.get_val(starts.num_vals() - 1) != num_vals) {
    return mismatch();
  }
  // Start offsets are decoded 4096 at a time rather than by one `get_val` call each.
  std::vector<std::uint32_t> batch(4096);
  std::uint32_t previous = 0;
  for (std::uint32_t start = 1; start < starts.num_vals(); start += static_cast<std::uint32_t>(batch.size())) {
    const std::size_t n = std::min<std::size_t>(batch.size(), starts.num_vals() - start);
    starts.get_range(start, std::span<std::uint32_t>(batch.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      // Starts 0, 2, 2, 5 pass in V1, where the second row is simply empty, but fail in V2. Offset
      // 0 was checked above, so the loop begins at 1 with `previous` at 0.
      if (batch[i] < previous || (strict && batch[i] == previous)) return mismatch();
      previous = batch[i];
    }
  }
  return {};
}

IoResult<std::pair<ColumnIndex, OwnedBytes>> open_column_index_and_rest(OwnedBytes bytes, Version version) {
  if (bytes.len() < 4) return quorvex::make_error(invalid_data("column shorter than its trailing length"));
  const std::size_t end = bytes.len() - 4;
  const std::uint32_t index_len = static_cast<std::uint32_t>(bytes[end]) | static_cast<std::uint32_t>(bytes[end + 1]) << 8 |
                                  static_cast<std::uint32_t>(bytes[end + 2]) << 16 |
                                  static_cast<std::uint32_t>(bytes[end + 3]) << 24;
  // Keeps both slices below within the bytes before the trailing length.
  if (index_len > end) return quorvex::make_error(invalid_data("column index length beyond the column"));
  ASSIGN_OR_RETURN(ColumnIndex index, open_column_index(bytes.slice(0, index_len), version));
  return std::pair<ColumnIndex, OwnedBytes>(std::move(index), bytes.slice(index_len, end));
}

template <class T>
IoResult<Column<T>> open_column_u64(OwnedBytes bytes, Version version) {
  ASSIGN_OR_RETURN(auto parts, open_column_index_and_rest(std::move(bytes), version));
  ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValues<T>> values, load_u64_based_column_values<T>(std::move(parts.second)));
  // Queries use the index's row numbers to read values without checking them again, so a mismatch
  // must be caught here.
  TRY(check_index_matches_values(parts.first, values->num_vals()));
  return Column<T>(std::move(parts.first), std::move(values));
}

// The template body is visible only in this source file, so a further column type needs its own
// line here to link.
template IoResult<Column<std::uint64_t>> open_column_u64<std::uint64_t>(OwnedBytes, Version);
template IoResult<Column<std::int64_t>> open_column_u64<std::int64_t>(OwnedBytes, Version);
template IoResult<Column<double>> open_column_u64<double>(OwnedBytes, Version);
template IoResult<Column<bool>> open_column_u64<bool>(OwnedBytes, Version);
template IoResult<Column<DateTime>> open_column_u64<DateTime>(OwnedBytes, Version);

}  // namespace tessary::columnar
