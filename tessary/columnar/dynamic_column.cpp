// Layout: docs/format/tessary_columnar.md.
#include "tessary/columnar/dynamic_column.h"

#include "tessary/columnar/compact_space_codec.h"

namespace tessary::columnar {

// The table is indexed by the position of the held alternative, so its order must match the order
// of the variant's alternatives; changing one means changing the other.
ColumnType DynamicColumn::column_type() const noexcept {
  static constexpr ColumnType TYPES[] = {ColumnType::Bool,     ColumnType::I64,   ColumnType::U64, ColumnType::F64,
                                         ColumnType::IpAddr,   ColumnType::DateTime, ColumnType::Bytes,
                                         ColumnType::Str};
  return TYPES[column_.index()];
}

// Reads from the back, where the last 4 bytes give the dictionary length. In a 100-byte column
// with length 40, `end` is 96, the dictionary is bytes 0 to 39 and the ordinals column is bytes 40
// to 95.
IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes, Version version) {
  if (bytes.len() < 4) return quorvex::make_error(invalid_data("column shorter than its trailing length"));
  const std::size_t end = bytes.len() - 4;
  // Assembled byte by byte as little-endian, the order the merge writes it in, whatever the host's
  // byte order or the alignment.
  const std::uint32_t dictionary_len = static_cast<std::uint32_t>(bytes[end]) |
                                       static_cast<std::uint32_t>(bytes[end + 1]) << 8 |
                                       static_cast<std::uint32_t>(bytes[end + 2]) << 16 |
                                       static_cast<std::uint32_t>(bytes[end + 3]) << 24;
  // Keeps both slices below within the bytes. A length equal to `end` passes and leaves an empty
  // ordinals part for the column reader to judge.
  if (dictionary_len > end) return quorvex::make_error(invalid_data("dictionary length beyond the column"));
  ASSIGN_OR_RETURN(auto dictionary,
                   sstable::Dictionary<sstable::VoidSSTable>::from_bytes(bytes.slice(0, dictionary_len)));
  ASSIGN_OR_RETURN(Column<std::uint64_t> ordinals, open_column_u64<std::uint64_t>(bytes.slice(dictionary_len, end), version));
  // Every ordinal must name a term.
  if (ordinals.values()->num_vals() > 0 && ordinals.max_value() >= dictionary.num_terms()) {
    return quorvex::make_error(invalid_data("term ordinal beyond the dictionary"));
  }
  return BytesColumn{std::make_shared<const sstable::Dictionary<sstable::VoidSSTable>>(std::move(dictionary)),
                     std::move(ordinals)};
}

IoResult<Column<Ipv6Addr>> open_column_u128(OwnedBytes bytes, Version version) {
  ASSIGN_OR_RETURN(auto parts, open_column_index_and_rest(std::move(bytes), version));
  ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValues<Ipv6Addr>> values, open_u128_mapped(std::move(parts.second)));
  // The index turns rows into value rows, so it has to agree with the number of values before the
  // two are joined.
  TRY(check_index_matches_values(parts.first, values->num_vals()));
  return Column<Ipv6Addr>(std::move(parts.first), std::move(values));
}

// Opens the same bytes as `open_column_u128` but serves the compact codes instead of addresses.
// Codes rise with the addresses within one column, yet codes of different columns are not
// comparable, since each column has its own compact space.
IoResult<Column<std::uint64_t>> open_column_u128_as_compact_u64(OwnedBytes bytes, Version version) {
  ASSIGN_OR_RETURN(auto parts, open_column_index_and_rest(std::move(bytes), version));
  OwnedBytes values = std::move(parts.second);
  // Called for its effect on `values`, which it advances past the header, because the decompressor
  // expects the bytes after it. A damaged header or an unknown codec also ends the opening here.
  ASSIGN_OR_RETURN(const U128Header header, U128Header::deserialize(values));
  (void)header;
  ASSIGN_OR_RETURN(CompactSpaceDecompressor decompressor, CompactSpaceDecompressor::open(std::move(values)));
  auto accessor = std::make_shared<const CompactSpaceU64Accessor>(std::move(decompressor));
  TRY(check_index_matches_values(parts.first, accessor->num_vals()));
  return Column<std::uint64_t>(std::move(parts.first), std::move(accessor));
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  ASSIGN_OR_RETURN(OwnedBytes bytes, file_slice_.read_bytes());
  // Each case yields a different column type; this turns them all into the one return type.
  const auto wrap = [](auto column) -> IoResult<DynamicColumn> { return DynamicColumn(std::move(column)); };
  switch (column_type_) {
    case ColumnType::I64: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<std::int64_t>(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::U64: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<std::uint64_t>(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::F64: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<double>(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::Bool: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<bool>(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::DateTime: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<DateTime>(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::IpAddr: {
      ASSIGN_OR_RETURN(auto column, open_column_u128(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::Bytes: {
      ASSIGN_OR_RETURN(auto column, open_column_bytes(std::move(bytes), format_version_));
      return wrap(std::move(column));
    }
    case ColumnType::Str: {
      ASSIGN_OR_RETURN(auto column, open_column_bytes(std::move(bytes), format_version_));
      // Str and Bytes share one layout. The wrapper alone picks the variant alternative, and
      // thereby what `column_type` reports.
      return wrap(StrColumn{std::move(column)});
    }
  }
  // Reached only when the stored type matches no case above.
  return quorvex::make_error(invalid_data("Invalid data"));
}

IoResult<std::optional<Column<std::uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  ASSIGN_OR_RETURN(OwnedBytes bytes, file_slice_.read_bytes());
  switch (column_type_) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    // These types are all stored as u64, so they are read as such, without converting back to the
    // column's own type.
    case ColumnType::DateTime: {
      ASSIGN_OR_RETURN(auto column, open_column_u64<std::uint64_t>(std::move(bytes), format_version_));
      return std::optional<Column<std::uint64_t>>(std::move(column));
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      ASSIGN_OR_RETURN(BytesColumn column, open_column_bytes(std::move(bytes), format_version_));
      // Only the term ordinals are handed out; they have meaning only against this column's
      // dictionary, which the result does not carry.
      return std::optional<Column<std::uint64_t>>(std::move(column.term_ord_column));
    }
    case ColumnType::IpAddr: {
      ASSIGN_OR_RETURN(auto column, open_column_u128_as_compact_u64(std::move(bytes), format_version_));
      return std::optional<Column<std::uint64_t>>(std::move(column));
    }
  }
  // A type outside the cases gives an empty optional here, where `open` returns an error.
  return std::optional<Column<std::uint64_t>>();
}

}  // namespace tessary::columnar
