// The fast fields of one segment as its readers see them: the shared
// columnar file reader, the schema, and the way from a field name (or a
// field name followed by a dotted JSON path) to its columns.
//
// A name resolves through `Schema::find_field`: a field name gives the
// column of that name; a path below a JSON field gives the column the
// writer recorded for it (field name and path segments joined by 0x01, the
// segments split on dots that no backslash escapes, and split again on
// every dot when the field expands dots). A name that matches no field, or
// a path below a field that is not a JSON field, resolves to none.
//
// Immutable; copies share the reader; any thread.
//
// Errors: `open` gives those of `ColumnarReader::open`, unchanged. The
// lookups give `TessaryError`: InvalidArgument "Field {} is not configured
// as fast field" (the name as passed in, in quoted debug form) for a field
// that is not fast, and IoError for the columnar file's errors.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/dynamic_column.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/io_error.h"
#include "tessary/common/ip_addr.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/schema.h"

namespace tessary::fastfield {

class FastFieldReaders {
 public:
  [[nodiscard]] static IoResult<FastFieldReaders> open(const FileSlice& fast_field_file, Schema schema);

  [[nodiscard]] const std::shared_ptr<const columnar::ColumnarReader>& columnar() const noexcept { return columnar_; }
  [[nodiscard]] const Schema& schema() const noexcept { return schema_; }

  // The column name of `field_name` (see above); none when it names no
  // column a fast field could have.
  [[nodiscard]] TessaryResult<std::optional<std::string>> resolve_field(std::string_view field_name) const;
  // The first column of the resolved name that has `column_type`.
  [[nodiscard]] TessaryResult<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(
      std::string_view field_name, columnar::ColumnType column_type) const;
  // The Str column of `field_name`; none when it has none.
  [[nodiscard]] TessaryResult<std::optional<columnar::StrColumn>> str(std::string_view field_name) const;
  // The IP address column of `field_name`; none when it has none.
  [[nodiscard]] TessaryResult<std::optional<columnar::Column<Ipv6Addr>>> column_opt(std::string_view field_name) const;
  // The first column of `field_name` whose type is in `allowed` (any type
  // when none is given), as u64 values in value order, with its type.
  [[nodiscard]] TessaryResult<std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnType>>>
  u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> allowed,
                       std::string_view field_name) const;

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

}  // namespace tessary::fastfield
