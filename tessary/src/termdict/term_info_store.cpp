// Byte layout: docs/format/term_dictionary.md.
#include "tessary/src/termdict/term_info_store.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tessary/bitpacker/bitpacker.h"

namespace tessary::termdict {
namespace {

// Packs the `TermInfo` of consecutive terms into blocks and reads a single one back by ordinal
// without decoding its neighbours. The writer collects terms until a block is full or the store is
// serialized, then emits a metadata entry and bit-packed records. On the read side `get` finds the
// metadata entry by division and hands the block's bits to `deserialize_term_info`. Both sides
// rely on the same field order and widths, so a change to one needs the matching change in the
// other.
std::uint64_t load_le_n(std::span<const std::uint8_t> bytes, std::size_t n) {
  if (n == 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data(), 8);
    return le64toh(w);
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

IoError corrupted(std::string message) { return invalid_data(std::move(message)); }

}  // namespace

void TermInfoStoreWriter::append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v, 8); }

// The order and widths, 8+4+8+4+8+4+1+1+1 = 39 bytes, must match the fixed positions in
// `deserialize`. Ranges go out as start and length, and `append_le` drops the high bytes of a
// value too wide for its field.
void TermInfoBlockMeta::serialize(std::vector<std::uint8_t>& out) const {
  append_le(out, offset, 8);
  append_le(out, ref_term_info.doc_freq, 4);
  append_le(out, ref_term_info.postings_range.start, 8);
  append_le(out, ref_term_info.postings_range.len(), 4);
  append_le(out, ref_term_info.positions_range.start, 8);
  append_le(out, ref_term_info.positions_range.len(), 4);
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

TermInfoBlockMeta TermInfoBlockMeta::deserialize(std::span<const std::uint8_t> bytes) {
  TermInfoBlockMeta m;
  m.offset = load_le_n(bytes.subspan(0), 8);
  m.ref_term_info.doc_freq = static_cast<std::uint32_t>(load_le_n(bytes.subspan(8), 4));
  const std::uint64_t postings_start = load_le_n(bytes.subspan(12), 8);
  const std::uint64_t postings_len = load_le_n(bytes.subspan(20), 4);
  const std::uint64_t positions_start = load_le_n(bytes.subspan(24), 8);
  const std::uint64_t positions_len = load_le_n(bytes.subspan(32), 4);
  // Ranges read from a file may wrap; unsigned arithmetic keeps that defined.
  m.ref_term_info.postings_range = ByteRange{postings_start, postings_start + postings_len};
  m.ref_term_info.positions_range = ByteRange{positions_start, positions_start + positions_len};
  m.doc_freq_nbits = bytes[36];
  m.postings_offset_nbits = bytes[37];
  m.positions_offset_nbits = bytes[38];
  return m;
}

IoResult<std::uint64_t> extract_bits(std::span<const std::uint8_t> data, std::uint64_t bit_pos,
                                     std::uint8_t num_bits) {
  // A field may begin up to 7 bits into its first byte, and 7 + 56 = 63 bits still fit in the one
  // 8-byte word loaded below.
  if (num_bits > 56) return quorvex::make_error(corrupted("assertion failed: num_bits <= 56"));
  if (num_bits == 0) return std::uint64_t{0};
  const std::uint64_t total_bits = std::uint64_t{data.size()} * 8;
  // Rules out a position past the end first, then subtracts: the sum `bit_pos + num_bits` could
  // wrap for a huge `bit_pos` and pass the test.
  if (bit_pos > total_bits || total_bits - bit_pos < num_bits) {
    return quorvex::make_error(corrupted("term info records reach beyond the term-info bits"));
  }
  const std::size_t byte = static_cast<std::size_t>(bit_pos / 8);
  const std::size_t avail = std::min<std::size_t>(8, data.size() - byte);
  const std::uint64_t word = load_le_n(data.subspan(byte), avail);
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  return (word >> (bit_pos % 8)) & mask;
}

IoResult<TermInfoStore> TermInfoStore::open(OwnedBytes data) {
  if (data.len() < 16) {
    return quorvex::make_error(
        corrupted(fmt::format("term info store of {} bytes is shorter than its 16-byte head", data.len())));
  }
  const auto head = data.as_slice();
  const std::uint64_t meta_len = load_le_n(head, 8);
  const std::uint64_t num_terms = load_le_n(head.subspan(8), 8);
  OwnedBytes rest = data.slice(16, data.len());
  // Must precede the split, which cuts at this length. The term count is not compared with the
  // metadata here; `get` tests on each lookup that the block's entry exists.
  if (meta_len > rest.len()) {
    return quorvex::make_error(corrupted(
        fmt::format("term info store metadata length {} exceeds the {} bytes of the store", meta_len, rest.len())));
  }
  TermInfoStore store;
  store.num_terms_ = num_terms;
  auto [metas, bits] = rest.split(static_cast<std::size_t>(meta_len));
  store.block_meta_bytes_ = std::move(metas);
  store.term_info_bytes_ = std::move(bits);
  return store;
}

namespace {

// `num_bits` (at most 56) bits at bit `pos` of `data`; the caller has
// checked that they lie inside it. Reads 8 bytes when they are there,
// otherwise what is left (the missing high bytes count as 0).
inline std::uint64_t bits_at(std::span<const std::uint8_t> data, std::uint64_t pos, std::uint8_t num_bits) {
  const std::size_t byte = static_cast<std::size_t>(pos / 8);
  std::uint64_t word = 0;
  if (data.size() - byte >= 8) {
    std::memcpy(&word, data.data() + byte, 8);
    word = le64toh(word);
  } else {
    word = load_le_n(data.subspan(byte), data.size() - byte);
  }
  return (word >> (pos % 8)) & ((std::uint64_t{1} << num_bits) - 1);
}

}  // namespace

IoResult<TermInfo> TermInfoBlockMeta::deserialize_term_info(std::span<const std::uint8_t> data,
                                                           std::size_t inner_offset) const {
  const std::uint64_t k = inner_offset;
  const std::uint8_t p = postings_offset_nbits;
  const std::uint8_t q = positions_offset_nbits;
  const std::uint8_t d = doc_freq_nbits;
  // The widths may come from a file, so they are tested before use. The limit also keeps `w` at
  // 168 or less, so `w * k` cannot overflow for k up to 255.
  if (p > 56 || q > 56 || d > 56) return quorvex::make_error(corrupted("assertion failed: num_bits <= 56"));
  const std::uint64_t w = std::uint64_t{p} + q + d;
  // The furthest field read is the next record's positions start; checking
  // it once lets the five extractions below go unchecked.
  if (w * k + p + q > std::uint64_t{data.size()} * 8) {
    return quorvex::make_error(corrupted("term info records reach beyond the term-info bits"));
  }
  // With widths p = 5, q = 4 and d = 3 a record takes 12 bits. Term 2 of the block then has its
  // starts at bits 12 and 17, its document frequency at bit 21, and its ends, which are the next
  // record's starts, at bits 24 and 29.
  const std::uint64_t start_bit = w * (k - 1);
  const std::uint64_t end_bit = w * k;
  const TermInfo& r = ref_term_info;
  TermInfo info;
  info.doc_freq = static_cast<std::uint32_t>(d == 0 ? 0 : bits_at(data, start_bit + p + q, d));
  const std::uint64_t ps = p == 0 ? 0 : bits_at(data, start_bit, p);
  const std::uint64_t pe = p == 0 ? 0 : bits_at(data, end_bit, p);
  const std::uint64_t qs = q == 0 ? 0 : bits_at(data, start_bit + p, q);
  const std::uint64_t qe = q == 0 ? 0 : bits_at(data, end_bit + p, q);
  info.postings_range = ByteRange{r.postings_range.start + ps, r.postings_range.start + pe};
  info.positions_range = ByteRange{r.positions_range.start + qs, r.positions_range.start + qe};
  return info;
}

IoResult<TermInfo> TermInfoStore::get(std::uint64_t term_ord) const {
  if (term_ord >= num_terms_) {
    return quorvex::make_error(
        corrupted(fmt::format("term ordinal {} is beyond the {} terms of the dictionary", term_ord, num_terms_)));
  }
  // Ordinal 600 is term 88 of block 2, whose metadata starts at byte 78. Dividing by 256 first
  // keeps the product with 39 below the u64 limit.
  const std::uint64_t block_id = term_ord / TERM_INFO_BLOCK_LEN;
  const std::uint64_t meta_start = block_id * TERM_INFO_BLOCK_META_LEN;
  const std::size_t metas_len = block_meta_bytes_.len();
  if (meta_start > metas_len || metas_len - meta_start < TERM_INFO_BLOCK_META_LEN) {
    return quorvex::make_error(corrupted("Failed to deserialize terminfoblockmeta"));
  }
  const TermInfoBlockMeta meta = TermInfoBlockMeta::deserialize(
      block_meta_bytes_.as_slice().subspan(static_cast<std::size_t>(meta_start), TERM_INFO_BLOCK_META_LEN));
  const std::uint64_t k = term_ord % TERM_INFO_BLOCK_LEN;
  // The first term is whole in the metadata and has no packed record; passing 0 on would make `k -
  // 1` wrap in `deserialize_term_info`.
  if (k == 0) return meta.ref_term_info;
  const auto all_bits = term_info_bytes_.as_slice();
  if (meta.offset > all_bits.size()) {
    return quorvex::make_error(corrupted("term info block offset is beyond the term-info bits"));
  }
  return meta.deserialize_term_info(all_bits.subspan(static_cast<std::size_t>(meta.offset)), static_cast<std::size_t>(k));
}

TermInfoStoreWriter::TermInfoStoreWriter() { term_infos_.reserve(TERM_INFO_BLOCK_LEN); }

IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& term_info) {
  const bool ordered = term_info.postings_range.start <= term_info.postings_range.end &&
                       term_info.positions_range.start <= term_info.positions_range.end;
  // An empty buffer accepts any start, because each block's reference carries absolute starts;
  // contiguity matters only between terms of one block. Both checks come before any change, so a
  // refused term leaves the writer as it was.
  const bool contiguous = term_infos_.empty() ||
                          (term_infos_.back().postings_range.end == term_info.postings_range.start &&
                           term_infos_.back().positions_range.end == term_info.positions_range.start);
  if (!ordered || !contiguous) {
    return quorvex::make_error(IoError(IoErrorKind::InvalidInput,
                                       "term info ranges must start where the previous term's ranges end"));
  }
  num_terms_ += 1;
  term_infos_.push_back(term_info);
  if (term_infos_.size() >= TERM_INFO_BLOCK_LEN) TRY(flush_block());
  return {};
}

IoResult<void> TermInfoStoreWriter::flush_block() {
  // `serialize` flushes even when the last block was just completed, for example after exactly 256
  // terms; an empty buffer must then add no metadata entry.
  if (term_infos_.empty()) return {};
  const TermInfo& ref = term_infos_.front();
  const TermInfo& last = term_infos_.back();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  // Only the reference stores lengths, in 4 bytes each; the later terms are stored as offsets and
  // need no such limit on their lengths.
  if (ref.postings_range.len() > u32_max || ref.positions_range.len() > u32_max) {
    return quorvex::make_error(IoError(IoErrorKind::Other, "assertion failed: num_bytes <= u32::MAX as usize"));
  }
  std::uint32_t max_doc_freq = 0;
  // Skips the reference, whose frequency is kept whole in the metadata and need not widen the
  // packed field.
  for (std::size_t i = 1; i < term_infos_.size(); ++i) max_doc_freq = std::max(max_doc_freq, term_infos_[i].doc_freq);

  TermInfoBlockMeta meta;
  meta.offset = buffer_term_infos_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = compute_num_bits(max_doc_freq);
  // Ranges in a block are contiguous, so the last end is the largest offset written and one width
  // fits them all.
  meta.postings_offset_nbits = compute_num_bits(last.postings_range.end - ref.postings_range.start);
  meta.positions_offset_nbits = compute_num_bits(last.positions_range.end - ref.positions_range.start);
  meta.serialize(buffer_block_metas_);

  BitPacker packer;
  // Postings 100..110, 110..130 and 130..135 are packed as offsets 10, 30 and, after the loop, 35.
  // The reader pairs neighbours: 10 and 30 give back 110..130.
  for (std::size_t i = 1; i < term_infos_.size(); ++i) {
    const TermInfo& t = term_infos_[i];
    packer.write(t.postings_range.start - ref.postings_range.start, meta.postings_offset_nbits, buffer_term_infos_);
    packer.write(t.positions_range.start - ref.positions_range.start, meta.positions_offset_nbits,
                 buffer_term_infos_);
    packer.write(t.doc_freq, meta.doc_freq_nbits, buffer_term_infos_);
  }
  // The last term has no successor to supply its end, so a closing pair without a document
  // frequency stands where the next record's starts would be.
  packer.write(last.postings_range.end - ref.postings_range.start, meta.postings_offset_nbits, buffer_term_infos_);
  packer.write(last.positions_range.end - ref.positions_range.start, meta.positions_offset_nbits,
               buffer_term_infos_);
  // Writes out the bits the packer still holds, so that the next block's `offset`, which counts
  // whole bytes, points at its first record.
  packer.flush(buffer_term_infos_);
  term_infos_.clear();
  return {};
}

}  // namespace tessary::termdict
