// The per-column records of `ColumnarWriter`: small, trivially copyable
// values that live in the writer's hash maps and are copied out, updated
// and stored back for every value. Their variable-size data (the operation
// log, the dictionary's terms) lives in the writer's shared arena.
//
// Recording a value for a row compares the row with the last row that got a
// value: the next row (`Next`) or a later one (`Skipped`, which makes the
// column at least Optional) opens a new group with `NewDoc`; a row at or
// before the last one (`Same`) joins the last group and makes the column
// Multivalued. Numerical columns also narrow the type the column can have.
//
// Thread safety: owned by one `ColumnarWriter`, one thread.
//
// Errors: a refused `force_numerical_type` throws
// `quorvex::InvariantViolation` "assertion failed:
// self.compatible_numerical_types.is_type_accepted(numerical_type)"; the
// arena's invariant failures pass through, and then the record in its map
// is left as it was before the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/column_operation.h"
#include "tessary/columnar/column_type.h"
#include "tessary/stacker/arena_hashmap.h"
#include "tessary/stacker/expull.h"
#include "tessary/stacker/memory_arena.h"

namespace tessary::columnar {

enum class DocumentStep { Same, Next, Skipped };

struct ColumnWriter {
  // The last row with a value; meaningful when `has_last_doc`.
  std::uint32_t last_doc = 0;
  bool has_last_doc = false;
  Cardinality cardinality = Cardinality::Full;
  ExpUnrolledLinkedList values;

  [[nodiscard]] std::optional<std::uint32_t> last_doc_opt() const noexcept {
    return has_last_doc ? std::optional<std::uint32_t>(last_doc) : std::nullopt;
  }
  [[nodiscard]] DocumentStep delta_with_last_doc(std::uint32_t row) const noexcept;

  // Appends `op` for `row` (with a `NewDoc` when the row opens a group).
  void record(std::uint32_t row, const MiniBuffer& op, MemoryArena& arena);
  template <class T>
  void record(std::uint32_t row, const T& value, MemoryArena& arena) {
    record(row, encode_value(value), arena);
  }

  // Multivalued when recorded so; else Optional when the last rows got no
  // value; else what was recorded.
  [[nodiscard]] Cardinality get_cardinality(std::uint32_t num_docs) const noexcept;

  // The log's bytes, copied into `buffer` (cleared first).
  void operation_bytes(const MemoryArena& arena, std::vector<std::uint8_t>& buffer) const;
};
static_assert(std::is_trivially_copyable_v<ColumnWriter>);

// `Dynamic` while `is_static` is false.
struct CompatibleNumericalTypes {
  bool is_static = false;
  NumericalType static_type = NumericalType::I64;
  bool all_values_within_i64_range = true;
  bool all_values_within_u64_range = true;

  [[nodiscard]] bool is_type_accepted(NumericalType type) const noexcept;
  void accept_value(const NumericalValue& value) noexcept;
  [[nodiscard]] NumericalType to_numerical_type() const noexcept;
};

struct NumericalColumnWriter {
  ColumnWriter column_writer;
  CompatibleNumericalTypes compatible_numerical_types;

  void force_numerical_type(NumericalType type);
  // Records `value`. A column of a fixed type takes a value of another type
  // converted when the conversion is exact and drops it otherwise, so the
  // column keeps its type.
  void record_numerical_value(std::uint32_t row, const NumericalValue& value, MemoryArena& arena);
  [[nodiscard]] NumericalType numerical_type() const noexcept { return compatible_numerical_types.to_numerical_type(); }
};
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);

// Terms of one Str or Bytes column and the ids of their first appearance.
class DictionaryBuilder {
 public:
  // The id of `term`, a new one (the number of terms so far) for a new term.
  [[nodiscard]] UnorderedId get_or_allocate_id(std::span<const std::uint8_t> term, MemoryArena& arena);
  [[nodiscard]] std::size_t len() const noexcept { return dict_.len(); }
  // The table's bytes (the terms are in the shared arena).
  [[nodiscard]] std::size_t mem_usage() const noexcept { return dict_.mem_usage(); }
  // Every (term, id), in table order.
  [[nodiscard]] std::vector<std::pair<std::span<const std::uint8_t>, UnorderedId>> entries(
      const MemoryArena& arena) const;

 private:
  SharedArenaHashMap dict_;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column_writer;
  std::uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;

  [[nodiscard]] static StrOrBytesColumnWriter with_dictionary_id(std::uint32_t id) noexcept {
    StrOrBytesColumnWriter writer;
    writer.dictionary_id = id;
    return writer;
  }
  void record_bytes(std::uint32_t row, std::span<const std::uint8_t> bytes,
                    std::vector<DictionaryBuilder>& dictionaries, MemoryArena& arena);
};
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

}  // namespace tessary::columnar
