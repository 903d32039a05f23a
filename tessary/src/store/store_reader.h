// Reader of a segment's document store (byte layout:
// docs/format/tessary_doc_store.md).
//
// `open` parses the 28-byte store footer and the skip index once; a lookup
// finds its block through the skip index (whose checkpoints the first
// lookup decodes, see skip_index.h), decompresses the block through a small
// LRU cache and cuts the document out of it. Cached blocks are shared,
// never copied.
//
// Thread safety: a reader is immutable after `open` apart from its cache,
// its counters and the checkpoints decoded once (under a once-flag), and
// may be shared by any number of threads. The cache's lock is taken shared
// to look up and exclusively to insert, never while a block is read or
// decompressed, so two threads missing on one block may both decompress
// it (the second insertion replaces the first). Hit and miss counters are
// atomic.
//
// Errors: `open` fails with an I/O error for a payload shorter than the
// footer (UnexpectedEof "File corrupted. The file is smaller than
// Footer::SIZE_IN_BYTES (len={})."), a version other than 1 and 2 (InvalidData
// "Invalid doc store version {}"), an unknown compressor ("unknown compressor
// id {}"), or a footer offset or skip index that does not fit the payload. A
// document id that no block holds gives InvalidArgument "Failed to lookup Doc
// #{}."; a damaged block or checkpoint gives an I/O error (InvalidData) or
// DataCorruption; an offset list that does not fit its block gives
// DataCorruption, a position beyond it InternalError "Attempted to read doc
// from wrong block". Nothing is ever read outside the store's bytes, and no
// allocation is sized by an unchecked number from the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/stored_document.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/store/compressors.h"
#include "tessary/src/store/skip_index.h"

namespace tessary::store {

using document::DocStoreVersion;

inline constexpr std::size_t DOC_STORE_FOOTER_SIZE = 28;

// The last 28 bytes of a store: version, skip-index offset, compressor id,
// 15 reserved bytes.
struct DocStoreFooter {
  std::uint32_t doc_store_version = 2;
  std::uint64_t offset = 0;
  std::uint8_t compressor_id = 0;

  void serialize(std::vector<std::uint8_t>& out) const;
};

struct StoreSpaceUsage {
  std::size_t data = 0;     // bytes of the blocks region
  std::size_t offsets = 0;  // bytes of the skip index
};

// An LRU map from a block's start offset to its decompressed bytes.
//
// Lookups share a reader-writer lock and record each use as a stamp of the
// entry, so threads reading cached blocks never wait for one another: every
// hit of a text search reads one, and searches on several threads would
// otherwise queue on the cache. An insertion takes the lock exclusively and,
// when the cache is full, replaces the entry whose last use is the oldest
// (found by a scan of the stamps, a fraction of the decompression that
// precedes every insertion).
class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] std::optional<OwnedBytes> get(std::uint64_t key);
  // The cached blocks of `checkpoints` (keyed by their byte start) written
  // to the front of `blocks`, in order, up to the first one not cached;
  // returns how many. Uses the cache as that many `get`s in a row would, but
  // under one hold of the lock and one step of the use count.
  // Precondition: `blocks` is at least as long as `checkpoints`.
  [[nodiscard]] std::size_t get_leading(std::span<const Checkpoint> checkpoints,
                                        std::span<std::optional<OwnedBytes>> blocks);
  void put(std::uint64_t key, OwnedBytes block);

 private:
  struct Entry {
    Entry(std::uint64_t k, OwnedBytes b, std::uint64_t use) : key(k), block(std::move(b)), last_use(use) {}
    std::uint64_t key;
    OwnedBytes block;
    std::atomic<std::uint64_t> last_use;
  };

  std::shared_mutex mutex_;
  std::size_t capacity_;
  std::atomic<std::uint64_t> uses_{0};
  std::deque<Entry> entries_;                              // at most `capacity_`; a replaced entry's slot is reused
  absl::flat_hash_map<std::uint64_t, std::size_t> index_;  // block offset -> slot in `entries_`
};

class StoreReader;

// The alive documents' raw bytes in id order (see `StoreReader::iter_raw`).
// Borrows the reader, which must outlive it; belongs to one thread.
class RawDocIter {
 public:
  // The next alive document, or none at the end. Per document: its bytes;
  // an I/O error "error when reading block in doc store" (with the read
  // error's kind) when its block could not be read; DataCorruption for a
  // document beyond the alive bitset; the errors of `block_read_index`.
  [[nodiscard]] std::optional<TessaryResult<OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIter(const StoreReader* reader, std::vector<Checkpoint> checkpoints,
             std::optional<fastfield::AliveBitSet> alive);
  void load_block();

  const StoreReader* reader_;
  std::vector<Checkpoint> checkpoints_;
  std::optional<fastfield::AliveBitSet> alive_;
  std::size_t checkpoint_index_ = 0;
  DocId doc_ = 0;
  DocId last_doc_ = 0;
  std::uint32_t pos_in_block_ = 0;
  IoResult<OwnedBytes> block_;
};

class StoreReader {
 public:
  // `store_file` is the store's payload (file footer removed). A cache of 0
  // blocks caches nothing.
  [[nodiscard]] static IoResult<StoreReader> open(const FileSlice& store_file, std::size_t cache_num_blocks);

  StoreReader(StoreReader&&) noexcept = default;
  StoreReader& operator=(StoreReader&&) noexcept = default;

  // The stored document, decoded.
  [[nodiscard]] TessaryResult<document::CompactDoc> get(DocId doc_id) const;
  // The document's raw encoded bytes (a slice of the shared block).
  [[nodiscard]] TessaryResult<OwnedBytes> get_document_bytes(DocId doc_id) const;
  // The layer-0 checkpoint of the block holding `doc_id`.
  [[nodiscard]] TessaryResult<Checkpoint> block_checkpoint(DocId doc_id) const;
  // Every layer-0 checkpoint, in order.
  [[nodiscard]] IoResult<std::vector<Checkpoint>> block_checkpoints() const { return skip_index_->checkpoints(); }
  // The number of blocks, counted up to `limit` at most, so that a long
  // store is not walked to compare its size with a small bound.
  [[nodiscard]] IoResult<std::size_t> num_blocks_up_to(std::size_t limit) const;
  // The decompressed block of a layer-0 checkpoint.
  [[nodiscard]] IoResult<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // The decompressed blocks of `checkpoints` written to `blocks` (as long),
  // in order; one that cannot be read is left empty (`read_block` gives its
  // error). The cache and its counters end as `read_block` of each in turn
  // leaves them, but a run of cached blocks takes the cache's lock once and
  // the counters move once per call: hits read by several threads at once
  // then contend for those shared lines once per call, not once per block.
  void read_blocks(std::span<const Checkpoint> checkpoints, std::span<std::optional<OwnedBytes>> blocks) const;
  // The alive documents (all without a bitset) in id order. Fails only when
  // the skip index cannot be read.
  [[nodiscard]] TessaryResult<RawDocIter> iter_raw(std::optional<fastfield::AliveBitSet> alive_bitset) const;

  [[nodiscard]] Decompressor decompressor() const noexcept { return decompressor_; }
  [[nodiscard]] DocStoreVersion doc_store_version() const noexcept { return doc_store_version_; }
  [[nodiscard]] StoreSpaceUsage space_usage() const noexcept { return space_usage_; }
  // The blocks region, bytes 0 up to the footer's offset.
  [[nodiscard]] const FileSlice& data() const noexcept { return data_; }
  [[nodiscard]] std::uint64_t cache_hits() const noexcept { return counters_->hits.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t cache_misses() const noexcept {
    return counters_->misses.load(std::memory_order_relaxed);
  }

 private:
  struct Counters {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };

  StoreReader() = default;

  // The block read from the store's bytes and decompressed, then cached.
  [[nodiscard]] IoResult<OwnedBytes> load_block(const Checkpoint& checkpoint) const;

  Decompressor decompressor_ = Decompressor::None;
  DocStoreVersion doc_store_version_ = DocStoreVersion::V2;
  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  StoreSpaceUsage space_usage_;
  std::unique_ptr<BlockCache> cache_;  // null: no cache
  std::unique_ptr<Counters> counters_;
};

// The byte range [start, end) of document `doc_pos` in a decompressed block.
[[nodiscard]] TessaryResult<std::pair<std::size_t, std::size_t>> block_read_index(const OwnedBytes& block,
                                                                                  std::uint32_t doc_pos);

}  // namespace tessary::store
