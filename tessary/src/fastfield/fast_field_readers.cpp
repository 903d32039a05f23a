/*
 * Finds the columns behind a field name in one segment. Each lookup first turns the name into a
 * column name through the schema, then asks the shared columnar reader for the handles under that
 * name, and opens only a handle whose type fits. One name can have several columns of different
 * types, which is why lookups filter by type. An unknown name or a missing type gives an empty
 * optional, while a field that is not fast gives an error.
 */
#include "tessary/src/fastfield/fast_field_readers.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "tessary/common/json_path_writer.h"
#include "tessary/src/schema/json_path.h"

namespace tessary::fastfield {
namespace {

using columnar::ColumnType;
using columnar::DynamicColumnHandle;

// The column name of `json_path` below the JSON field `field_name`, as the
// writer builds it.
std::string encode_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots) {
  // The field name goes in before the dot setting, so the setting is applied for the path segments
  // only. Field `attrs` with path `a.b` gives `attrs`, `a` and `b` joined by 0x01. The result must
  // match the writer's path byte for byte, or the column is not found.
  JsonPathWriter path;
  path.push(field_name);
  path.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) path.push(segment);
  return std::move(path).into_string();
}

}  // namespace

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_field_file, Schema schema) {
  ASSIGN_OR_RETURN(columnar::ColumnarReader columnar, columnar::ColumnarReader::open(fast_field_file));
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(columnar)), std::move(schema));
}

TessaryResult<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view field_name) const {
  const std::optional<std::pair<Field, std::string_view>> found = schema_.find_field(field_name);
  if (!found) return std::optional<std::string>();
  const auto& [field, json_path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const JsonObjectOptions* json = entry.field_type().json_object_options();
  // Tested before the fast check, so a path below a non-JSON field gives none even when that field
  // is not fast, rather than an error.
  if (!json_path.empty() && json == nullptr) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return quorvex::make_error(TessaryError::invalid_argument(
        fmt::format("Field {} is not configured as fast field", quorvex::debug_str(field_name))));
  }
  // A JSON field named without a path gives its bare name, not the columns of the paths below it.
  if (json_path.empty() || json == nullptr) return std::optional<std::string>(entry.name());
  return std::optional<std::string>(encode_column_name(entry.name(), json_path, json->is_expand_dots_enabled()));
}

TessaryResult<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view field_name, ColumnType column_type) const {
  ASSIGN_OR_RETURN(const std::optional<std::string> column_name, resolve_field(field_name));
  if (!column_name) return std::optional<DynamicColumnHandle>();
  ASSIGN_OR_RETURN(std::vector<DynamicColumnHandle> handles, columnar_->read_columns(*column_name));
  for (DynamicColumnHandle& handle : handles) {
    // The handle is moved out of the local vector, which is dropped on return, so the caller owns
    // it.
    if (handle.column_type() == column_type) return std::optional<DynamicColumnHandle>(std::move(handle));
  }
  return std::optional<DynamicColumnHandle>();
}

TessaryResult<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view field_name) const {
  ASSIGN_OR_RETURN(const std::optional<DynamicColumnHandle> handle, dynamic_column_handle(field_name, ColumnType::Str));
  if (!handle) return std::optional<columnar::StrColumn>();
  ASSIGN_OR_RETURN(const columnar::DynamicColumn column, handle->open());
  // The opened column is a local variant-like value, so the typed column is copied out of it
  // before it goes away.
  const auto* str = column.get_if<columnar::StrColumn>();
  return str ? std::optional<columnar::StrColumn>(*str) : std::nullopt;
}

TessaryResult<std::optional<columnar::Column<Ipv6Addr>>> FastFieldReaders::column_opt(
    std::string_view field_name) const {
  ASSIGN_OR_RETURN(const std::optional<DynamicColumnHandle> handle,
                   dynamic_column_handle(field_name, ColumnType::IpAddr));
  if (!handle) return std::optional<columnar::Column<Ipv6Addr>>();
  ASSIGN_OR_RETURN(const columnar::DynamicColumn column, handle->open());
  const auto* ip = column.get_if<columnar::Column<Ipv6Addr>>();
  return ip ? std::optional<columnar::Column<Ipv6Addr>>(*ip) : std::nullopt;
}

// Walks the handles in the order the reader lists them and stops at the first that both passes the
// filter and opens as u64. The returned type is the column's own, which the caller needs to
// interpret the u64 values.
TessaryResult<std::optional<std::pair<columnar::Column<std::uint64_t>, ColumnType>>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const ColumnType>> allowed,
                                       std::string_view field_name) const {
  using Found = std::optional<std::pair<columnar::Column<std::uint64_t>, ColumnType>>;
  ASSIGN_OR_RETURN(const std::optional<std::string> column_name, resolve_field(field_name));
  if (!column_name) return Found();
  ASSIGN_OR_RETURN(const std::vector<DynamicColumnHandle> handles, columnar_->read_columns(*column_name));
  for (const DynamicColumnHandle& handle : handles) {
    // No filter lets every type through, whereas a filter that is present but empty rejects every
    // handle.
    if (allowed && std::find(allowed->begin(), allowed->end(), handle.column_type()) == allowed->end()) continue;
    // A column that has no u64 view gives none here and the search moves on; a failure to open
    // ends the lookup with its error.
    ASSIGN_OR_RETURN(std::optional<columnar::Column<std::uint64_t>> column, handle.open_u64_lenient());
    if (column) return Found(std::in_place, std::move(*column), handle.column_type());
  }
  return Found();
}

}  // namespace tessary::fastfield
