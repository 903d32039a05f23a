/*
 * Opens a stored-document payload and turns a document id into bytes. Control runs from the
 * 28-byte tail to the skip index, then per lookup from a checkpoint to a decompressed block and on
 * to the offset list at that block's end. Single lookups, batch reads and the raw iterator all end
 * in `load_block`, which fills the cache they share. Blocks are keyed throughout by their
 * checkpoint's `byte_start`.
 */
#include "tessary/src/store/store_reader.h"

#include <fmt/format.h>

#include "tessary/common/binary_serializable.h"

namespace tessary::store {
namespace {

// Assembles a little-endian number byte by byte, so `p` needs no alignment: bytes 1, 2, 0, 0 give
// 1 + 2 * 256 = 513. The casts come before the shifts because a byte promotes to signed int, which
// `<< 24` could push into the sign bit. The caller must have checked that four bytes are there.
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Writes 4 + 8 + 1 + 15 = 28 bytes, which must stay equal to `DOC_STORE_FOOTER_SIZE`. Integers go
// out lowest byte first, in the field order `StoreReader::open` reads back.
void DocStoreFooter::serialize(std::vector<std::uint8_t>& out) const {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(doc_store_version >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  out.push_back(compressor_id);
  out.insert(out.end(), 15, 0);
}

std::optional<OwnedBytes> BlockCache::get(std::uint64_t key) {
  // A shared lock is enough although the entry is modified: the stamp is atomic, and `key` and
  // `block` change only in `put`, under the exclusive lock. The returned handle is made before the
  // lock is released, so a later replacement of the slot cannot disturb it.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  Entry& entry = entries_[it->second];
  entry.last_use.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return entry.block;
}

std::size_t BlockCache::get_leading(std::span<const Checkpoint> checkpoints,
                                    std::span<std::optional<OwnedBytes>> blocks) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // Stamps for every block asked for, in order: those not used after a
  // miss only leave a gap, and the order of uses is all that eviction
  // reads.
  const std::uint64_t first = uses_.fetch_add(checkpoints.size(), std::memory_order_relaxed) + 1;
  // With `uses_` at 10 and three checkpoints, `first` is 11 and the stamps are 11, 12 and 13. If
  // the second is missing, only 11 is stored, slots of `blocks` from index 1 on stay untouched,
  // and the next use gets 14.
  std::size_t found = 0;
  for (; found < checkpoints.size(); ++found) {
    const auto it = index_.find(checkpoints[found].byte_start);
    if (it == index_.end()) break;
    Entry& entry = entries_[it->second];
    entry.last_use.store(first + found, std::memory_order_relaxed);
    blocks[found] = entry.block;
  }
  return found;
}

void BlockCache::put(std::uint64_t key, OwnedBytes block) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const std::uint64_t use = uses_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The key can already be present when another thread missed on the same block and inserted it
  // first. Replacing in place keeps one slot per key; adding a second entry would leave a slot
  // that `index_` does not point to.
  if (const auto it = index_.find(key); it != index_.end()) {
    Entry& entry = entries_[it->second];
    entry.block = std::move(block);
    entry.last_use.store(use, std::memory_order_relaxed);
    return;
  }
  if (entries_.size() < capacity_) {
    // `Entry` holds an atomic and so cannot be moved; the deque builds it in place and does not
    // relocate existing entries as it grows.
    entries_.emplace_back(key, std::move(block), use);
    index_.emplace(key, entries_.size() - 1);
    return;
  }
  // Reading slot 0 requires a capacity of at least 1, which `StoreReader::open` ensures by
  // creating no cache for 0 blocks. The exclusive lock keeps lookups from changing stamps during
  // the scan.
  std::size_t oldest = 0;
  std::uint64_t oldest_use = entries_[0].last_use.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const std::uint64_t used = entries_[i].last_use.load(std::memory_order_relaxed);
    if (used < oldest_use) {
      oldest = i;
      oldest_use = used;
    }
  }
  Entry& entry = entries_[oldest];
  // The old key must leave `index_` before `entry.key` is overwritten, otherwise it would keep
  // leading to a slot that now holds another block.
  index_.erase(entry.key);
  entry.key = key;
  entry.block = std::move(block);
  entry.last_use.store(use, std::memory_order_relaxed);
  index_.emplace(key, oldest);
}

IoResult<StoreReader> StoreReader::open(const FileSlice& store_file, std::size_t cache_num_blocks) {
  const std::size_t len = store_file.len();
  if (len < DOC_STORE_FOOTER_SIZE) {
    return quorvex::make_error(IoError(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).", len)));
  }
  const auto [body, footer_slice] = store_file.split_from_end(DOC_STORE_FOOTER_SIZE);
  ASSIGN_OR_RETURN(OwnedBytes footer, footer_slice.read_bytes());
  // Fields are read in the order they were serialized; the length check above guarantees their
  // bytes exist.
  const std::uint32_t version = footer.read_u32();
  if (version != 1 && version != 2) {
    return quorvex::make_error(invalid_data(fmt::format("Invalid doc store version {}", version)));
  }
  ASSIGN_OR_RETURN(const std::uint64_t offset, footer.read_u64());
  const std::uint8_t compressor_id = footer.read_u8();
  const std::optional<Decompressor> decompressor = decompressor_from_id(compressor_id);
  if (!decompressor) return quorvex::make_error(invalid_data(fmt::format("unknown compressor id {}", compressor_id)));
  // Checked before the split and the narrowing cast below. An offset equal to the body length
  // passes and leaves the skip index an empty slice.
  if (offset > body.len()) {
    return quorvex::make_error(invalid_data(
        fmt::format("doc store skip index offset {} is beyond the {} bytes before the footer", offset, body.len())));
  }
  const auto [data, skip_slice] = body.split(static_cast<std::size_t>(offset));
  ASSIGN_OR_RETURN(OwnedBytes skip_bytes, skip_slice.read_bytes());
  ASSIGN_OR_RETURN(SkipIndex skip_index, SkipIndex::open(std::move(skip_bytes)));

  StoreReader reader;
  reader.decompressor_ = *decompressor;
  reader.doc_store_version_ = version == 1 ? DocStoreVersion::V1 : DocStoreVersion::V2;
  reader.data_ = data;
  reader.skip_index_ = std::make_shared<const SkipIndex>(std::move(skip_index));
  reader.space_usage_ = StoreSpaceUsage{data.len(), skip_slice.len()};
  if (cache_num_blocks > 0) reader.cache_ = std::make_unique<BlockCache>(cache_num_blocks);
  reader.counters_ = std::make_unique<Counters>();
  return reader;
}

TessaryResult<Checkpoint> StoreReader::block_checkpoint(DocId doc_id) const {
  ASSIGN_OR_RETURN(const std::optional<Checkpoint> checkpoint, skip_index_->seek(doc_id));
  if (!checkpoint) return quorvex::make_error(TessaryError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc_id)));
  return *checkpoint;
}

IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (cache_) {
    if (std::optional<OwnedBytes> cached = cache_->get(checkpoint.byte_start)) {
      counters_->hits.fetch_add(1, std::memory_order_relaxed);
      return std::move(*cached);
    }
  }
  // Counted before the load, so a failed read is a miss too, and without a cache each call counts
  // as one.
  counters_->misses.fetch_add(1, std::memory_order_relaxed);
  return load_block(checkpoint);
}

void StoreReader::read_blocks(std::span<const Checkpoint> checkpoints,
                              std::span<std::optional<OwnedBytes>> blocks) const {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t next = 0;
  // For blocks A, B, C, D with only B uncached, the first pass takes A from the cache and loads B,
  // and the second takes C and D and leaves: 3 hits, 1 miss.
  while (next < checkpoints.size()) {
    if (cache_) {
      const std::size_t cached = cache_->get_leading(checkpoints.subspan(next), blocks.subspan(next));
      hits += cached;
      next += cached;
      if (next == checkpoints.size()) break;
    }
    // Read in turn, so that its insertion takes its place among the uses.
    ++misses;
    // Calls `load_block` directly because the lookup has just stopped at this block; going through
    // `read_block` would search the cache again and move the counters separately.
    IoResult<OwnedBytes> block = load_block(checkpoints[next]);
    if (block) {
      blocks[next].emplace(std::move(*block));
    } else {
      // The caller may pass slots that still hold earlier blocks, so a failure has to clear its
      // slot.
      blocks[next].reset();
    }
    ++next;
  }
  if (hits > 0) counters_->hits.fetch_add(hits, std::memory_order_relaxed);
  if (misses > 0) counters_->misses.fetch_add(misses, std::memory_order_relaxed);
}

IoResult<OwnedBytes> StoreReader::load_block(const Checkpoint& checkpoint) const {
  // Together the two comparisons bound both ends by the region's length, in 64 bits, before the
  // casts to `size_t`.
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
    return quorvex::make_error(invalid_data(fmt::format("doc store block {}..{} lies outside the {} bytes of blocks",
                                                        checkpoint.byte_start, checkpoint.byte_end, data_.len())));
  }
  ASSIGN_OR_RETURN(const OwnedBytes stored, data_.read_bytes_slice(static_cast<std::size_t>(checkpoint.byte_start),
                                                                   static_cast<std::size_t>(checkpoint.byte_end)));
  ASSIGN_OR_RETURN(OwnedBytes block, decompress_block(decompressor_, stored.as_slice()));
  // Reached only after successful decompression, so errors are not cached and a later request
  // tries the read again.
  if (cache_) cache_->put(checkpoint.byte_start, block);
  return block;
}

// A block is the documents' bytes, one 32-bit start offset per document, then the document count.
// Documents of 10 and 5 bytes make 15 + 8 + 4 = 27 bytes: the offsets begin at 27 - 4 - 8 = 15,
// document 0 is 0..10 and document 1 is 10..15.
TessaryResult<std::pair<std::size_t, std::size_t>> block_read_index(const OwnedBytes& block, std::uint32_t doc_pos) {
  const std::size_t len = block.len();
  if (len < 4) {
    return quorvex::make_error(
        TessaryError::data_corruption_comment_only(fmt::format("doc store block of {} bytes has no document count", len)));
  }
  const std::uint32_t num_docs = load_u32(block.data() + len - 4);
  // Dividing the room instead of multiplying the count avoids overflow, and it keeps `index_start`
  // below from wrapping under zero.
  if (num_docs > (len - 4) / 4) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(
        fmt::format("doc store block of {} bytes cannot list {} documents", len, num_docs)));
  }
  if (doc_pos >= num_docs) {
    return quorvex::make_error(TessaryError::internal_error("Attempted to read doc from wrong block"));
  }
  const std::size_t index_start = len - 4 - 4 * static_cast<std::size_t>(num_docs);
  const std::size_t start = load_u32(block.data() + index_start + 4 * static_cast<std::size_t>(doc_pos));
  // The last document has no following offset, so it ends where the offset list begins.
  const std::size_t end = doc_pos + 1 < num_docs
                              ? load_u32(block.data() + index_start + 4 * (static_cast<std::size_t>(doc_pos) + 1))
                              : index_start;
  if (start > end || end > index_start) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(
        fmt::format("doc store document {}..{} lies outside its block of {} bytes", start, end, index_start)));
  }
  return std::make_pair(start, end);
}

TessaryResult<OwnedBytes> StoreReader::get_document_bytes(DocId doc_id) const {
  ASSIGN_OR_RETURN(const Checkpoint checkpoint, block_checkpoint(doc_id));
  ASSIGN_OR_RETURN(const OwnedBytes block, read_block(checkpoint));
  // Positions count from the block's first document: id 105 in a block starting at 100 is position
  // 5.
  ASSIGN_OR_RETURN(const auto range, block_read_index(block, doc_id - checkpoint.doc_start));
  return block.slice(range.first, range.second);
}

TessaryResult<document::CompactDoc> StoreReader::get(DocId doc_id) const {
  ASSIGN_OR_RETURN(const OwnedBytes bytes, get_document_bytes(doc_id));
  // Converted by hand: the error types differ, and the value is moved out
  // rather than converted in place.
  auto doc = document::deserialize_compact_doc(bytes.as_slice(), doc_store_version_);
  if (!doc) return quorvex::make_error(TessaryError(std::move(doc).error()));
  return std::move(*doc);
}

TessaryResult<RawDocIter> StoreReader::iter_raw(std::optional<fastfield::AliveBitSet> alive_bitset) const {
  ASSIGN_OR_RETURN(std::vector<Checkpoint> checkpoints, skip_index_->checkpoints());
  // The iterator keeps the address of this object, so the reader must also not be moved while the
  // iterator is in use.
  return RawDocIter(this, std::move(checkpoints), std::move(alive_bitset));
}

RawDocIter::RawDocIter(const StoreReader* reader, std::vector<Checkpoint> checkpoints,
                       std::optional<fastfield::AliveBitSet> alive)
    : reader_(reader), checkpoints_(std::move(checkpoints)), alive_(std::move(alive)) {
  // Taking the end from the last checkpoint means that the advance in `next` stops at that
  // checkpoint at the latest. The first block is loaded here, and a failure stays in `block_`
  // until `next` reports it, so `iter_raw` itself still succeeds.
  last_doc_ = checkpoints_.empty() ? 0 : checkpoints_.back().doc_end;
  if (!checkpoints_.empty()) load_block();
}

void RawDocIter::load_block() {
  block_ = reader_->read_block(checkpoints_[checkpoint_index_]);
  pos_in_block_ = 0;
}

std::optional<TessaryResult<OwnedBytes>> RawDocIter::next() {
  while (doc_ < last_doc_) {
    const DocId doc = doc_++;
    // Checkpoints are read from the file; the ones of a damaged store may
    // skip or repeat documents, so move on while the document lies past
    // the current block.
    while (checkpoint_index_ < checkpoints_.size() && doc >= checkpoints_[checkpoint_index_].doc_end) {
      ++checkpoint_index_;
      if (checkpoint_index_ < checkpoints_.size()) load_block();
    }
    // The position advances before the alive test because deleted documents still occupy a place
    // in the block: with document 1 of 0, 1, 2 deleted, document 2 must be read at position 2.
    const std::uint32_t pos = pos_in_block_++;
    if (alive_) {
      // The bound is tested before `is_alive`, so the bitset is not asked about an id past its
      // end.
      if (doc >= alive_->max_value()) {
        return TessaryResult<OwnedBytes>(quorvex::make_error(TessaryError::data_corruption_comment_only(
            fmt::format("doc store document {} lies beyond the {} documents of the alive bitset", doc,
                        alive_->max_value()))));
      }
      if (!alive_->is_alive(doc)) continue;
    }
    if (checkpoint_index_ >= checkpoints_.size()) {
      return TessaryResult<OwnedBytes>(quorvex::make_error(TessaryError::data_corruption_comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen")));
    }
    // A failed block yields this error once for each alive document in it; iteration then goes on
    // with the next block.
    if (!block_) {
      return TessaryResult<OwnedBytes>(
          quorvex::make_error(TessaryError(IoError(block_.error().kind(), "error when reading block in doc store"))));
    }
    auto range = block_read_index(*block_, pos);
    if (!range) return TessaryResult<OwnedBytes>(quorvex::make_error(std::move(range).error()));
    return TessaryResult<OwnedBytes>(block_->slice(range->first, range->second));
  }
  return std::nullopt;
}

// A result equal to `limit` means at least that many blocks: a store of 1000 blocks with a limit
// of 3 gives 3.
IoResult<std::size_t> StoreReader::num_blocks_up_to(std::size_t limit) const {
  ASSIGN_OR_RETURN(const std::vector<Checkpoint> first, skip_index_->first_checkpoints(limit));
  return first.size();
}

}  // namespace tessary::store
