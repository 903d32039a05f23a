// Opens a columnar file and finds its columns by name.
//
// The file ends with a 20-byte footer (directory length, row count, format
// version 1 or 2, magic 02 71 77 42) after the column directory, a sorted
// table from keys (name bytes, 0x00, type code) to byte ranges of the column
// data (layout: docs/format/tessary_columnar.md). A name may have one column
// per type, so lookups give a list of handles, in increasing type code.
//
// Lookups by name read the directory once, at the first `read_columns`, into
// a sorted table in memory and search that; a directory that cannot be read
// whole, or whose keys do not ascend, is searched in the file every time,
// so a damaged directory gives the same answers and errors either way.
//
// Ownership: the reader shares the file's bytes; handles and opened columns
// keep them alive after the reader goes. Thread safety: immutable to its
// callers (the table is built once, under `std::call_once`); any thread.
//
// Errors (I/O errors, InvalidData unless passed on):
//   open: a file shorter than the footer, or a directory length beyond the
//     file: "columnar file shorter than its footer or directory"; another
//     magic or a version other than 1 and 2: "Invalid data"; the
//     directory's own errors ("SSTable corruption", ...), unchanged.
//   read_columns, iter_columns: an empty key "Empty column name."; a type
//     code above 7 "Unknown column code `{}`" (in decimal); a key that is
//     not the name, 0x00 and one type byte, or a range outside the column
//     data, are InvalidData too; the directory stream's errors, unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/columnar/dynamic_column.h"
#include "tessary/common/file_slice.h"
#include "tessary/sstable/dictionary.h"

namespace tessary::columnar {

class ColumnarReader {
 public:
  [[nodiscard]] static IoResult<ColumnarReader> open(const FileSlice& file);

  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] Version format_version() const noexcept { return format_version_; }
  // The number of entries of the column directory.
  [[nodiscard]] std::uint64_t num_columns() const { return column_dictionary_.num_terms(); }

  // The columns of `name`, one per type present, in increasing type code;
  // empty when there is none.
  [[nodiscard]] IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every (name, column) in key order; names are decoded as lossy UTF-8.
  [[nodiscard]] IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> iter_columns() const;

 private:
  // The directory's keys and ranges in key order, when it reads whole.
  struct DirectoryTable {
    std::once_flag once;
    bool complete = false;
    std::vector<std::uint8_t> key_bytes;
    struct Entry {
      std::size_t key_start;
      std::size_t key_len;
      sstable::ByteRange range;
    };
    std::vector<Entry> entries;

    [[nodiscard]] std::span<const std::uint8_t> key(const Entry& e) const {
      return std::span<const std::uint8_t>(key_bytes).subspan(e.key_start, e.key_len);
    }
  };

  ColumnarReader(sstable::Dictionary<sstable::RangeSSTable> column_dictionary, FileSlice column_data,
                 std::uint32_t num_docs, Version format_version)
      : column_dictionary_(std::move(column_dictionary)),
        column_data_(std::move(column_data)),
        num_docs_(num_docs),
        format_version_(format_version),
        directory_table_(std::make_shared<DirectoryTable>()) {}

  // The table, built on the first call.
  [[nodiscard]] const DirectoryTable& directory_table() const;
  [[nodiscard]] IoResult<std::vector<DynamicColumnHandle>> read_columns_in_file(std::string_view name) const;

  // The handle of one directory entry.
  [[nodiscard]] IoResult<DynamicColumnHandle> handle(std::span<const std::uint8_t> key,
                                                     const sstable::ByteRange& range) const;

  sstable::Dictionary<sstable::RangeSSTable> column_dictionary_;
  FileSlice column_data_;
  std::uint32_t num_docs_ = 0;
  Version format_version_ = Version::V2;
  std::shared_ptr<DirectoryTable> directory_table_;
};

}  // namespace tessary::columnar
