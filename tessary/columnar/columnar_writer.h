// Records the column values of one segment in memory and writes them as
// the segment's columnar file.
//
// A column is a name (bytes) and a `ColumnType`; the six kinds of column
// have a map each, so one name can carry, say, a numerical and a Str column
// at once. Rows are document ids and arrive in non-decreasing order (a row
// below the last one of its column joins that last row). Every column keeps
// an operation log in the shared arena; numerical columns settle their type
// (I64, else U64, else F64, unless declared) and every column its
// cardinality only in `serialize`. Str and Bytes columns number their terms
// by first appearance and sort them at `serialize`. Names and terms are cut
// to their first 65,535 bytes.
//
// `serialize` writes the file described in docs/format/tessary_columnar.md:
// columns in (name bytes, type code) order, names holding a 0x00 byte
// skipped. It reads the recorded data without changing it; nothing is
// recorded after it.
//
// Numerical columns used lately are found again by name without the map's
// hashing: a small table of recent names and their records' addresses.
//
// Thread safety: one writer belongs to one thread (a segment writer's
// indexing worker); nothing locks.
//
// Errors: recording reports nothing. When the shared arena would need a
// 4,097th page, `quorvex::InvariantViolation` "assertion failed: page_id <
// 4096" leaves the call and every column as it was before it; the caller
// fails its worker. `serialize` returns the output's I/O errors at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "tessary/columnar/column_type.h"
#include "tessary/columnar/column_writers.h"
#include "tessary/common/datetime.h"
#include "tessary/common/ip_addr.h"
#include "tessary/common/writer.h"
#include "tessary/stacker/arena_hashmap.h"
#include "tessary/stacker/memory_arena.h"

namespace tessary::columnar {

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // Declares a column before its values: Str and Bytes columns take
  // `sort_values_within_row` (also when they exist already); I64, U64 and
  // F64 columns get that fixed type. A numerical type the column can no
  // longer take is a caller bug (see column_writers.h).
  void record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);

  void record_numerical(std::uint32_t row, std::string_view name, const NumericalValue& value);
  // The timestamp in nanoseconds, already truncated by the caller.
  void record_datetime(std::uint32_t row, std::string_view name, DateTime value);
  void record_bool(std::uint32_t row, std::string_view name, bool value);
  void record_ip_addr(std::uint32_t row, std::string_view name, const Ipv6Addr& value);
  void record_str(std::uint32_t row, std::string_view name, std::string_view text);
  void record_bytes(std::uint32_t row, std::string_view name, std::span<const std::uint8_t> bytes);

  // The shared arena's pages, each map's table and arena, and each
  // dictionary's table, in bytes.
  [[nodiscard]] std::size_t mem_usage() const noexcept;

  // Writes the columnar file of a segment of `num_docs` rows (above every
  // recorded row) to `output`.
  [[nodiscard]] IoResult<void> serialize(std::uint32_t num_docs, Write& output);

 private:
  ArenaHashMap numerical_field_hash_map_;
  ArenaHashMap datetime_field_hash_map_;
  ArenaHashMap bool_field_hash_map_;
  ArenaHashMap ip_addr_field_hash_map_;
  ArenaHashMap bytes_field_hash_map_;
  ArenaHashMap str_field_hash_map_;
  MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;

  // The numerical columns used last, by a small hash of the name, so that
  // a run of values over a few columns skips the map's hashing and probing.
  // Value addresses never move; a slot is checked against the whole name.
  struct RecentColumn {
    std::string name;
    Addr value_addr;
  };
  static constexpr std::size_t NUM_RECENT_COLUMNS = 16;
  std::array<RecentColumn, NUM_RECENT_COLUMNS> recent_numerical_;
};

}  // namespace tessary::columnar
