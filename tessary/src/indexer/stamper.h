// The writer's one counter of operation stamps.
//
// Every addition, deletion and commit takes one opstamp; the merge search of
// the segment updater takes one per call. Copies share the counter.
//
// Thread safety: `stamp` may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <memory>

#include "tessary/src/index/segment_id.h"

namespace tessary::indexer {

class Stamper {
 public:
  // A counter whose first stamp is `first`.
  explicit Stamper(Opstamp first) : counter_(std::make_shared<std::atomic<Opstamp>>(first)) {}

  // The next opstamp: the counter's value before adding 1.
  Opstamp stamp() const noexcept { return counter_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace tessary::indexer
