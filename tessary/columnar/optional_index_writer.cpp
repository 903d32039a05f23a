// Byte layout: docs/format/tessary_column_index.md.
#include "tessary/columnar/optional_index.h"

#include <array>
#include <bit>

#include "src/common/invariant.h"
#include "tessary/common/vint.h"

namespace tessary::columnar {

namespace {

// Shifts put the low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_miniblock(std::uint8_t* p, std::uint64_t bitvec, std::uint16_t rank) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bitvec >> (8 * i));
  put_u16(p + 8, rank);
}

}  // namespace

std::array<std::uint8_t, 4> SerializedBlockMeta::to_bytes() const {
  quorvex::check_invariant(num_non_null_rows > 0, "assertion failed: self.num_non_null_rows > 0");
  std::array<std::uint8_t, 4> bytes;
  put_u16(bytes.data(), block_id);
  // A full block has 65,536 rows, one more than a u16 holds, so the count is stored less one:
  // 65,536 becomes 0xFFFF. The check above keeps a zero count from wrapping to that same value.
  put_u16(bytes.data() + 2, static_cast<std::uint16_t>(num_non_null_rows - 1));
  return bytes;
}

IoResult<void> serialize_optional_index_block(std::span<const std::uint16_t> in_block_rows, Write& output) {
  // The limit is where the two forms meet in size: 5,119 rows take 10,238 bytes as u16, while a
  // dense block takes 10,240 for any number of rows.
  if (in_block_rows.size() < DENSE_BLOCK_THRESHOLD) {
    std::vector<std::uint8_t> bytes(2 * in_block_rows.size());
    for (std::size_t i = 0; i < in_block_rows.size(); ++i) put_u16(bytes.data() + 2 * i, in_block_rows[i]);
    return output.write_all(bytes);
  }
  // Every miniblock is written, empty ones with the rank reached so far.
  std::vector<std::uint8_t> bytes(DENSE_BLOCK_NUM_BYTES);
  std::uint32_t m = 0;
  std::uint64_t bitvec = 0;
  std::uint16_t rank = 0;
  // Writes miniblock `m` with the rank from before its own bits, then fills the gap up to `next`.
  // With 3 rows in miniblock 0 and `next` = 4, miniblock 0 gets rank 0 and miniblocks 1 to 3 get
  // no bits and rank 3.
  const auto close_miniblocks_until = [&](std::uint32_t next) {
    put_miniblock(bytes.data() + m * MINIBLOCK_NUM_BYTES, bitvec, rank);
    // In a full block the last miniblock has rank 65,472, which still fits; the sum wraps to 0
    // only after that, when no miniblock is left to write.
    rank = static_cast<std::uint16_t>(rank + std::popcount(bitvec));
    for (std::uint32_t k = m + 1; k < next; ++k) put_miniblock(bytes.data() + k * MINIBLOCK_NUM_BYTES, 0, rank);
    bitvec = 0;
    m = next;
  };
  for (const std::uint16_t v : in_block_rows) {
    // Needs ascending rows, since a row of an earlier miniblock would set its bit in the current
    // one. Row 200 belongs to miniblock 3, bit 8.
    if (std::uint32_t{v} >> 6 > m) close_miniblocks_until(v >> 6);
    bitvec |= std::uint64_t{1} << (v & 63);
  }
  close_miniblocks_until(NUM_MINIBLOCKS);
  return output.write_all(bytes);
}

IoResult<void> serialize_optional_index(const Iterable<std::uint32_t>& non_null_rows, std::uint32_t num_rows,
                                        Write& output) {
  std::vector<std::uint8_t> header;
  vint_serialize_into_vec(num_rows, header);
  TRY(output.write_all(header));

  // Each block is written as soon as it is complete, while its meta waits here for the footer.
  std::vector<SerializedBlockMeta> metas;
  std::vector<std::uint16_t> block;
  block.reserve(ELEMENTS_PER_BLOCK);
  const std::unique_ptr<ValueCursor<std::uint32_t>> cursor = non_null_rows.boxed_iter();
  std::array<std::uint32_t, 512> batch;
  bool first = true;
  std::uint32_t previous = 0;
  while (const std::size_t n = cursor->next(batch)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t row = batch[i];
      // `first` lets row 0 pass while `previous` is still 0. Strict order also keeps the rows of a
      // block together and their number within 65,536.
      quorvex::check_invariant(row < num_rows && (first || row > previous),
                               "optional index rows must be strictly increasing and below num_rows");
      const auto block_id = static_cast<std::uint16_t>(row >> 16);
      // `first` must be tested before `metas.back()`, because `metas` is still empty at the first
      // row. Row 70,000 opens block 1 and is kept there as 4,464.
      if (first || block_id != metas.back().block_id) {
        if (!first) {
          TRY(serialize_optional_index_block(block, output));
          block.clear();
        }
        metas.push_back(SerializedBlockMeta{block_id, 0});
      }
      block.push_back(static_cast<std::uint16_t>(row & 0xFFFF));
      ++metas.back().num_non_null_rows;
      previous = row;
      first = false;
    }
  }
  // The loop writes a block only when the next one begins, so the last is written here. Without
  // rows there is no block, and the footer is just a zero count.
  if (!block.empty()) TRY(serialize_optional_index_block(block, output));
  // At most 32,768 blocks of a segment's rows (fewer than 2^31) are
  // non-empty; the u16 count could not hold 65,536.
  quorvex::check_invariant(metas.size() <= 0xFFFF, "optional index has more non-empty blocks than a u16 counts");
  std::vector<std::uint8_t> footer;
  footer.reserve(4 * metas.size() + 2);
  for (const SerializedBlockMeta& meta : metas) {
    const std::array<std::uint8_t, 4> bytes = meta.to_bytes();
    footer.insert(footer.end(), bytes.begin(), bytes.end());
  }
  footer.push_back(static_cast<std::uint8_t>(metas.size()));
  footer.push_back(static_cast<std::uint8_t>(metas.size() >> 8));
  return output.write_all(footer);
}

}  // namespace tessary::columnar
