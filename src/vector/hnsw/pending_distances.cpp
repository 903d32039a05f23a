#include "src/vector/hnsw/pending_distances.h"

#include <algorithm>

namespace quorvex::hnsw {

void PendingDistances::start(std::size_t nodes) {
  if (entries_.size() < nodes) entries_.resize(nodes);
  limit_ = nodes;
  ++stamp_;
  // After 2^32 − 1 inserts the stamps come round again: every old entry is
  // forgotten first.
  if (stamp_ == 0) {
    std::fill(entries_.begin(), entries_.end(), Entry{});
    stamp_ = 1;
  }
}

}  // namespace quorvex::hnsw
