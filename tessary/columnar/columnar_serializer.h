// The container of a columnar file: column data, then the column
// directory, then the footer (byte layout: docs/format/tessary_columnar.md).
//
// `ColumnarSerializer` writes every byte of the file through one counting
// writer, so a column's range is the count before and after it, from the
// first byte of the file. Columns are started one at a time, in increasing
// key order (name bytes, 0x00, type code); the directory is kept in memory
// and written by `finalize`, after all column data, followed by the u64
// directory length, the u32 row count, the u32 format version 2 and the
// magic bytes 02 71 77 42.
//
// Ownership: borrows the output for its whole life. Thread safety: one
// thread.
//
// Errors: the output's I/O errors, returned at once (the output then holds
// a partial file). A key not above the previous one is a caller bug and
// throws the directory writer's `quorvex::InvariantViolation` "Keys should
// be increasing. ({:?} > {:?})".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessary/columnar/column_type.h"
#include "tessary/common/writer.h"
#include "tessary/sstable/sstable.h"
#include "tessary/sstable/writer.h"

namespace tessary::columnar {

inline constexpr std::uint32_t COLUMNAR_FORMAT_VERSION = 2;
inline constexpr std::uint8_t COLUMNAR_MAGIC[4] = {0x02, 0x71, 0x77, 0x42};
// u64 directory length, u32 rows, u32 version, 4 magic bytes.
inline constexpr std::size_t COLUMNAR_FOOTER_LEN = 20;

// name, 0x00, type code.
void prepare_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>& key);

class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(Write& output) : wrt_(&output), sstable_range_(VecSink()) {}

  // Starts the column `name` of `type` at the current offset.
  void start_serialize_column(std::span<const std::uint8_t> name, ColumnType type);
  // Everything written since `start_serialize_column` is the column.
  [[nodiscard]] Write& column_sink() noexcept { return wrt_; }
  [[nodiscard]] std::uint64_t offset() const noexcept { return wrt_.written_bytes(); }
  // Records the started column's range in the directory.
  [[nodiscard]] IoResult<void> finalize_column();
  // Writes the directory and the footer, then flushes the output.
  [[nodiscard]] IoResult<void> finalize(std::uint32_t num_rows) &&;

 private:
  CountingWriter<Write*> wrt_;
  sstable::Writer<sstable::RangeSSTable, VecSink> sstable_range_;
  std::vector<std::uint8_t> prepare_key_buffer_;
  std::uint64_t start_offset_ = 0;
};

}  // namespace tessary::columnar
