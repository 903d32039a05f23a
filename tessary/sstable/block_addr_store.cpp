/*
 * Packs block addresses into fixed-size records plus a bit stream, and reads single addresses back
 * without unpacking the rest. The writer gathers addresses in order, fits one line to the byte
 * positions and one to the first ordinals, and stores the distances from those lines as biased
 * unsigned fields. Serializing flushes the last partial group before joining records and bits. On
 * the reading side, opening checks the records once; lookups then recompute the line and subtract
 * the bias, so both sides must agree on field order, widths and shifts.
 */
#include "tessary/sstable/block_addr_store.h"

#include <algorithm>
#include <cstring>

#include "src/common/invariant.h"
#include "tessary/bitpacker/bitpacker.h"

namespace tessary::sstable {
namespace {

// Widths above this cannot be read with one unaligned 8-byte load.
constexpr std::uint8_t MAX_READABLE_BITS = 56;

// Assembles the value byte by byte, so neither alignment nor host byte order matters. Requires n
// <= 8, since a larger shift would be undefined.
std::uint64_t load_le_n(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t low_bits_mask(std::uint8_t num_bits) {
  return num_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

// The `num_bits`-bit field at bit `bit` of `data`; bytes past the end read
// as zero.
std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t bit, std::uint8_t num_bits) {
  const std::uint64_t byte = bit / 8;
  if (byte >= data.size()) return 0;
  const std::size_t n = std::min<std::size_t>(8, data.size() - static_cast<std::size_t>(byte));
  const std::uint64_t word = load_le_n(data.data() + byte, n);
  // The field starts at most 7 bits into the word, so a 56-bit field ends by bit 63 and one load
  // is enough.
  return (word >> (bit % 8)) & low_bits_mask(num_bits);
}

// The bias added to a signed residual before packing. With width 3 it is 4, so residuals -3..3 are
// stored as 1..7.
std::uint64_t shift_of(std::uint8_t num_bits) {
  quorvex::check_invariant(num_bits >= 1 && num_bits <= 64, "address residual width out of 1..64");
  return std::uint64_t{1} << (num_bits - 1);
}

// Negates in unsigned arithmetic, which stays defined for the smallest int64 value, whose
// magnitude has no signed form.
std::uint64_t unsigned_abs(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

// Takes the points with the smallest and largest v / i and uses the slope of their sum. For
// (1,10), (2,24), (3,30) the extremes are (3,30) and (2,24), the slope is (54 + 2) / 5 = 11, and
// the residuals are -1, 2 and -3. The largest magnitude, 3, needs 2 bits, plus one for the sign,
// giving width 3. Every i must be nonzero.
SlopeFit find_best_slope(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& points) {
  // These starting values keep the divisor nonzero for an empty list, which a store block with a
  // single address produces for its ordinals; the slope is then 0.
  std::pair<std::uint64_t, std::uint64_t> low{1, 0};
  std::pair<std::uint64_t, std::uint64_t> high{1, 0};
  std::uint32_t low_slope = 0;
  std::uint32_t high_slope = 0;
  bool first = true;
  for (const auto& point : points) {
    const auto slope = static_cast<std::uint32_t>(point.second / point.first);
    // A later point wins a tie on either side.
    if (first || slope <= low_slope) {
      low = point;
      low_slope = slope;
    }
    if (first || slope >= high_slope) {
      high = point;
      high_slope = slope;
    }
    first = false;
  }
  const std::uint64_t d = low.first + high.first;
  // Adding d / 2 rounds to the nearest integer instead of down.
  const auto slope = static_cast<std::uint32_t>((low.second + high.second + d / 2) / d);
  std::uint64_t deviation = 0;
  for (const auto& [i, v] : points) {
    // The subtraction may wrap when the line lies above the point; the cast turns the wrapped
    // value back into a negative difference.
    const auto diff = static_cast<std::int64_t>(v - static_cast<std::uint64_t>(slope) * i);
    deviation = std::max(deviation, unsigned_abs(diff));
  }
  return SlopeFit{slope, static_cast<std::uint8_t>(compute_num_bits(deviation) + 1)};
}

void BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  block_addrs_.push_back(addr);
  if (block_addrs_.size() >= STORE_BLOCK_LEN) flush_block();
}

// Turns the collected addresses into one metadata record and its packed residuals, then empties
// the collection. With nothing collected it writes nothing, so repeated calls add no empty
// records.
void BlockAddrStoreWriter::flush_block() {
  const std::size_t n = block_addrs_.size();
  if (n == 0) return;
  const std::uint64_t ref_start = block_addrs_[0].byte_range.start;
  const std::uint64_t ref_ord = block_addrs_[0].first_ordinal;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> range_points;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ord_points;
  range_points.reserve(n);
  ord_points.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    range_points.emplace_back(i, block_addrs_[i].byte_range.start - ref_start);
    ord_points.emplace_back(i, block_addrs_[i].first_ordinal - ref_ord);
  }
  // The range line gets one point more than the ordinal line: the end of the last block. Other
  // ends are not stored and are read back as the start of the following block, so addresses within
  // a store block must be contiguous.
  range_points.emplace_back(n, block_addrs_[n - 1].byte_range.end - ref_start);
  const SlopeFit range_fit = find_best_slope(range_points);
  const SlopeFit ord_fit = find_best_slope(ord_points);

  // Must be taken before any residual is packed, as it is the byte position where this store
  // block's bits begin.
  put_le(buffer_block_metas_, buffer_addrs_.size(), 8);
  put_le(buffer_block_metas_, ref_start, 8);
  put_le(buffer_block_metas_, ref_ord, 8);
  put_le(buffer_block_metas_, range_fit.slope, 4);
  put_le(buffer_block_metas_, ord_fit.slope, 4);
  // The ordinal width precedes the range width, the reverse of the slopes above; block_meta reads
  // them in this order.
  buffer_block_metas_.push_back(ord_fit.num_bits);
  buffer_block_metas_.push_back(range_fit.num_bits);
  // The first address lives in the record itself, so the count covers only the packed entries, 0
  // to 127.
  put_le(buffer_block_metas_, n - 1, 2);

  const std::uint64_t range_shift = shift_of(range_fit.num_bits);
  const std::uint64_t ord_shift = shift_of(ord_fit.num_bits);
  BitPacker packer;
  for (std::size_t i = 1; i < n; ++i) {
    // Intermediate results may wrap below zero; adding the shift brings the sum back into the
    // unsigned range of the field.
    const std::uint64_t range_residual =
        range_points[i - 1].second - static_cast<std::uint64_t>(range_fit.slope) * i + range_shift;
    const std::uint64_t ord_residual =
        ord_points[i - 1].second - static_cast<std::uint64_t>(ord_fit.slope) * i + ord_shift;
    packer.write(range_residual, range_fit.num_bits, buffer_addrs_);
    packer.write(ord_residual, ord_fit.num_bits, buffer_addrs_);
  }
  const std::uint64_t end_residual =
      range_points.back().second - static_cast<std::uint64_t>(range_fit.slope) * n + range_shift;
  // The closing field has no ordinal beside it. It sits where the range field of a next entry
  // would be, so get needs no special case for the last block.
  packer.write(end_residual, range_fit.num_bits, buffer_addrs_);
  // Ends the bits on a whole byte, which the byte offset of the next record relies on.
  packer.flush(buffer_addrs_);
  block_addrs_.clear();
}

void BlockAddrStoreWriter::serialize(std::vector<std::uint8_t>& out) {
  flush_block();
  put_le(out, buffer_block_metas_.size(), 8);
  out.insert(out.end(), buffer_block_metas_.begin(), buffer_block_metas_.end());
  out.insert(out.end(), buffer_addrs_.begin(), buffer_addrs_.end());
}

std::optional<BlockAddrStore> BlockAddrStore::open(OwnedBytes block_meta_bytes, OwnedBytes addr_bytes) {
  if (block_meta_bytes.len() % BLOCK_META_NUM_BYTES != 0) return std::nullopt;
  BlockAddrStore store(std::move(block_meta_bytes), std::move(addr_bytes));
  for (std::size_t s = 0; s < store.num_store_blocks(); ++s) {
    const BlockAddrBlockMetadata meta = store.block_meta(s);
    if (meta.offset > store.addr_bytes_.len()) return std::nullopt;
    if (meta.range_start_nbits < 1 || meta.range_start_nbits > MAX_READABLE_BITS) return std::nullopt;
    if (meta.first_ordinal_nbits < 1 || meta.first_ordinal_nbits > MAX_READABLE_BITS) return std::nullopt;
    if (meta.block_len >= STORE_BLOCK_LEN) return std::nullopt;
  }
  return store;
}

BlockAddrBlockMetadata BlockAddrStore::block_meta(std::size_t store_block) const {
  const std::uint8_t* p = block_meta_bytes_.data() + store_block * BLOCK_META_NUM_BYTES;
  BlockAddrBlockMetadata meta;
  meta.offset = load_le_n(p, 8);
  meta.ref_block_addr.byte_range_start = load_le_n(p + 8, 8);
  meta.ref_block_addr.first_ordinal = load_le_n(p + 16, 8);
  meta.range_start_slope = static_cast<std::uint32_t>(load_le_n(p + 24, 4));
  meta.first_ordinal_slope = static_cast<std::uint32_t>(load_le_n(p + 28, 4));
  meta.first_ordinal_nbits = p[32];
  meta.range_start_nbits = p[33];
  meta.block_len = static_cast<std::uint16_t>(load_le_n(p + 34, 2));
  // Derived, never stored; widths outside 1..64 (refused by `open`) get no
  // shift.
  const auto derived_shift = [](std::uint8_t num_bits) {
    const std::uint64_t shift = num_bits >= 1 && num_bits <= 64 ? std::uint64_t{1} << (num_bits - 1) : 0;
    return static_cast<std::int64_t>(shift);
  };
  meta.range_shift = derived_shift(meta.range_start_nbits);
  meta.ordinal_shift = derived_shift(meta.first_ordinal_nbits);
  return meta;
}

// Splits the id into a store block and an entry: id 300 is entry 44 of store block 2. Entry 0
// comes from the record, the others from their packed fields.
std::optional<BlockAddr> BlockAddrStore::get(std::uint64_t block_id) const {
  const std::uint64_t s = block_id / STORE_BLOCK_LEN;
  const std::uint64_t e = block_id % STORE_BLOCK_LEN;
  if (s >= num_store_blocks()) return std::nullopt;
  const BlockAddrBlockMetadata meta = block_meta(static_cast<std::size_t>(s));
  quorvex::check_invariant(meta.range_start_nbits <= MAX_READABLE_BITS && meta.first_ordinal_nbits <= MAX_READABLE_BITS,
                           "assertion failed: num_bits <= 56");
  // Entry 0 exists in every record, and testing e >= 1 first keeps e - 1 from wrapping.
  if (e >= 1 && e - 1 >= meta.block_len) return std::nullopt;
  const auto data = addr_bytes_.as_slice().subspan(static_cast<std::size_t>(meta.offset));
  const std::uint8_t rw = meta.range_start_nbits;
  const std::uint8_t ow = meta.first_ordinal_nbits;
  const std::uint64_t entry_bits = static_cast<std::uint64_t>(rw) + ow;
  // The furthest field needed is the range field after entry e, ending at bit e * entry_bits + rw.
  // With e = 2, rw = 3 and ow = 2 that is 13 bits, so 2 bytes must be present.
  if (data.size() < (e * entry_bits + rw + 7) / 8) return std::nullopt;
  const std::uint64_t ref_start = meta.ref_block_addr.byte_range_start;
  const std::uint64_t range_shift = static_cast<std::uint64_t>(meta.range_shift);
  const std::uint64_t slope = meta.range_start_slope;
  BlockAddr addr;
  if (e == 0) {
    addr.byte_range.start = ref_start;
    addr.first_ordinal = meta.ref_block_addr.first_ordinal;
  } else {
    // Packed entries start at 1, so entry e begins after e - 1 range and ordinal pairs.
    const std::uint64_t r = (e - 1) * entry_bits;
    addr.byte_range.start = ref_start + slope * e + read_bits(data, r, rw) - range_shift;
    addr.first_ordinal = meta.ref_block_addr.first_ordinal + static_cast<std::uint64_t>(meta.first_ordinal_slope) * e +
                         read_bits(data, r + rw, ow) - static_cast<std::uint64_t>(meta.ordinal_shift);
  }
  addr.byte_range.end = ref_start + slope * (e + 1) + read_bits(data, e * entry_bits, rw) - range_shift;
  return addr;
}

// Searches twice: first over the reference ordinals in the records, then over the packed ordinals
// of the one store block chosen. Both need ordinals in ascending order.
std::uint64_t BlockAddrStore::binary_search_ord(std::uint64_t ord) const {
  const std::size_t count = num_store_blocks();
  if (count == 0) return 0;
  const auto ref_ord = [&](std::size_t s) {
    return load_le_n(block_meta_bytes_.data() + s * BLOCK_META_NUM_BYTES + 16, 8);
  };
  // First store block whose reference ordinal is above `ord`.
  std::size_t lo = 0;
  std::size_t hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ref_ord(mid) <= ord) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With references 0, 1000 and 2000, ordinal 1500 gives lo = 2 and so store block 1. An ordinal
  // below every reference stays in store block 0.
  const std::size_t s = lo == 0 ? 0 : lo - 1;
  if (ref_ord(s) == ord) return static_cast<std::uint64_t>(s) * STORE_BLOCK_LEN;

  const BlockAddrBlockMetadata meta = block_meta(s);
  const auto data = addr_bytes_.as_slice().subspan(std::min<std::size_t>(meta.offset, addr_bytes_.len()));
  const std::uint64_t entry_bits = static_cast<std::uint64_t>(meta.range_start_nbits) + meta.first_ordinal_nbits;
  const auto entry_ord = [&](std::uint64_t e) {
    const std::uint64_t bit = (e - 1) * entry_bits + meta.range_start_nbits;
    return meta.ref_block_addr.first_ordinal + static_cast<std::uint64_t>(meta.first_ordinal_slope) * e +
           read_bits(data, bit, meta.first_ordinal_nbits) - static_cast<std::uint64_t>(meta.ordinal_shift);
  };
  // First entry among 1..block_len whose first ordinal is at least `ord`.
  std::uint64_t first = 1;
  // One past the last entry, meaning that every packed ordinal is below the target.
  std::uint64_t last = static_cast<std::uint64_t>(meta.block_len) + 1;
  while (first < last) {
    const std::uint64_t mid = first + (last - first) / 2;
    if (entry_ord(mid) < ord) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  // The entry before the first one not below the target contains it, unless that one matches
  // exactly. A result of 0 is the reference entry.
  std::uint64_t entry = first - 1;
  if (first <= meta.block_len && entry_ord(first) == ord) entry = first;
  return static_cast<std::uint64_t>(s) * STORE_BLOCK_LEN + entry;
}

}  // namespace tessary::sstable
