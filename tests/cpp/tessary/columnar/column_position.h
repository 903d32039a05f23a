// Where a column lies in the bytes of a columnar file, for tests that damage
// one part of one column.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "tessary/columnar/columnar_reader.h"

namespace tessary::columnar::testing {

// The offset in `file` of the column `name` of type `type`, as `reader` (open
// on those bytes) finds it, and its length. A file without that column fails
// the current test and gives {0, 0}.
inline std::pair<std::size_t, std::size_t> column_at(const ColumnarReader& reader, std::span<const std::uint8_t> file,
                                                     std::string_view name, ColumnType type) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  if (!handles) return {0, 0};
  for (const DynamicColumnHandle& handle : *handles) {
    if (handle.column_type() != type) continue;
    auto bytes = handle.file_slice().read_bytes();
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) break;
    const auto column = bytes->as_slice();
    const auto found = std::search(file.begin(), file.end(), column.begin(), column.end());
    EXPECT_NE(found, file.end());
    return {static_cast<std::size_t>(found - file.begin()), column.size()};
  }
  ADD_FAILURE() << "no column " << name;
  return {0, 0};
}

}  // namespace tessary::columnar::testing
