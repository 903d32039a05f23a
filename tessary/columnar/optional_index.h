// The optional index: which rows of a column have a value.
//
// Rows are cut into blocks of 65,536 (block id = row >> 16). A block with
// 5,120 or more rows with a value is dense: 1,024 ten-byte miniblocks, each
// a u64 bit set of 64 rows and a u16 count of the rows set in the earlier
// miniblocks. A block with fewer is sparse: its in-block rows as u16. Empty
// blocks take no bytes. The bytes end with one metadata record per
// non-empty block and the block count, so the reader finds them from the
// end (byte layout: docs/format/tessary_column_index.md).
//
// `rank` (rows with a value before a row), `contains` and `rank_if_exists`
// cost one block lookup and a miniblock read or a binary search; `select`
// (the row of a rank) scans blocks and miniblocks, and the select cursor
// keeps its place so that a pass of ascending ranks scans each once.
//
// Ownership: an `OptionalIndex` shares its bytes (`OwnedBytes`) and its
// block metadata; copies are cheap. A select cursor borrows its index.
//
// Thread safety: immutable; any number of threads may query one index. A
// cursor belongs to one caller.
//
// Errors: `open_optional_index` checks every length and block id once and
// returns InvalidData I/O errors (the VInt's own "Reach end of buffer while
// reading VInt" included); queries are unchecked afterwards. Rows at or past
// `num_docs` and ranks at or past `num_non_null_docs` are caller errors
// that give unspecified answers but never read outside the bytes.
// Serializing rows that are not strictly increasing or not below
// `num_rows` throws `quorvex::InvariantViolation`.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessary/columnar/iterable.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

inline constexpr std::uint32_t ELEMENTS_PER_BLOCK = 1u << 16;
inline constexpr std::uint32_t DENSE_BLOCK_THRESHOLD = 5120;
inline constexpr std::uint32_t MINIBLOCK_NUM_BYTES = 10;
inline constexpr std::uint32_t NUM_MINIBLOCKS = 1024;
inline constexpr std::uint32_t DENSE_BLOCK_NUM_BYTES = MINIBLOCK_NUM_BYTES * NUM_MINIBLOCKS;

struct BlockVariant {
  bool dense = false;
  std::uint16_t num_vals = 0;  // sparse blocks only

  [[nodiscard]] static BlockVariant sparse(std::uint16_t n) noexcept { return {false, n}; }
  [[nodiscard]] static BlockVariant dense_block() noexcept { return {true, 0}; }
  [[nodiscard]] std::uint32_t num_bytes_in_block() const noexcept {
    return dense ? DENSE_BLOCK_NUM_BYTES : 2u * num_vals;
  }
  friend bool operator==(const BlockVariant&, const BlockVariant&) = default;
};

struct BlockMeta {
  BlockVariant block_variant;
  std::uint32_t non_null_rows_before_block = 0;
  std::uint32_t start_byte_offset = 0;
  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

struct DenseMiniBlock {
  std::uint64_t bitvec = 0;
  std::uint16_t rank = 0;
};

// The position of the (k+1)-th lowest set bit of `bitvec` (64 when there
// are not that many).
[[nodiscard]] std::uint16_t select_u64(std::uint64_t bitvec, std::uint16_t k) noexcept;

class OptionalIndex;

// Selects of non-decreasing ranks on one index.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) noexcept : index_(index) {}
  // The row of `rank`. Ranks must not decrease from call to call.
  [[nodiscard]] std::uint32_t select(std::uint32_t rank) {
    // The rank after the previous one in a dense block is the next set bit
    // of the miniblock, when it has one: a pass over every rank then costs
    // one bit operation per row.
    if (rank == next_rank_ && remaining_bits_ != 0) {
      ++next_rank_;
      const auto bit = static_cast<std::uint32_t>(std::countr_zero(remaining_bits_));
      remaining_bits_ &= remaining_bits_ - 1;
      return remaining_base_ + bit;
    }
    return select_slow(rank);
  }

 private:
  std::uint32_t select_slow(std::uint32_t rank);
  void search_and_load_block(std::uint32_t rank);

  const OptionalIndex& index_;
  // The current block: its bytes, its kind, and for a dense block the
  // miniblock where the previous select ended.
  std::span<const std::uint8_t> block_bytes_;
  bool dense_ = false;
  std::uint16_t sparse_num_vals_ = 0;
  std::uint16_t miniblock_ = 0;
  std::uint32_t current_block_end_rank_ = 0;
  std::uint32_t block_doc_idx_start_ = 0;
  // The rows with a value before the current block (the name is kept from
  // the format's history: it counts non-null rows).
  std::uint32_t num_null_rows_before_block_ = 0;
  std::uint32_t current_block_id_ = 0;
  // In a dense block: the set bits of the current miniblock after the row
  // of rank `next_rank_ - 1`, and the row of the miniblock's bit 0.
  std::uint64_t remaining_bits_ = 0;
  std::uint32_t remaining_base_ = 0;
  std::uint32_t next_rank_ = 0;
  // Whether `next_rank_` follows a select in the current dense block.
  bool dense_run_ = false;
};

class OptionalIndex {
 public:
  // An index of `num_rows` rows of which none has a value.
  [[nodiscard]] static OptionalIndex for_empty(std::uint32_t num_rows);

  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::uint32_t num_non_null_docs() const noexcept { return num_non_null_docs_; }
  [[nodiscard]] const std::vector<BlockMeta>& block_metas() const noexcept { return *block_metas_; }

  [[nodiscard]] bool contains(std::uint32_t row) const noexcept;
  // Rows with a value below `row`; `num_non_null_docs` for row >= num_docs.
  [[nodiscard]] std::uint32_t rank(std::uint32_t row) const noexcept;
  [[nodiscard]] std::optional<std::uint32_t> rank_if_exists(std::uint32_t row) const noexcept;
  // The row of `rank` (< num_non_null_docs), scanning from the first block.
  [[nodiscard]] std::uint32_t select(std::uint32_t rank) const noexcept;
  [[nodiscard]] OptionalIndexSelectCursor select_cursor() const noexcept { return OptionalIndexSelectCursor(*this); }
  // Rewrites ranks into their rows: ascending ones in one pass over the
  // blocks, others one by one.
  void select_batch(std::span<std::uint32_t> ranks) const;
  // The rows with a value, ascending.
  [[nodiscard]] std::vector<std::uint32_t> iter_non_null_docs() const;

  // The block position holding `rank`, scanning upward from `start`.
  [[nodiscard]] std::uint32_t find_block(std::uint32_t rank, std::uint32_t start) const noexcept;
  // The bytes of the block described by `meta`.
  [[nodiscard]] std::span<const std::uint8_t> block_bytes(const BlockMeta& meta) const noexcept {
    return block_data_.as_slice().subspan(meta.start_byte_offset, meta.block_variant.num_bytes_in_block());
  }

 private:
  friend IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);
  OptionalIndex(OwnedBytes block_data, std::shared_ptr<const std::vector<BlockMeta>> block_metas,
                std::uint32_t num_docs, std::uint32_t num_non_null_docs) noexcept
      : block_data_(std::move(block_data)),
        block_metas_(std::move(block_metas)),
        num_docs_(num_docs),
        num_non_null_docs_(num_non_null_docs) {}

  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> block_metas_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t num_non_null_docs_ = 0;
};

// Block views over in-block rows (u16).
namespace optional_block {

[[nodiscard]] DenseMiniBlock read_miniblock(std::span<const std::uint8_t> dense_block, std::uint32_t m) noexcept;
[[nodiscard]] std::uint16_t sparse_value(std::span<const std::uint8_t> sparse_block, std::uint32_t i) noexcept;
// The last miniblock from `from` on whose rank is at most `r`; none when
// miniblock `from` already ranks above it.
[[nodiscard]] std::optional<std::pair<std::uint16_t, DenseMiniBlock>> find_miniblock_containing_rank(
    std::span<const std::uint8_t> dense_block, std::uint16_t r, std::uint16_t from) noexcept;

}  // namespace optional_block

struct SerializedBlockMeta {
  std::uint16_t block_id = 0;
  std::uint32_t num_non_null_rows = 0;
  // u16 block id, u16 (num_non_null_rows - 1). Requires num_non_null_rows
  // > 0, else throws "assertion failed: self.num_non_null_rows > 0".
  [[nodiscard]] std::array<std::uint8_t, 4> to_bytes() const;
};

[[nodiscard]] IoResult<void> serialize_optional_index(const Iterable<std::uint32_t>& non_null_rows,
                                                      std::uint32_t num_rows, Write& output);
// One block's bytes: dense from 5,120 rows, else the rows as u16.
[[nodiscard]] IoResult<void> serialize_optional_index_block(std::span<const std::uint16_t> in_block_rows,
                                                            Write& output);

[[nodiscard]] IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes);

// The block metas of `metadata` (4 bytes per non-empty block) for a column
// of `num_rows` rows, empty blocks included, and the number of rows with a
// value. InvalidData for block ids out of order or beyond the rows, and for
// counts beyond a block's rows.
[[nodiscard]] IoResult<std::pair<std::vector<BlockMeta>, std::uint32_t>> deserialize_optional_index_block_metadatas(
    std::span<const std::uint8_t> metadata, std::uint32_t num_rows);

}  // namespace tessary::columnar
