/*
 * Opens a sorted-string table from its footer inward and turns key bounds into the bytes a stream
 * must read. `open` checks the footer, splits the blocks from the index and loads the index in the
 * form the footer's version calls for. `select` asks that index for block addresses, then fetches
 * one contiguous run of whole blocks through `read_range`; keys outside the bounds are left for
 * the streamer to drop.
 */
#include "tessary/sstable/dictionary.h"

#include <algorithm>

#include <fmt/format.h>

#include "tessary/common/file_slice.h"

namespace tessary::sstable::detail {
namespace {

constexpr std::size_t FOOTER_LEN = 20;

// Little-endian: bytes 02 01 give 0x0102. The caller ensures that `at + n` stays inside `bytes`
// and that n is at most 8.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

}  // namespace

IoResult<std::shared_ptr<const Table>> Table::open(const FileSlice& slice) {
  const std::size_t num_bytes = slice.len();
  if (num_bytes < FOOTER_LEN) return quorvex::make_error(sstable_corruption());
  auto [body, footer] = slice.split_from_end(FOOTER_LEN);
  ASSIGN_OR_RETURN(const OwnedBytes footer_bytes, footer.read_bytes());
  if (footer_bytes.len() != FOOTER_LEN) return quorvex::make_error(sstable_corruption());
  const std::uint64_t index_offset = load_le(footer_bytes.as_slice(), 0, 8);
  const std::uint64_t num_terms = load_le(footer_bytes.as_slice(), 8, 8);
  const auto version = static_cast<std::uint32_t>(load_le(footer_bytes.as_slice(), 16, 4));
  if (version != 2 && version != 3) {
    return quorvex::make_error(
        IoError(IoErrorKind::Other, fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
  }
  // Must come before the split: it keeps the offset inside the body, which also makes the
  // narrowing to size_t lossless.
  if (index_offset > body.len()) return quorvex::make_error(sstable_corruption());
  const auto sstable_len = static_cast<std::size_t>(index_offset);
  auto [blocks, index_slice] = body.split(sstable_len);
  ASSIGN_OR_RETURN(OwnedBytes index_bytes, index_slice.read_bytes());

  std::optional<SSTableIndex> index;
  if (version == 2) {
    // Index keys are block last keys, each no longer than its block.
    const std::size_t max_key_bytes = sstable_len + index_bytes.len();
    auto v2 = SSTableIndexV2::load(std::move(index_bytes), max_key_bytes);
    if (!v2) return quorvex::make_error(sstable_corruption());
    index.emplace(std::move(*v2));
  } else {
    if (index_bytes.len() < 8) return quorvex::make_error(sstable_corruption());
    auto [index_body, fst_len_bytes] = index_bytes.rsplit(8);
    const std::uint64_t fst_len = load_le(fst_len_bytes.as_slice(), 0, 8);
    if (fst_len == 0) {
      // A zero FST length stands for a single block: it spans all block bytes and starts at
      // ordinal 0.
      index.emplace(SSTableIndexV3Empty{BlockAddr{ByteRange{0, index_offset}, 0}});
    } else {
      auto v3 = SSTableIndexV3::load(std::move(index_body), fst_len);
      if (!v3) return quorvex::make_error(sstable_corruption());
      index.emplace(std::move(*v3));
    }
  }
  return std::shared_ptr<const Table>(std::make_shared<Table>(std::make_shared<const FileSlice>(std::move(blocks)),
                                                              sstable_len, std::move(*index), num_bytes, num_terms));
}

IoResult<std::shared_ptr<const Table>> Table::from_bytes(OwnedBytes bytes) {
  return open(FileSlice::from_owned_bytes(std::move(bytes)));
}

IoResult<OwnedBytes> Table::read_range(std::uint64_t start, std::uint64_t end) const {
  if (start > end || end > sstable_len_) return quorvex::make_error(sstable_corruption());
  return sstable_slice_->read_bytes_slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

IoResult<std::optional<Table::Selection>> Table::select(const KeyBound& lower, const KeyBound& upper,
                                                        std::optional<std::uint64_t> limit) const {
  std::optional<std::uint64_t> first_block;
  if (lower.kind() != KeyBound::Kind::Unbounded) {
    ASSIGN_OR_RETURN(first_block, index_.locate_with_key(lower.key()));
    // The lower key lies past the last block, so nothing can be in range. An upper key past the
    // last block instead leaves `last_block` unset, and without a limit the read runs to the end.
    if (!first_block) return std::optional<Selection>();
  }
  std::optional<std::uint64_t> last_block;
  if (upper.kind() != KeyBound::Kind::Unbounded) {
    ASSIGN_OR_RETURN(last_block, index_.locate_with_key(upper.key()));
  }
  std::uint64_t start = 0;
  std::uint64_t first_ordinal = 0;
  if (first_block) {
    const auto addr = index_.get_block(*first_block);
    // The index named a block it does not hold.
    if (!addr) return quorvex::make_error(sstable_corruption());
    start = addr->byte_range.start;
    first_ordinal = addr->first_ordinal;
  }
  if (limit) {
    // The limit counts from the second block, because the lower bound may fall on the last key of
    // the first. With blocks starting at ordinals 0, 100 and 200, a lower bound in block 0 and
    // limit 50, the target is ordinal 150, so blocks 0 and 1 are read.
    const std::uint64_t second_block = first_block ? *first_block + 1 : 0;
    if (const auto addr = index_.get_block(second_block)) {
      const std::uint64_t ordinal_limit =
          *limit > UINT64_MAX - addr->first_ordinal ? UINT64_MAX : addr->first_ordinal + *limit;
      const std::uint64_t limit_block = index_.locate_with_ord(ordinal_limit);
      last_block = last_block ? std::min(*last_block, limit_block) : limit_block;
    }
  }
  std::uint64_t end = sstable_len_;
  if (last_block) {
    if (const auto addr = index_.get_block(*last_block)) end = addr->byte_range.end;
  }
  // Tested before the empty-range check, so that a start address past the blocks is reported as
  // corruption and not as an empty selection.
  if (start > sstable_len_ || end > sstable_len_) return quorvex::make_error(sstable_corruption());
  // An upper bound below the lower one ends before the first block starts:
  // nothing is in range.
  if (end < start) return std::optional<Selection>();
  ASSIGN_OR_RETURN(OwnedBytes bytes, read_range(start, end));
  return std::optional<Selection>(Selection{std::move(bytes), first_ordinal});
}

}  // namespace tessary::sstable::detail
