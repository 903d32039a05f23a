#include "tessary/src/store/store_writer.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/src/document/stored_document.h"

namespace tessary::store {

// A block to compress and write, or (with `stack` set) a store to stack.
struct Message {
  std::vector<std::uint8_t> block_data;
  std::uint32_t num_docs_in_block = 0;
  std::unique_ptr<StoreReader> stack;
};

namespace {

constexpr std::size_t CHANNEL_CAPACITY = 3;

TessaryError thread_error(const char* text) { return TessaryError(IoError(IoErrorKind::Other, text)); }

}  // namespace

// The channel between a store writer and its compressor thread, and the
// thread's outcome. Shared by both; every member is guarded by `mutex`.
struct DedicatedThreadState {
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<Message> queue;
  // Buffers of written blocks, for the sender to reuse.
  std::vector<std::vector<std::uint8_t>> spare;
  bool sender_closed = false;
  bool receiver_closed = false;
  bool sender_waiting = false;
  bool panicked = false;
  std::optional<TessaryResult<void>> result;

  // Waits while the channel is full; false when the receiver is gone. Hands
  // back in `next_block` a buffer of an earlier block, when one is spare,
  // so that block buffers are reused instead of allocated per block.
  bool send(Message message, std::vector<std::uint8_t>& next_block) {
    std::unique_lock<std::mutex> lock(mutex);
    if (queue.size() >= CHANNEL_CAPACITY && !receiver_closed) {
      sender_waiting = true;
      not_full.wait(lock, [&] { return queue.size() < CHANNEL_CAPACITY || receiver_closed; });
      sender_waiting = false;
    }
    if (receiver_closed) return false;
    const bool was_empty = queue.empty();
    queue.push_back(std::move(message));
    if (!spare.empty()) {
      next_block = std::move(spare.back());
      spare.pop_back();
    }
    if (was_empty) not_empty.notify_one();
    return true;
  }
  // The next message; none once the sender is gone and the queue is empty.
  // `done` is the buffer of the block handled last, kept for reuse.
  std::optional<Message> recv(std::vector<std::uint8_t> done) {
    std::unique_lock<std::mutex> lock(mutex);
    if (done.capacity() > 0 && spare.size() < CHANNEL_CAPACITY + 1) {
      done.clear();
      spare.push_back(std::move(done));
    }
    not_empty.wait(lock, [&] { return !queue.empty() || sender_closed; });
    if (queue.empty()) return std::nullopt;
    Message message = std::move(queue.front());
    queue.pop_front();
    if (sender_waiting) not_full.notify_one();
    return message;
  }
  void close_sender() {
    std::lock_guard<std::mutex> lock(mutex);
    sender_closed = true;
    not_empty.notify_all();
  }
  // Ends the receiving side: pending messages are dropped and a waiting
  // sender wakes up to find the channel closed.
  void finish(std::optional<TessaryResult<void>> outcome, bool has_panicked) {
    std::deque<Message> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    receiver_closed = true;
    dropped.swap(queue);
    result = std::move(outcome);
    panicked = has_panicked;
    not_full.notify_all();
  }
};

namespace {

TessaryResult<void> run_compressor(DedicatedThreadState& state, BlockCompressorImpl& impl) {
  std::vector<std::uint8_t> done;
  while (true) {
    std::optional<Message> message = state.recv(std::move(done));
    if (!message) return impl.close();
    if (message->stack) {
      TRY(impl.stack(*message->stack));
    } else {
      TRY(impl.compress_block_and_write(message->block_data, message->num_docs_in_block));
      done = std::move(message->block_data);
    }
  }
}

}  // namespace

BlockCompressorImpl::BlockCompressorImpl(Compressor compressor, BufferedWriter writer)
    : compressor_(compressor), writer_(std::move(writer)) {}

void BlockCompressorImpl::register_checkpoint(const Checkpoint& checkpoint) {
  offset_index_writer_.insert(checkpoint);
  first_doc_in_block_ = checkpoint.doc_end;
}

TessaryResult<void> BlockCompressorImpl::compress_block_and_write(std::span<const std::uint8_t> data,
                                                                  std::uint32_t num_docs) {
  quorvex::check_invariant(num_docs >= 1, "doc store block without documents");
  quorvex::check_invariant(num_docs <= std::numeric_limits<std::uint32_t>::max() - first_doc_in_block_,
                           "doc store holds more than 2^32 documents");
  TRY(compress_block(compressor_, data, intermediary_buffer_));
  const std::uint64_t start = writer_.written_bytes();
  TRY(writer_.write_all(intermediary_buffer_));
  register_checkpoint(Checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs, start, writer_.written_bytes()});
  return {};
}

TessaryResult<void> BlockCompressorImpl::stack(const StoreReader& reader) {
  ASSIGN_OR_RETURN(const std::vector<Checkpoint> checkpoints, reader.block_checkpoints());
  // The shifted checkpoints must stay contiguous with what is written, so
  // the source's must start at 0 and cover its blocks without gap.
  Checkpoint prev{0, 0, 0, 0};
  for (const Checkpoint& cp : checkpoints) {
    if (!cp.follows(prev) || cp.doc_end <= cp.doc_start || cp.byte_end < cp.byte_start) {
      return quorvex::make_error(TessaryError::data_corruption_comment_only(fmt::format(
          "doc store to stack has non-contiguous checkpoints: documents {}..{}, bytes {}..{} after documents ..{}, "
          "bytes ..{}",
          cp.doc_start, cp.doc_end, cp.byte_start, cp.byte_end, prev.doc_end, prev.byte_end)));
    }
    prev = cp;
  }
  if (prev.byte_end != reader.data().len()) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(fmt::format(
        "doc store to stack has checkpoints over {} bytes but {} bytes of blocks", prev.byte_end, reader.data().len())));
  }
  if (prev.doc_end > std::numeric_limits<std::uint32_t>::max() - first_doc_in_block_) {
    return quorvex::make_error(
        TessaryError::data_corruption_comment_only("stacking would give the doc store more than 2^32 documents"));
  }
  const std::uint32_t doc_shift = first_doc_in_block_;
  const std::uint64_t byte_shift = writer_.written_bytes();
  ASSIGN_OR_RETURN(const OwnedBytes blocks, reader.data().read_bytes());
  TRY(writer_.write_all(blocks.as_slice()));
  for (const Checkpoint& cp : checkpoints) {
    register_checkpoint(Checkpoint{cp.doc_start + doc_shift, cp.doc_end + doc_shift, cp.byte_start + byte_shift,
                                   cp.byte_end + byte_shift});
  }
  return {};
}

TessaryResult<void> BlockCompressorImpl::close() {
  const std::uint64_t skip_offset = writer_.written_bytes();
  TRY(offset_index_writer_.serialize_into(writer_));
  std::vector<std::uint8_t> footer;
  DocStoreFooter{2, skip_offset, compressor_id(compressor_)}.serialize(footer);
  TRY(writer_.write_all(footer));
  TRY(TerminatingWrite::terminate(std::move(writer_)));
  return {};
}

TessaryResult<StoreWriter> StoreWriter::create(BufferedWriter writer, Compressor compressor, std::size_t block_size,
                                               bool dedicated_thread) {
  StoreWriter store_writer(compressor, block_size);
  store_writer.same_thread_ = std::make_unique<BlockCompressorImpl>(compressor, std::move(writer));
  store_writer.thread_wanted_ = dedicated_thread;
  store_writer.caller_blocks_left_ = BLOCKS_BEFORE_COMPRESSOR_THREAD;
  return store_writer;
}

TessaryResult<void> StoreWriter::start_compressor_thread_when_due() {
  if (!thread_wanted_ || caller_blocks_left_ > 0 || !same_thread_) return {};
  thread_wanted_ = false;
  auto state = std::make_shared<DedicatedThreadState>();
  try {
    // The thread holds the state and the compressor itself, never the
    // writer: it may outlive a writer that is dropped without `close`.
    join_handle_ = std::thread([state, impl = std::move(same_thread_)]() mutable {
      std::optional<TessaryResult<void>> outcome;
      bool panicked = false;
      try {
        outcome = run_compressor(*state, *impl);
        impl.reset();
      } catch (...) {
        panicked = true;
      }
      state->finish(std::move(outcome), panicked);
    });
    // Linux keeps 15 bytes of "docstore-compressor-thread". Named from here
    // so the name is in place before the call that started it returns; a
    // failure only leaves the thread unnamed.
    (void)pthread_setname_np(join_handle_.native_handle(), "docstore-compre");
  } catch (const std::system_error& e) {
    // The compressor went down with the thread that never started: the
    // writer has nothing left to write to.
    return quorvex::make_error(TessaryError(IoError(IoErrorKind::Other, e.what())));
  }
  dedicated_ = std::move(state);
  return {};
}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;

StoreWriter::~StoreWriter() {
  // Dedicated mode finishes the file of a dropped writer, whether or not
  // its thread has started.
  if (thread_wanted_ && same_thread_) (void)same_thread_->close();
  if (dedicated_ && join_handle_.joinable()) {
    // The thread still writes the skip index and footer; the writer waits
    // for it, so nothing of the store is being written once it is gone. The
    // thread holds nothing of the writer and waits for nothing but the
    // channel closed here, so this always ends.
    dedicated_->close_sender();
    join_handle_.join();
  }
}

TessaryResult<void> StoreWriter::store(const document::CompactDoc& document, const Schema& schema) {
  const std::size_t start = current_block_.size();
  auto serialized = document::BinaryDocumentSerializer(current_block_, schema).serialize_doc(document);
  if (!serialized) {
    current_block_.resize(start);
    return quorvex::make_error(TessaryError(std::move(serialized).error()));
  }
  doc_pos_.push_back(static_cast<std::uint32_t>(start));
  return after_doc_added();
}

TessaryResult<void> StoreWriter::store_bytes(std::span<const std::uint8_t> bytes) {
  doc_pos_.push_back(static_cast<std::uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), bytes.begin(), bytes.end());
  return after_doc_added();
}

TessaryResult<void> StoreWriter::after_doc_added() {
  ++num_docs_in_current_block_;
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) return send_current_block_to_compressor();
  return {};
}

TessaryResult<void> StoreWriter::send_current_block_to_compressor() {
  if (current_block_.empty() && doc_pos_.empty()) return {};
  // Block offsets are u32: a block grows past 4 GiB only by one document
  // that large, which the format cannot describe.
  quorvex::check_invariant(current_block_.size() <= std::numeric_limits<std::uint32_t>::max(),
                           "doc store block exceeds 4 GiB");
  for (const std::uint32_t pos : doc_pos_) {
    for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<std::uint8_t>(pos >> (8 * i)));
  }
  const auto count = static_cast<std::uint32_t>(doc_pos_.size());
  for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  TRY(start_compressor_thread_when_due());
  if (same_thread_) {
    TRY(same_thread_->compress_block_and_write(current_block_, num_docs_in_current_block_));
    if (caller_blocks_left_ > 0) --caller_blocks_left_;
  } else {
    // The block moves to the thread and the next one starts in a fresh
    // buffer. A failed send means the thread has ended: the writer can
    // only report errors from then on, so the block is dropped either way.
    Message message{std::move(current_block_), num_docs_in_current_block_, nullptr};
    current_block_ = std::vector<std::uint8_t>();
    doc_pos_.clear();
    num_docs_in_current_block_ = 0;
    return send(std::move(message));
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

TessaryResult<void> StoreWriter::stack(StoreReader reader) {
  TRY(send_current_block_to_compressor());
  // A store worth stacking is large: its copy runs on the thread.
  caller_blocks_left_ = 0;
  TRY(start_compressor_thread_when_due());
  if (same_thread_) return same_thread_->stack(reader);
  return send(Message{{}, 0, std::make_unique<StoreReader>(std::move(reader))});
}

TessaryResult<void> StoreWriter::send(Message message) {
  if (dedicated_ && dedicated_->send(std::move(message), current_block_)) return {};
  TessaryResult<void> result = harvest_thread_result();
  if (result) return quorvex::make_error(thread_error("Unidentified error."));
  return result;
}

TessaryResult<void> StoreWriter::harvest_thread_result() {
  if (!dedicated_ || !join_handle_.joinable()) return quorvex::make_error(thread_error("Thread already joined."));
  join_handle_.join();
  std::lock_guard<std::mutex> lock(dedicated_->mutex);
  if (dedicated_->panicked || !dedicated_->result) return quorvex::make_error(thread_error("Compressing thread panicked."));
  return *dedicated_->result;
}

TessaryResult<void> StoreWriter::close() && {
  // A thread started now would only take the last block.
  if (same_thread_) thread_wanted_ = false;
  TRY(send_current_block_to_compressor());
  if (same_thread_) {
    TessaryResult<void> result = same_thread_->close();
    same_thread_.reset();
    return result;
  }
  if (dedicated_) dedicated_->close_sender();
  return harvest_thread_result();
}

}  // namespace tessary::store
