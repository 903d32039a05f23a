// A column of any type, as opened from a columnar file, and the unopened
// handle the reader gives out.
//
// Column bytes by type (layout: docs/format/tessary_columnar.md):
//   I64, U64, F64, Bool, DateTime  [column index][u64 values][u32 index length]
//   IpAddr                         [column index][u128 values][u32 index length]
//   Str, Bytes                     [dictionary][the u64 layout of the term
//                                  ordinals][u32 dictionary length]
//
// `DynamicColumnHandle::open` gives the typed column; `open_u64_lenient`
// gives every type as a `Column<u64>` in value order: the stored u64 forms,
// the term ordinals, or the IP columns' compact codes.
//
// Ownership: handles and columns share the file's bytes and outlive the
// reader. Thread safety: immutable; any thread.
//
// Errors (I/O errors): the slice's read errors; InvalidData for lengths that
// do not fit the column (see column.h); the column index, codec, compact
// space and dictionary errors, unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "tessary/columnar/column.h"
#include "tessary/columnar/column_type.h"
#include "tessary/common/datetime.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/ip_addr.h"
#include "tessary/sstable/dictionary.h"

namespace tessary::columnar {

struct BytesColumn {
  // The distinct terms in byte order; a term's ordinal is its position.
  std::shared_ptr<const sstable::Dictionary<sstable::VoidSSTable>> dictionary;
  Column<std::uint64_t> term_ord_column;
};

// A `BytesColumn` whose terms are UTF-8 text.
struct StrColumn {
  BytesColumn bytes_column;
};

class DynamicColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

  explicit DynamicColumn(Variant column) : column_(std::move(column)) {}

  [[nodiscard]] ColumnType column_type() const noexcept;
  [[nodiscard]] const Variant& get() const noexcept { return column_; }
  template <class C>
  [[nodiscard]] const C* get_if() const noexcept {
    return std::get_if<C>(&column_);
  }

 private:
  Variant column_;
};

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice file_slice, ColumnType column_type, Version format_version)
      : file_slice_(std::move(file_slice)), column_type_(column_type), format_version_(format_version) {}

  [[nodiscard]] ColumnType column_type() const noexcept { return column_type_; }
  [[nodiscard]] Version format_version() const noexcept { return format_version_; }
  [[nodiscard]] const FileSlice& file_slice() const noexcept { return file_slice_; }

  [[nodiscard]] IoResult<DynamicColumn> open() const;
  // Always present for the eight column types.
  [[nodiscard]] IoResult<std::optional<Column<std::uint64_t>>> open_u64_lenient() const;

 private:
  FileSlice file_slice_;
  ColumnType column_type_;
  Version format_version_;
};

[[nodiscard]] IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes, Version version);
[[nodiscard]] IoResult<Column<Ipv6Addr>> open_column_u128(OwnedBytes bytes, Version version);
[[nodiscard]] IoResult<Column<std::uint64_t>> open_column_u128_as_compact_u64(OwnedBytes bytes, Version version);

}  // namespace tessary::columnar
