/*
 * Each writer sleeps until its request is done or it heads the queue with no group running, and in
 * the second case it runs the batch for everyone in it.
 */
#include "src/vector/store/group_commit.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace quorvex::store {

void SetGroupCommitter::write(SetRequest& request, const RunGroup& run_group) {
  std::unique_lock lock(mutex_);
  request.done = false;
  queue_.push_back(&request);
  // While a group runs, `committing_` keeps `front()` from being read, since the queue may then be
  // empty.
  done_.wait(lock, [&] { return request.done || (!committing_ && queue_.front() == &request); });
  if (request.done) return;

  committing_ = true;
  const std::size_t n = std::min(queue_.size(), MAX_GROUP);
  const std::vector<SetRequest*> group(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  lock.unlock();

  std::exception_ptr failure;
  try {
    run_group(group);
  } catch (...) {
    failure = std::current_exception();
    for (SetRequest* other : group) {
      if (other != &request) {
        other->result = make_error(StoreError("Write not done: another write of its group stopped with an internal error"));
      }
    }
  }

  lock.lock();
  // Once `done` is set and the lock released, the other writers may return and destroy their
  // requests, so nothing touches `group` afterwards.
  for (SetRequest* r : group) r->done = true;
  committing_ = false;
  lock.unlock();
  done_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvex::store
