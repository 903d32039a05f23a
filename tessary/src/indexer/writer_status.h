// The shared "is this writer still working" flag of one worker generation.
//
// A generation's workers read batches through the receiving end held here.
// Each worker carries an `IndexWriterBomb`: a worker that ends normally
// defuses it; one that fails or aborts lets it go off, which kills the
// status: the flag drops first, then the receiving end is released under
// the write lock, so that once no worker holds a copy either, senders stop
// waiting for room and fail instead of filling a queue nobody reads.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "tessary/common/channel.h"
#include "tessary/src/indexer/segment_writer.h"

namespace tessary::indexer {

// The unit sent to the workers; the memory check runs between batches.
using OperationBatch = absl::InlinedVector<AddOperation, 4>;

class IndexWriterBomb;

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(Receiver<OperationBatch> receiver)
      : inner_(std::make_shared<Inner>(std::move(receiver))) {}

  [[nodiscard]] bool is_alive() const noexcept { return inner_->is_alive.load(std::memory_order_acquire); }

  // A copy of the receiving end; none once the status was killed.
  [[nodiscard]] std::optional<Receiver<OperationBatch>> operation_receiver() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->receiver;
  }

  void kill() const noexcept {
    inner_->is_alive.store(false, std::memory_order_release);
    std::unique_lock lock(inner_->mutex);
    inner_->receiver.reset();
  }

  [[nodiscard]] IndexWriterBomb create_bomb() const;

 private:
  struct Inner {
    explicit Inner(Receiver<OperationBatch> r) : receiver(std::move(r)) {}
    std::shared_mutex mutex;
    std::optional<Receiver<OperationBatch>> receiver;
    std::atomic<bool> is_alive{true};
  };
  std::shared_ptr<Inner> inner_;
};

// Kills its status when destroyed, unless defused first.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(IndexWriterStatus status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&& other) noexcept
      : status_(std::move(other.status_)), armed_(std::exchange(other.armed_, false)) {}
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  IndexWriterBomb& operator=(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (armed_) status_.kill();
  }

  void defuse() noexcept { armed_ = false; }

 private:
  IndexWriterStatus status_;
  bool armed_ = true;
};

inline IndexWriterBomb IndexWriterStatus::create_bomb() const { return IndexWriterBomb(*this); }

}  // namespace tessary::indexer
