// Byte layout: docs/format/tessary_column_index.md.
#include "tessary/columnar/optional_index.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "tessary/common/binary_serializable.h"

namespace tessary::columnar {

namespace {

// Both loaders assemble little-endian values byte by byte, so `p` needs no alignment and the
// host's byte order plays no part.
std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The number of values of a sparse block below `i`, and whether `i` is one.
std::pair<std::uint32_t, bool> sparse_rank(std::span<const std::uint8_t> block, std::uint16_t i) noexcept {
  // Lower-bound search over ascending values: those before `lo` are below `i`, those from `hi` on
  // are not. In a block of 3, 9, 20, looking up 9 gives {1, true} and 10 gives {2, false}.
  std::uint32_t lo = 0;
  std::uint32_t hi = static_cast<std::uint32_t>(block.size() / 2);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (optional_block::sparse_value(block, mid) < i) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // `lo` equals the value count when every value is below `i` or the block is empty, so the bound
  // is tested before the read.
  const bool found = lo < block.size() / 2 && optional_block::sparse_value(block, lo) == i;
  return {lo, found};
}

std::uint32_t num_blocks_for(std::uint32_t num_rows) noexcept {
  // The rounding up is done in 64 bits because a row count near 2^32 would wrap in 32. Zero rows
  // give zero blocks.
  return static_cast<std::uint32_t>((std::uint64_t{num_rows} + ELEMENTS_PER_BLOCK - 1) / ELEMENTS_PER_BLOCK);
}

}  // namespace

namespace optional_block {

// A miniblock is a 64-bit row bitmap followed by a 16-bit rank, the number of values in the block
// before it. Nothing is checked here: `m` must lie within the block.
DenseMiniBlock read_miniblock(std::span<const std::uint8_t> dense_block, std::uint32_t m) noexcept {
  const std::uint8_t* p = dense_block.data() + std::size_t{m} * MINIBLOCK_NUM_BYTES;
  return {load_u64(p), load_u16(p + 8)};
}

std::uint16_t sparse_value(std::span<const std::uint8_t> sparse_block, std::uint32_t i) noexcept {
  return load_u16(sparse_block.data() + 2 * std::size_t{i});
}

// Scans for the last miniblock, from `from` on, whose starting rank is at most `r`. With ranks 0,
// 5, 5, 9 and `r` 5 it gives miniblock 2, since miniblock 1 is empty. The result is null when
// `from` already starts above `r`.
std::optional<std::pair<std::uint16_t, DenseMiniBlock>> find_miniblock_containing_rank(
    std::span<const std::uint8_t> dense_block, std::uint16_t r, std::uint16_t from) noexcept {
  std::optional<std::pair<std::uint16_t, DenseMiniBlock>> found;
  for (std::uint32_t m = from; m < NUM_MINIBLOCKS; ++m) {
    const DenseMiniBlock mini = read_miniblock(dense_block, m);
    if (mini.rank > r) break;
    found.emplace(static_cast<std::uint16_t>(m), mini);
  }
  return found;
}

}  // namespace optional_block

namespace {

// SELECT_IN_BYTE[b][k]: the position of the (k+1)-th set bit of byte b (8
// when there are not that many).
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_select_in_byte() {
  // Byte 0x12 has bits 1 and 4 set, so its row reads 1, 4 and then six 8s.
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0;
    for (auto& slot : table[b]) slot = 8;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1) table[b][k++] = static_cast<std::uint8_t>(bit);
    }
  }
  return table;
}
constexpr auto SELECT_IN_BYTE = make_select_in_byte();

}  // namespace

namespace {

// Multiplying by this constant copies a small number into all eight bytes, or makes each byte the
// sum of itself and the bytes below it.
constexpr std::uint64_t BYTES_ONE = 0x0101010101010101ull;
constexpr std::uint64_t BYTES_HIGH_BIT = 0x8080808080808080ull;

// Each byte of the result holds the number of set bits of the same byte of
// `x`. Plain arithmetic: the portable build has no population-count
// instruction, and the library call it falls back to costs more than this.
constexpr std::uint64_t byte_counts(std::uint64_t x) noexcept {
  // Counts bits in fields of two, then four, then eight. For a byte 0xFF the steps give 0xAA, 0x44
  // and finally 8.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

constexpr std::uint32_t popcount64(std::uint64_t x) noexcept {
  // The top byte of the product is the sum of all eight byte counts, at most 64, so it cannot
  // overflow.
  return static_cast<std::uint32_t>((byte_counts(x) * BYTES_ONE) >> 56);
}

}  // namespace

namespace {

// Byte j of the result counts the set bits of bytes 0 to j of `bitvec`.
inline std::uint64_t byte_prefix_counts(std::uint64_t bitvec) noexcept { return byte_counts(bitvec) * BYTES_ONE; }

// `select_u64` given the word's `byte_prefix_counts`, which a batch
// computes once per word.
inline std::uint16_t select_in_word(std::uint64_t bitvec, std::uint64_t prefix, std::uint16_t k) noexcept {
  // The bytes whose prefix count is at most k come first, and their number
  // is the byte holding the wanted bit. Counts stay below 128, so the
  // per-byte subtraction never borrows across bytes.
  if (k >= (prefix >> 56)) return 64;
  // A byte keeps its high bit exactly when its prefix count is at most `k`. For `bitvec` 0x0503
  // and `k` 3 the prefix counts are 2, 4, 4 and so on: byte 0 becomes 0x81 and byte 1 0x7F, so
  // byte 1 holds the bit.
  const std::uint64_t at_most_k = ((std::uint64_t{k} * BYTES_ONE) | BYTES_HIGH_BIT) - prefix;
  const unsigned byte = static_cast<unsigned>(std::countr_zero(~at_most_k & BYTES_HIGH_BIT)) >> 3;
  // Byte 0 has no bytes below it, and the shift would wrap to an undefined amount there.
  const unsigned before = byte == 0 ? 0u : static_cast<unsigned>((prefix >> (8 * byte - 8)) & 0xFF);
  const auto bits = static_cast<std::uint8_t>(bitvec >> (8 * byte));
  // In the 0x0503 example two bits come before byte 1, so the second set bit of 0x05 is wanted:
  // position 2, giving 8 + 2 = 10.
  return static_cast<std::uint16_t>(8 * byte + SELECT_IN_BYTE[bits][k - before]);
}

}  // namespace

// `k` counts from zero, and the result is 64 when the word has `k` set bits or fewer.
std::uint16_t select_u64(std::uint64_t bitvec, std::uint16_t k) noexcept {
  return select_in_word(bitvec, byte_prefix_counts(bitvec), k);
}

// Every block still gets a default-constructed meta, so lookups find one for each row below
// `num_rows` although there are no block bytes.
OptionalIndex OptionalIndex::for_empty(std::uint32_t num_rows) {
  auto metas = std::make_shared<std::vector<BlockMeta>>(num_blocks_for(num_rows));
  return OptionalIndex(OwnedBytes(), std::move(metas), num_rows, 0);
}

bool OptionalIndex::contains(std::uint32_t row) const noexcept {
  // The high 16 bits of a row pick the block, the low 16 the place in it. Row 70000 is place 4464
  // of block 1, which in a dense block is bit 48 of miniblock 69.
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return false;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto i = static_cast<std::uint16_t>(row & 0xFFFF);
  const std::span<const std::uint8_t> bytes = block_bytes(meta);
  if (meta.block_variant.dense) {
    const DenseMiniBlock mini = optional_block::read_miniblock(bytes, i >> 6);
    return ((mini.bitvec >> (i & 63)) & 1) != 0;
  }
  return sparse_rank(bytes, i).second;
}

// Counts the rows with a value strictly below `row`, which need not have one itself. Rows at or
// past the end give the total.
std::uint32_t OptionalIndex::rank(std::uint32_t row) const noexcept {
  if (row >= num_docs_) return num_non_null_docs_;
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return num_non_null_docs_;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto i = static_cast<std::uint16_t>(row & 0xFFFF);
  const std::span<const std::uint8_t> bytes = block_bytes(meta);
  if (meta.block_variant.dense) {
    const DenseMiniBlock mini = optional_block::read_miniblock(bytes, i >> 6);
    // The mask keeps the bits below the row's own: for bit 3 it is 0b111, so a bitmap of 0b1011
    // leaves two. Bit 0 gives an empty mask.
    const std::uint64_t below = mini.bitvec & ((std::uint64_t{1} << (i & 63)) - 1);
    return meta.non_null_rows_before_block + mini.rank + popcount64(below);
  }
  return meta.non_null_rows_before_block + sparse_rank(bytes, i).first;
}

// Answers `contains` and `rank` with a single block lookup; a row without a value gives null
// instead of the rank of the next value.
std::optional<std::uint32_t> OptionalIndex::rank_if_exists(std::uint32_t row) const noexcept {
  const std::uint32_t b = row >> 16;
  if (b >= block_metas_->size()) return std::nullopt;
  const BlockMeta& meta = (*block_metas_)[b];
  const auto i = static_cast<std::uint16_t>(row & 0xFFFF);
  const std::span<const std::uint8_t> bytes = block_bytes(meta);
  if (meta.block_variant.dense) {
    const DenseMiniBlock mini = optional_block::read_miniblock(bytes, i >> 6);
    if (((mini.bitvec >> (i & 63)) & 1) == 0) return std::nullopt;
    const std::uint64_t below = mini.bitvec & ((std::uint64_t{1} << (i & 63)) - 1);
    // At most 65535 rows come before a row in its block, so the in-block rank fits 16 bits.
    return meta.non_null_rows_before_block +
           static_cast<std::uint16_t>(mini.rank + static_cast<std::uint16_t>(popcount64(below)));
  }
  const auto [position, found] = sparse_rank(bytes, i);
  if (!found) return std::nullopt;
  return meta.non_null_rows_before_block + position;
}

// Finds the last block, looking from `start`, whose preceding value count is at most `rank`. With
// counts 0, 10, 10, 25, rank 10 gives block 2, skipping the empty block 1. `start` must not lie
// past the wanted block, as the scan goes only forward.
std::uint32_t OptionalIndex::find_block(std::uint32_t rank, std::uint32_t start) const noexcept {
  const std::vector<BlockMeta>& metas = *block_metas_;
  if (metas.empty()) return 0;
  for (std::uint32_t p = start; p < metas.size(); ++p) {
    if (metas[p].non_null_rows_before_block > rank) return p == 0 ? 0 : p - 1;
  }
  // No later block starts above `rank`, so the last one is taken, even for ranks past the final
  // value.
  return static_cast<std::uint32_t>(metas.size() - 1);
}

namespace {

// The in-block row of in-block rank `r` in a block, searching dense blocks
// from miniblock `from` (updated to the miniblock found). Ranks past the
// block (caller errors) stay inside the block's bytes.
std::uint16_t select_in_block(std::span<const std::uint8_t> bytes, bool dense, std::uint16_t r,
                              std::uint16_t& from) noexcept {
  // Sparse blocks list their rows in order, so the rank is itself the index, clamped to the last
  // entry.
  if (!dense) {
    const std::size_t n = bytes.size() / 2;
    if (n == 0) return 0;
    return optional_block::sparse_value(bytes, std::min<std::size_t>(r, n - 1));
  }
  const auto found = optional_block::find_miniblock_containing_rank(bytes, r, from);
  if (!found) return static_cast<std::uint16_t>(from * 64);
  from = found->first;
  // Subtracting the miniblock's starting rank leaves the position among its own set bits.
  return static_cast<std::uint16_t>(found->first * 64 +
                                    select_u64(found->second.bitvec, static_cast<std::uint16_t>(r - found->second.rank)));
}

}  // namespace

// The inverse of `rank`: gives the row of the value numbered `rank` from zero. Each call searches
// from the first block, so ascending ranks are cheaper through the cursor or `select_batch`.
std::uint32_t OptionalIndex::select(std::uint32_t rank) const noexcept {
  if (block_metas_->empty()) return 0;
  const std::uint32_t b = find_block(rank, 0);
  const BlockMeta& meta = (*block_metas_)[b];
  const auto r = static_cast<std::uint16_t>(rank - meta.non_null_rows_before_block);
  std::uint16_t from = 0;
  return b * ELEMENTS_PER_BLOCK + select_in_block(block_bytes(meta), meta.block_variant.dense, r, from);
}

// The search resumes at the current block, which suits ascending ranks only.
void OptionalIndexSelectCursor::search_and_load_block(std::uint32_t rank) {
  const std::vector<BlockMeta>& metas = index_.block_metas();
  current_block_id_ = index_.find_block(rank, current_block_id_);
  // The last block gets the largest end rank, so no real rank makes the cursor look for a block
  // after it.
  current_block_end_rank_ = current_block_id_ + 1 < metas.size()
                                ? metas[current_block_id_ + 1].non_null_rows_before_block
                                : 0xFFFFFFFFu;
  block_doc_idx_start_ = current_block_id_ * ELEMENTS_PER_BLOCK;
  const BlockMeta& meta = metas[current_block_id_];
  // This is the count of rows with a value before the block; `select_slow` subtracts it to get the
  // in-block rank.
  num_null_rows_before_block_ = meta.non_null_rows_before_block;
  block_bytes_ = index_.block_bytes(meta);
  dense_ = meta.block_variant.dense;
  // The remembered miniblock belonged to the previous block and would make the search start too
  // late in this one.
  miniblock_ = 0;
}

// Tries to carry on a run of consecutive ranks in a dense block first, then falls back to a search
// from the current position. Ranks must ascend, since only the block's end rank is tested before
// the block is reused.
std::uint32_t OptionalIndexSelectCursor::select_slow(std::uint32_t rank) {
  if (dense_run_ && rank == next_rank_ && rank < current_block_end_rank_) {
    // The next rank after a miniblock's last row: the first set bit of the
    // next miniblock that has one.
    for (std::uint32_t m = miniblock_ + 1u; m < NUM_MINIBLOCKS; ++m) {
      const std::uint64_t bits = optional_block::read_miniblock(block_bytes_, m).bitvec;
      if (bits == 0) continue;
      miniblock_ = static_cast<std::uint16_t>(m);
      // Clears the lowest set bit, the one returned now. Bits 0b10100 return position 2 and leave
      // 0b10000 for the next rank.
      remaining_bits_ = bits & (bits - 1);
      remaining_base_ = block_doc_idx_start_ + (m << 6);
      next_rank_ = rank + 1;
      return remaining_base_ + static_cast<std::uint32_t>(std::countr_zero(bits));
    }
  }
  // The old run is dropped before searching, so a sparse block or an early return leaves no stale
  // bits behind.
  dense_run_ = false;
  remaining_bits_ = 0;
  if (index_.block_metas().empty()) return 0;
  if (rank >= current_block_end_rank_) search_and_load_block(rank);
  const auto r = static_cast<std::uint16_t>(rank - num_null_rows_before_block_);
  // `miniblock_` is both the starting point and the result, so later ranks in the block do not
  // rescan earlier miniblocks.
  const std::uint16_t in_block = select_in_block(block_bytes_, dense_, r, miniblock_);
  // No run starts at a block's last rank, because the next value lies in another block.
  if (dense_ && rank + 1 < current_block_end_rank_) {
    // Keep the miniblock's bits above the selected one for the next rank.
    const std::uint32_t bit = in_block & 63u;
    const std::uint64_t bits = optional_block::read_miniblock(block_bytes_, miniblock_).bitvec;
    // Holds only if the selected place is a real value of this miniblock; the fallback places of
    // `select_in_block` may not be.
    if (static_cast<std::uint32_t>(in_block >> 6) == miniblock_ && ((bits >> bit) & 1) != 0) {
      // Bit 63 is handled apart because shifting a 64-bit word by 64 is undefined.
      remaining_bits_ = bit == 63 ? 0 : bits & (~std::uint64_t{0} << (bit + 1));
      remaining_base_ = block_doc_idx_start_ + (std::uint32_t{miniblock_} << 6);
      next_rank_ = rank + 1;
      dense_run_ = true;
    }
  }
  return in_block + block_doc_idx_start_;
}

// Replaces each rank by its row in place. Entries from `i` on are still ranks, which lets the
// final loop take over wherever the fast pass stops.
void OptionalIndex::select_batch(std::span<std::uint32_t> ranks) const {
  const std::vector<BlockMeta>& metas = *block_metas_;
  // One pass over the blocks and, in dense blocks, over the miniblocks, for
  // as long as the ranks ascend; each rank is selected within its
  // miniblock without a search.
  std::size_t i = 0;
  std::uint32_t previous = 0;
  std::uint32_t b = 0;
  while (i < ranks.size() && !metas.empty()) {
    const std::uint32_t first = ranks[i];
    // A falling or out-of-range rank ends the fast pass, as `b` never moves back. Repeated ranks
    // are fine.
    if (first < previous || first >= num_non_null_docs_) break;
    while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before_block <= first) ++b;
    const BlockMeta& meta = metas[b];
    const std::uint32_t first_rank = meta.non_null_rows_before_block;
    const std::uint32_t end_rank = b + 1 < metas.size() ? metas[b + 1].non_null_rows_before_block : num_non_null_docs_;
    const std::uint32_t base = b * ELEMENTS_PER_BLOCK;
    const std::span<const std::uint8_t> bytes = block_bytes(meta);
    const std::size_t begin = i;
    if (!meta.block_variant.dense) {
      const std::size_t n = bytes.size() / 2;
      for (; i < ranks.size(); ++i) {
        const std::uint32_t rank = ranks[i];
        if (rank < previous || rank >= end_rank) break;
        previous = rank;
        const std::size_t r = std::min<std::size_t>(rank - first_rank, n == 0 ? 0 : n - 1);
        ranks[i] = base + (n == 0 ? 0u : optional_block::sparse_value(bytes, static_cast<std::uint32_t>(r)));
      }
    } else {
      std::uint32_t m = 0;
      DenseMiniBlock mini = optional_block::read_miniblock(bytes, 0);
      std::uint64_t prefix = byte_prefix_counts(mini.bitvec);
      // `next_start` caches the first rank of the following miniblock, so ranks that stay in one
      // miniblock reuse its bitmap and prefix counts.
      std::uint32_t next_start = optional_block::read_miniblock(bytes, 1).rank;
      for (; i < ranks.size(); ++i) {
        const std::uint32_t rank = ranks[i];
        if (rank < previous || rank >= end_rank) break;
        previous = rank;
        const std::uint32_t local = rank - first_rank;
        // Testing with `<=` also steps over empty miniblocks, whose successor starts at the same
        // rank.
        while (m + 1 < NUM_MINIBLOCKS && next_start <= local) {
          ++m;
          mini = optional_block::read_miniblock(bytes, m);
          prefix = byte_prefix_counts(mini.bitvec);
          next_start = m + 1 < NUM_MINIBLOCKS ? optional_block::read_miniblock(bytes, m + 1).rank : 0xFFFFFFFFu;
        }
        // Block 1, miniblock 2 and bit 5 give row 65536 + 128 + 5 = 65669.
        ranks[i] = base + (m << 6) + select_in_word(mini.bitvec, prefix, static_cast<std::uint16_t>(local - mini.rank));
      }
    }
    // Metadata that does not hold the rank (a damaged file): leave the rest
    // to the one-by-one way rather than loop.
    if (i == begin) break;
  }
  // Each remaining rank is searched on its own, so order no longer matters here.
  for (; i < ranks.size(); ++i) ranks[i] = select(ranks[i]);
}


std::vector<std::uint32_t> OptionalIndex::iter_non_null_docs() const {
  std::vector<std::uint32_t> rows(num_non_null_docs_);
  OptionalIndexSelectCursor cursor = select_cursor();
  for (std::uint32_t k = 0; k < num_non_null_docs_; ++k) rows[k] = cursor.select(k);
  return rows;
}

// Expands the stored entries, which name only blocks with values, into one meta per block, so
// lookups can index by block number. Blocks left out become empty sparse ones carrying the running
// totals. Also returns the total value count.
IoResult<std::pair<std::vector<BlockMeta>, std::uint32_t>> deserialize_optional_index_block_metadatas(
    std::span<const std::uint8_t> metadata, std::uint32_t num_rows) {
  const std::uint32_t num_blocks = num_blocks_for(num_rows);
  std::vector<BlockMeta> metas;
  metas.reserve(num_blocks);
  std::uint32_t offset = 0;
  std::uint32_t non_null = 0;
  for (std::size_t pos = 0; pos + 4 <= metadata.size(); pos += 4) {
    const std::uint32_t block_id = load_u16(metadata.data() + pos);
    // The count is stored less one, so a full block of 65536 rows fits 16 bits and an entry cannot
    // claim zero.
    const std::uint32_t count = std::uint32_t{load_u16(metadata.data() + pos + 2)} + 1;
    // `metas.size()` is the lowest block number still allowed, so this rejects repeated and
    // descending blocks. The upper bound also keeps the subtraction below from wrapping.
    if (block_id < metas.size() || block_id >= num_blocks) {
      return quorvex::make_error(invalid_data(fmt::format(
          "Optional index block {} is out of order or beyond the {} blocks of {} rows", block_id, num_blocks, num_rows)));
    }
    // The last block may be partial: of 70000 rows, block 1 holds 4464.
    const std::uint32_t rows_in_block =
        std::min<std::uint32_t>(ELEMENTS_PER_BLOCK, num_rows - block_id * ELEMENTS_PER_BLOCK);
    if (count > rows_in_block) {
      return quorvex::make_error(invalid_data(
          fmt::format("Optional index block {} claims {} rows with a value out of {}", block_id, count, rows_in_block)));
    }
    while (metas.size() < block_id) metas.push_back(BlockMeta{BlockVariant::sparse(0), non_null, offset});
    // The block's layout is not stored but follows from its count, so the writer must use the same
    // threshold.
    const BlockVariant variant =
        count < DENSE_BLOCK_THRESHOLD ? BlockVariant::sparse(static_cast<std::uint16_t>(count)) : BlockVariant::dense_block();
    // Both totals are recorded before this block is added to them, as they describe what comes
    // before it.
    metas.push_back(BlockMeta{variant, non_null, offset});
    non_null += count;
    offset += variant.num_bytes_in_block();
  }
  while (metas.size() < num_blocks) metas.push_back(BlockMeta{BlockVariant::sparse(0), non_null, offset});
  return std::pair{std::move(metas), non_null};
}

// The bytes hold the row count as a variable-length integer, the block data, four bytes of
// metadata per stored block, and a two-byte block count. Reading starts from that last count,
// which tells where the metadata begins.
IoResult<OptionalIndex> open_optional_index(OwnedBytes bytes) {
  if (bytes.len() < 2) return quorvex::make_error(invalid_data("Optional index is shorter than its block count"));
  const std::size_t footer = bytes.len() - 2;
  const std::uint32_t num_blocks = load_u16(bytes.data() + footer);
  std::span<const std::uint8_t> reader = bytes.as_slice().first(footer);
  ASSIGN_OR_RETURN(const std::uint64_t num_rows_vint, VInt::deserialize_u64(reader));
  if (num_rows_vint > 0xFFFFFFFFu) return quorvex::make_error(invalid_data("Optional index row count exceeds u32"));
  const auto num_rows = static_cast<std::uint32_t>(num_rows_vint);
  const std::size_t metadata_len = std::size_t{4} * num_blocks;
  if (metadata_len > reader.size()) {
    return quorvex::make_error(invalid_data(fmt::format(
        "Optional index metadata of {} blocks does not fit in {} bytes", num_blocks, reader.size())));
  }
  // Parsing the row count shortened `reader` from the front, so the difference is where the block
  // data starts.
  const std::size_t data_start = footer - reader.size();
  const std::size_t data_len = reader.size() - metadata_len;
  ASSIGN_OR_RETURN(auto metas_and_count,
                   deserialize_optional_index_block_metadatas(reader.subspan(data_len, metadata_len), num_rows));
  const std::vector<BlockMeta>& metas = metas_and_count.first;
  // Offsets only grow, so the end of the last block is the size all blocks need; the sum is taken
  // in 64 bits.
  const std::uint64_t needed = metas.empty() ? 0
                                             : std::uint64_t{metas.back().start_byte_offset} +
                                                   metas.back().block_variant.num_bytes_in_block();
  // Lookups read block bytes without bounds checks of their own, so data too short for its
  // metadata must be refused here.
  if (needed > data_len) {
    return quorvex::make_error(invalid_data(
        fmt::format("Optional index blocks need {} bytes, only {} remain", needed, data_len)));
  }
  return OptionalIndex(bytes.slice(data_start, data_start + data_len),
                       std::make_shared<const std::vector<BlockMeta>>(std::move(metas_and_count.first)), num_rows,
                       metas_and_count.second);
}

}  // namespace tessary::columnar
