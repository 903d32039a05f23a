// The term-info store: the `TermInfo` of every term of a field, addressed
// by term ordinal (byte layout: docs/format/term_dictionary.md).
//
// Terms are grouped in blocks of 256. Each block keeps its first term's
// `TermInfo` whole (the reference) and, for the others, fixed-width
// bit-packed offsets from that reference, so any ordinal is answered with
// one 39-byte metadata read and at most five bit extractions.
//
// Ownership: a `TermInfoStore` holds its bytes through shared `OwnedBytes`
// (usually slices of a memory-mapped term file); copies share them.
//
// Errors: `open` fails with InvalidData when the head or the metadata
// length does not fit the bytes. `get` never reads outside the bytes: an
// ordinal at or beyond `num_terms`, a block whose metadata is missing
// ("Failed to deserialize terminfoblockmeta"), a width above 56 bits
// ("assertion failed: num_bits <= 56") or records beyond the bits give an
// InvalidData error of that lookup.
//
// Thread safety: `TermInfoStore` is immutable and may be read by any number
// of threads at once; a `TermInfoStoreWriter` belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/termdict/term_info.h"

namespace tessary::termdict {

// Terms per block of the store.
inline constexpr std::size_t TERM_INFO_BLOCK_LEN = 256;
// Bytes of one serialized `TermInfoBlockMeta`.
inline constexpr std::size_t TERM_INFO_BLOCK_META_LEN = 39;

struct TermInfoBlockMeta {
  // Position of the block's records inside the term-info bits.
  std::uint64_t offset = 0;
  // The block's first term.
  TermInfo ref_term_info;
  std::uint8_t doc_freq_nbits = 0;
  std::uint8_t postings_offset_nbits = 0;
  std::uint8_t positions_offset_nbits = 0;

  // Appends the 39 bytes. The reference lengths must fit in u32 (checked by
  // the writer before it gets here).
  void serialize(std::vector<std::uint8_t>& out) const;
  // Reads the 39 bytes at the front of `bytes`; requires
  // bytes.size() >= TERM_INFO_BLOCK_META_LEN.
  [[nodiscard]] static TermInfoBlockMeta deserialize(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::size_t num_bits() const {
    return std::size_t{doc_freq_nbits} + postings_offset_nbits + positions_offset_nbits;
  }
  // The `TermInfo` of term `inner_offset` (1..255) of the block, from the
  // block's records in `data` (the records start at byte 0 of `data`).
  // InvalidData for a width above 56 or records beyond `data`.
  [[nodiscard]] IoResult<TermInfo> deserialize_term_info(std::span<const std::uint8_t> data,
                                                         std::size_t inner_offset) const;

  friend bool operator==(const TermInfoBlockMeta&, const TermInfoBlockMeta&) = default;
};

// `num_bits` bits of `data` starting at bit `bit_pos`, least significant
// first, from little-endian 8-byte loads (bytes past the end count as 0).
// Widths above 56 are refused with "assertion failed: num_bits <= 56", and
// bits past the end of `data` are refused as corrupted data.
[[nodiscard]] IoResult<std::uint64_t> extract_bits(std::span<const std::uint8_t> data, std::uint64_t bit_pos,
                                                   std::uint8_t num_bits);

class TermInfoStore {
 public:
  TermInfoStore() = default;

  // Reads the 16-byte head of the store's bytes; nothing else is read.
  [[nodiscard]] static IoResult<TermInfoStore> open(OwnedBytes data);

  [[nodiscard]] std::uint64_t num_terms() const { return num_terms_; }
  // The `TermInfo` of term ordinal `term_ord`.
  [[nodiscard]] IoResult<TermInfo> get(std::uint64_t term_ord) const;

 private:
  std::uint64_t num_terms_ = 0;
  OwnedBytes block_meta_bytes_;
  OwnedBytes term_info_bytes_;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Appends the `TermInfo` of the next term. Within a block, a term's ranges
  // must start where the previous term's ended (the format stores only
  // starts); ranges that break this, or whose start lies after their end,
  // are refused with InvalidInput. A block reference whose postings or
  // positions length exceeds u32 fails with Other "assertion failed:
  // num_bytes <= u32::MAX as usize".
  [[nodiscard]] IoResult<void> write_term_info(const TermInfo& term_info);

  [[nodiscard]] std::uint64_t num_terms() const { return num_terms_; }

  // Flushes the pending block and writes the whole store (u64 metadata
  // length, u64 number of terms, metadata, bits) to `sink`, which offers
  // `write_all(std::span<const std::uint8_t>)` returning a Result; its
  // error is turned into an `IoError` by `to_io_error`. Returns the number
  // of bytes written.
  template <class Sink, class ToIoError>
  [[nodiscard]] IoResult<std::uint64_t> serialize(Sink& sink, ToIoError to_io_error) {
    TRY(flush_block());
    std::vector<std::uint8_t> head;
    head.reserve(16);
    append_u64(head, buffer_block_metas_.size());
    append_u64(head, num_terms_);
    for (const std::vector<std::uint8_t>* part : {&head, &buffer_block_metas_, &buffer_term_infos_}) {
      auto r = sink.write_all(std::span<const std::uint8_t>(*part));
      if (!r) return quorvex::make_error(to_io_error(std::move(r).error()));
    }
    return static_cast<std::uint64_t>(head.size() + buffer_block_metas_.size() + buffer_term_infos_.size());
  }

  static void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v);

 private:
  [[nodiscard]] IoResult<void> flush_block();

  std::vector<std::uint8_t> buffer_block_metas_;
  std::vector<std::uint8_t> buffer_term_infos_;
  std::vector<TermInfo> term_infos_;
  std::uint64_t num_terms_ = 0;
};

}  // namespace tessary::termdict
