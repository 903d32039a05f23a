// The column index: which value rows belong to each row of a column.
//
// By cardinality: `Full` columns have one value per row (value row = row)
// and store nothing; `Optional` columns have zero or one, found through an
// `OptionalIndex` (value row = rank); `Multivalued` columns store each row's
// values consecutively and keep start offsets: in the written layout (V2)
// one per row with values plus the total, next to an optional index of
// those rows; in the old layout (V1, read only) one per row plus the total.
// `Empty` stands for a column absent from a segment, in memory only.
//
// The payload is a cardinality byte and the body (byte layout:
// docs/format/tessary_column_index.md).
//
// Ownership: indexes share their payload bytes and metadata; copies are
// cheap. Thread safety: immutable; any thread may query.
//
// Errors (I/O error values): an empty payload is UnexpectedEof "Failed to
// deserialize column index. Empty buffer."; a cardinality byte of 3 or more
// InvalidData "Invalid data"; truncated VInts "Reach end of buffer while
// reading VInt"; other lengths that do not fit are InvalidData; the start
// offsets' codec errors pass unchanged. `select_batch_in_place` on a
// multivalued index throws `quorvex::InvariantViolation` when the first
// value row lies before `docid_start`'s values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tessary/columnar/column_values.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/optional_index.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

[[nodiscard]] std::optional<Cardinality> cardinality_try_from_code(std::uint8_t code) noexcept;

// The columnar file's format version.
enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

// Half-open range of row or value-row numbers.
struct U32Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const U32Range&, const U32Range&) = default;
};

struct MultiValueIndexV1 {
  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column;
};

struct MultiValueIndexV2 {
  OptionalIndex optional_index;
  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column;
};

class MultiValueIndex {
 public:
  explicit MultiValueIndex(MultiValueIndexV1 v1) : index_(std::move(v1)) {}
  explicit MultiValueIndex(MultiValueIndexV2 v2) : index_(std::move(v2)) {}

  [[nodiscard]] bool has_value(std::uint32_t row) const;
  [[nodiscard]] U32Range value_row_ids(std::uint32_t row) const;
  [[nodiscard]] U32Range docid_range_to_rowids(U32Range rows) const;
  void select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const;

  [[nodiscard]] const MultiValueIndexV1* v1() const noexcept { return std::get_if<MultiValueIndexV1>(&index_); }
  [[nodiscard]] const MultiValueIndexV2* v2() const noexcept { return std::get_if<MultiValueIndexV2>(&index_); }

 private:
  std::variant<MultiValueIndexV1, MultiValueIndexV2> index_;
};

class ColumnIndex {
 public:
  struct Empty {
    std::uint32_t num_docs = 0;
  };
  struct Full {};

  explicit ColumnIndex(Empty empty) : index_(empty) {}
  explicit ColumnIndex(Full full) : index_(full) {}
  explicit ColumnIndex(OptionalIndex optional) : index_(std::move(optional)) {}
  explicit ColumnIndex(MultiValueIndex multivalued) : index_(std::move(multivalued)) {}

  [[nodiscard]] Cardinality get_cardinality() const noexcept;
  [[nodiscard]] bool has_value(std::uint32_t row) const;
  [[nodiscard]] U32Range value_row_ids(std::uint32_t row) const;
  [[nodiscard]] U32Range docid_range_to_rowids(U32Range rows) const;
  // Rewrites ascending value rows (all at or after the first value row of
  // `docid_start`) into the rows that own them, each owning row once for
  // a multivalued column.
  void select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const;

  [[nodiscard]] const OptionalIndex* optional() const noexcept { return std::get_if<OptionalIndex>(&index_); }
  [[nodiscard]] const MultiValueIndex* multivalued() const noexcept { return std::get_if<MultiValueIndex>(&index_); }
  [[nodiscard]] bool is_empty() const noexcept { return std::holds_alternative<Empty>(index_); }
  [[nodiscard]] bool is_full() const noexcept { return std::holds_alternative<Full>(index_); }

 private:
  std::variant<Empty, Full, OptionalIndex, MultiValueIndex> index_;
};

// Writer-side input.
struct SerializableOptionalIndex {
  // The rows with a value, strictly increasing, each below num_rows.
  std::shared_ptr<const Iterable<std::uint32_t>> non_null_row_ids;
  std::uint32_t num_rows = 0;
};

struct SerializableMultivalueIndex {
  SerializableOptionalIndex doc_ids_with_values;
  // 0, then the running value count at each row with values, then the total.
  std::shared_ptr<const Iterable<std::uint32_t>> start_offsets;
};

struct SerializableColumnIndex {
  std::variant<ColumnIndex::Full, SerializableOptionalIndex, SerializableMultivalueIndex> index;
};

// Writes the payload; returns its length in bytes, the cardinality byte
// included.
[[nodiscard]] IoResult<std::uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& output);
[[nodiscard]] IoResult<void> serialize_multivalued_index(const SerializableMultivalueIndex& index, Write& output);

[[nodiscard]] IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, Version version);
[[nodiscard]] IoResult<MultiValueIndex> open_multivalued_index(OwnedBytes bytes, Version version);

}  // namespace tessary::columnar
