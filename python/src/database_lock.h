// The database lock: a writer-preferring reader-writer lock around one
// `VectorStore`, shared through a `std::shared_ptr<DatabaseHandle>` by a
// database object and every iterator made from it.
//
// Writer preference: once a writer waits, new readers wait behind it, so a
// stream of searches cannot starve a write. Not re-entrant: a thread must
// never take it twice at once.
//
// Calls that release the interpreter lock release it before taking this
// lock and take it back only after releasing this lock; calls that keep the
// interpreter lock take this lock while holding it. Both orders are safe
// because no holder of this lock ever waits for the interpreter lock. A
// large batch search holds it shared on a helper thread that never takes the
// interpreter lock (`StoreCall::run_shared_beside`).
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "src/vector/store/beside_worker.h"
#include "src/vector/store/group_commit.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::python {

class DatabaseLock {
 public:
  void lock_shared() {
    std::unique_lock guard(mutex_);
    readers_ready_.wait(guard, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::unique_lock guard(mutex_);
    if (--readers_ == 0) writer_ready_.notify_one();
  }
  void lock() {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    writer_ready_.wait(guard, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  void unlock() {
    std::unique_lock guard(mutex_);
    writer_active_ = false;
    if (writers_waiting_ > 0) {
      writer_ready_.notify_one();
    } else {
      readers_ready_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable readers_ready_;
  std::condition_variable writer_ready_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

// The store behind its lock. `store` is never null; `close` replaces it
// under the exclusive lock.
//
// `deleted_collection` names the collection when the parent deleted it
// (empty otherwise; a collection name is never empty). It is set once,
// with both the interpreter lock and the exclusive lock held, so either
// lock suffices to read it.
//
// `committer` groups single-record writes from several threads into one
// log sync; its committer takes `lock` exclusively around each group.
//
// `opened_by` is the process that made the handle. A process forked from it
// inherits the handle but none of the threads its store and text index
// wait for, and shares its files, file lock and log. Such a child may read
// and may change the memory of an in-memory store, but a step that writes
// files or commits a text index is refused there, and the child never
// destroys the handle (its teardown would wait for threads that live in
// the parent only).
struct DatabaseHandle {
  [[nodiscard]] bool forked_away() const { return ::getpid() != opened_by; }
  // Whether this process may not write through the handle.
  [[nodiscard]] bool refuses_writes() const {
    return forked_away() && (store->has_storage() || store->has_text_search());
  }

  pid_t opened_by = ::getpid();
  DatabaseLock lock;
  std::unique_ptr<store::VectorStore> store;
  std::string deleted_collection;
  // Set by the object's `close()` once its store was replaced, with the
  // interpreter lock held; read under the interpreter lock alone, so that
  // asking whether a handle was closed never waits behind its writes.
  bool closed_by_holder = false;
  store::SetGroupCommitter committer;
  // The thread that holds the lock for a large batch search while the
  // caller converts its results (`StoreCall::run_shared_beside`). Declared
  // last, so that it is joined before the store it searches goes.
  store::BesideWorker search_companion;
};

using HandlePtr = std::shared_ptr<DatabaseHandle>;

// What a forked child is told when it would write through its parent's
// handle.
inline constexpr const char* FORKED_MESSAGE =
    "Database was opened by the parent of this forked process: open it again in this process to write";

}  // namespace quorvex::python
