// `CompactDocPool`: spent documents kept for reuse.
//
// A caller that builds one document per call on its own thread, while an
// indexing worker consumes and frees them on another, sends every block of
// every document through the allocator's cross-thread paths: the worker's
// frees land in bins that the caller's next allocations must sort through.
// The worker hands its spent documents back here instead, and the caller
// takes them emptied, with their buffers still reserved.
//
// The pool keeps nothing until a document has been taken from it, so a
// writer whose caller never takes holds no spent memory. It keeps at most
// MAX_KEPT_BYTES of buffers, and no document whose buffers are larger than
// MAX_DOC_BYTES; the rest are freed by whoever gives them back.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the kept documents.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "tessary/src/document/compact_doc.h"

namespace tessary::document {

class CompactDocPool {
 public:
  static constexpr std::size_t MAX_DOC_BYTES = 4096;
  static constexpr std::size_t MAX_KEPT_BYTES = std::size_t{2} << 20;

  // An empty document with room for at least `num_values` values and
  // `node_bytes` bytes of node data: a kept one when there is any.
  [[nodiscard]] CompactDoc take(std::size_t num_values, std::size_t node_bytes);
  // Keeps what the pool has room for, emptied, and frees the rest. Leaves
  // `spent` empty (its own capacity kept).
  void give_back(std::vector<CompactDoc>& spent);

  // Whether a document was ever taken: until then, giving back only frees.
  [[nodiscard]] bool in_use() const noexcept { return taken_from_.load(std::memory_order_relaxed); }
  // The number of documents kept now.
  [[nodiscard]] std::size_t num_kept() const;

 private:
  // The bytes a kept document holds, its bookkeeping included.
  [[nodiscard]] static std::size_t footprint(const CompactDoc& doc) noexcept;

  std::atomic<bool> taken_from_{false};
  mutable std::mutex mutex_;
  std::vector<CompactDoc> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace tessary::document
