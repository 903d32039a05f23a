// Writer of a segment's document store (byte layout:
// docs/format/tessary_doc_store.md).
//
// Documents are appended to a raw block (their stored encoding, then one u32
// start offset per document, then the document count); a block is sent to
// the block compressor once its bytes plus 8 per document exceed
// `block_size`. The compressor stores each block (LZ4 or as it is), records
// one checkpoint per block in the skip-index builder and, at `close`,
// writes the skip index and the 28-byte footer and terminates the file.
// Documents get consecutive ids from 0 in call order; a stacked store's
// documents take the next ids in their own order.
//
// Dedicated mode runs the compressor on its own thread,
// "docstore-compressor-thread", fed through a bounded channel of 3 messages
// (the producer waits while 3 are queued). The thread starts only when the
// store is large enough to gain from it: the first
// `BLOCKS_BEFORE_COMPRESSOR_THREAD` blocks are compressed on the caller's
// thread, as in same-thread mode, and the thread takes over the compressor
// with the next block or the first `stack`; a store of a few documents
// never starts one (a thread start would cost more than the compression).
// The bytes written are the same either way. Once started, the thread alone
// owns the file writer and the skip index; its first error ends it and
// surfaces at the next `store`/`stack` that finds the channel closed, or at
// `close`. Anything thrown inside the thread is caught at its top and
// reported as "Compressing thread panicked.". A writer destroyed without
// `close` loses its open block; in dedicated mode the skip index and footer
// are still written (by the thread, which the destructor joins, or by the
// destructor itself before the thread started), in same-thread mode the
// file ends after the blocks already written.
//
// Thread safety: one `StoreWriter` is used by one thread at a time.
//
// Errors: the file writer's I/O errors, and the thread texts "Unidentified
// error.", "Thread already joined." and "Compressing thread panicked." (I/O
// errors of kind Other), all as `TessaryError::IoError`; stacking a source
// whose layer-0 checkpoints are not contiguous from document 0 and byte 0,
// or do not cover its blocks exactly, is `DataCorruption` and writes
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/store/compressors.h"
#include "tessary/src/store/skip_index.h"
#include "tessary/src/store/store_reader.h"

namespace tessary::store {

// Compresses and writes blocks, keeps the skip index, closes the store.
// Owned by exactly one thread: the writer's, or the compressor thread.
class BlockCompressorImpl {
 public:
  BlockCompressorImpl(Compressor compressor, BufferedWriter writer);

  // Precondition: num_docs >= 1.
  [[nodiscard]] TessaryResult<void> compress_block_and_write(std::span<const std::uint8_t> data,
                                                             std::uint32_t num_docs);
  [[nodiscard]] TessaryResult<void> stack(const StoreReader& reader);
  // Writes the skip index and footer and terminates the file writer.
  [[nodiscard]] TessaryResult<void> close();

 private:
  void register_checkpoint(const Checkpoint& checkpoint);

  Compressor compressor_;
  std::uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder offset_index_writer_;
  std::vector<std::uint8_t> intermediary_buffer_;
  CountingWriter<BufferedWriter> writer_;
};

struct DedicatedThreadState;
struct Message;

class StoreWriter {
 public:
  // Blocks compressed on the caller's thread in dedicated mode before the
  // compressor thread starts.
  static constexpr std::size_t BLOCKS_BEFORE_COMPRESSOR_THREAD = 4;

  // A store writer over the new store file's buffered writer. With
  // `dedicated_thread` the compressor thread starts once the store has
  // grown (see above); failing to start it is an I/O error of the call
  // that needed it.
  [[nodiscard]] static TessaryResult<StoreWriter> create(BufferedWriter writer, Compressor compressor,
                                                         std::size_t block_size, bool dedicated_thread);

  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) = delete;
  ~StoreWriter();

  // Appends the stored fields of `document` (only fields stored in
  // `schema`). On an encoding error the document is not added.
  [[nodiscard]] TessaryResult<void> store(const document::CompactDoc& document, const Schema& schema);
  // Appends one document already in the stored encoding.
  [[nodiscard]] TessaryResult<void> store_bytes(std::span<const std::uint8_t> bytes);
  // Sends the open block, then appends every block of `reader` unchanged.
  [[nodiscard]] TessaryResult<void> stack(StoreReader reader);
  // Writes the last block, the skip index and the footer, and terminates
  // the file. Consumes the writer.
  [[nodiscard]] TessaryResult<void> close() &&;

  // Capacity of the open block plus 4 bytes per capacity of its offsets.
  [[nodiscard]] std::size_t mem_usage() const noexcept { return current_block_.capacity() + 4 * doc_pos_.capacity(); }
  [[nodiscard]] Compressor compressor() const noexcept { return compressor_; }

 private:
  StoreWriter(Compressor compressor, std::size_t block_size) : compressor_(compressor), block_size_(block_size) {}

  TessaryResult<void> after_doc_added();
  TessaryResult<void> send_current_block_to_compressor();
  TessaryResult<void> send(Message message);
  TessaryResult<void> harvest_thread_result();
  // Dedicated mode: hands the compressor to its thread once the caller has
  // compressed its share of blocks; nothing before or after that.
  TessaryResult<void> start_compressor_thread_when_due();

  Compressor compressor_;
  std::size_t block_size_;
  std::uint32_t num_docs_in_current_block_ = 0;
  std::vector<std::uint8_t> current_block_;
  std::vector<std::uint32_t> doc_pos_;
  // Same-thread mode, and dedicated mode before its thread starts: the
  // compressor itself. Dedicated mode once started: the channel and the
  // thread's result, shared with the thread, and its handle.
  std::unique_ptr<BlockCompressorImpl> same_thread_;
  // Dedicated mode before its thread starts: blocks the caller still
  // compresses itself.
  bool thread_wanted_ = false;
  std::size_t caller_blocks_left_ = 0;
  std::shared_ptr<DedicatedThreadState> dedicated_;
  std::thread join_handle_;
};

}  // namespace tessary::store
