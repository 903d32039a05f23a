/*
 * Recycles emptied documents through a stack guarded by the mutex: `give_back` clears spent ones
 * and pushes those that fit the limits, and `take` pops the newest or builds a fresh one when none
 * is kept. `kept_bytes_` is the sum of the footprints of the documents on the stack.
 */
#include "tessary/src/document/compact_doc_pool.h"

#include <utility>

namespace tessary::document {

CompactDoc CompactDocPool::take(std::size_t num_values, std::size_t node_bytes) {
  taken_from_.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      CompactDoc doc = std::move(kept_.back());
      kept_.pop_back();
      // Measured before `reserve`, which may grow the buffers: the amount subtracted has to equal
      // the one added when the document was kept.
      kept_bytes_ -= footprint(doc);
      doc.reserve(num_values, node_bytes);
      return doc;
    }
  }
  return CompactDoc::with_capacity(num_values, node_bytes);
}

void CompactDocPool::give_back(std::vector<CompactDoc>& spent) {
  if (in_use()) {
    for (CompactDoc& doc : spent) doc.clear();
    const std::lock_guard lock(mutex_);
    for (CompactDoc& doc : spent) {
      const std::size_t bytes = footprint(doc);
      if (bytes > MAX_DOC_BYTES || kept_bytes_ + bytes > MAX_KEPT_BYTES) continue;
      kept_bytes_ += bytes;
      kept_.push_back(std::move(doc));
    }
  }
  // What was not kept is freed here, outside the lock.
  spent.clear();
}

std::size_t CompactDocPool::num_kept() const {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t CompactDocPool::footprint(const CompactDoc& doc) noexcept {
  return sizeof(CompactDoc) + doc.node_capacity() + doc.value_capacity() * sizeof(FieldValueAddr);
}

}  // namespace tessary::document
