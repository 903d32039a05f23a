// Group commit of single-record writes: writers that arrive while another
// write is being made durable wait, and the next committer writes all of
// them with one log sync.
//
// `SetGroupCommitter::write` queues the caller's request. The writer at the
// front of the queue, when no group is running, becomes the committer: it
// takes every queued request (its own first, at most MAX_GROUP), runs them
// through `run_group` (which takes whatever lock serialises the store's
// writers and calls `VectorStore::set_group`), marks them done and wakes the
// others; the new front of the queue commits the next group. Every request
// is done, with its own result, when its `write` returns, so an
// acknowledged write is durable then.
//
// Thread safety: any number of threads may call `write` at once. The
// committer runs `run_group` without holding the queue's mutex, so writers
// keep queueing during the sync. An exception from `run_group` (a broken
// internal invariant) fails the group's other requests with an error and is
// rethrown to the committer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/vask/wal.h"
#include "src/vector/sparse/sparse_vector.h"
#include "src/vector/store/search.h"

namespace quorvex::store {

// One single-record write of a group (`VectorStore::set_group`): its input,
// its result once written, and whether the group committer has finished it.
struct SetRequest {
  std::string_view id;
  const Vector* vector = nullptr;
  const Json* metadata = nullptr;
  StoreResult<std::size_t> result;
  bool done = false;
  // `metadata` once more when its owner gives it up: the write then moves
  // it into the record instead of copying it, and leaves it unspecified.
  Json* given_metadata = nullptr;
  // The text the write carries for the text index, logged with the record;
  // none for a plain write.
  std::optional<std::string_view> text = std::nullopt;
  // The token vectors of a multi-vector document, logged with the record and
  // stored at its slot before any checkpoint; empty for any other write.
  vask::wal::LoggedTokens tokens = {};
  // The sparse vector the write attaches (`set_hybrid_sparse`), logged with
  // the record and stored at its slot before any checkpoint, in place of
  // the one the id held; none for any other write, whose record keeps its
  // sparse vector.
  const sparse::SparseVector* sparse = nullptr;
};

class SetGroupCommitter {
 public:
  static constexpr std::size_t MAX_GROUP = 128;
  using RunGroup = std::function<void(std::span<SetRequest* const>)>;

  // Blocks until `request` was written by some committer; its result is in
  // `request.result`.
  void write(SetRequest& request, const RunGroup& run_group);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<SetRequest*> queue_;
  bool committing_ = false;
};

}  // namespace quorvex::store
