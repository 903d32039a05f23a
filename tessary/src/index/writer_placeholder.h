// The index writer's options, and a placeholder writer.
//
// Until the indexing subsystem lands its writer, `IndexWriter` only does what
// opening a writer must guarantee to its callers: it holds the writer lock
// (".tessary-writer.lock") for its whole life, keeps its options and a copy
// of the index, and knows the opstamp of the last commit. It starts no
// thread. The indexing steps replace its body; `create` keeps its checks.
//
// Thread safety: a writer belongs to one thread at a time; it is move-only.
#pragma once

#include <cstddef>

#include "tessary/src/directory/directory.h"
#include "tessary/src/index/index.h"

namespace tessary {

struct IndexWriterOptions {
  std::size_t memory_budget_per_thread = 0;
  std::size_t num_worker_threads = 0;
  std::size_t num_merge_threads = 0;
  friend bool operator==(const IndexWriterOptions&, const IndexWriterOptions&) = default;
};

class IndexWriter {
 public:
  // Refuses a per-thread budget below MEMORY_BUDGET_NUM_BYTES_MIN ("The
  // memory arena in bytes per thread needs to be at least 15000000.") or
  // above MEMORY_BUDGET_NUM_BYTES_MAX ("The memory arena in bytes per thread
  // cannot exceed 4293967295"), both `InvalidArgument`, then loads meta.json
  // (its errors returned). On every error `directory_lock` is released.
  [[nodiscard]] static TessaryResult<IndexWriter> create(Index index, IndexWriterOptions options,
                                                         DirectoryLock directory_lock);

  IndexWriter(IndexWriter&&) noexcept = default;
  IndexWriter& operator=(IndexWriter&&) noexcept = default;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Releases the writer lock.
  ~IndexWriter() = default;

  [[nodiscard]] const Index& index() const noexcept { return index_; }
  [[nodiscard]] const IndexWriterOptions& options() const noexcept { return options_; }
  [[nodiscard]] Opstamp committed_opstamp() const noexcept { return committed_opstamp_; }

 private:
  IndexWriter(DirectoryLock directory_lock, Index index, IndexWriterOptions options, Opstamp committed_opstamp)
      : directory_lock_(std::move(directory_lock)),
        index_(std::move(index)),
        options_(options),
        committed_opstamp_(committed_opstamp) {}

  DirectoryLock directory_lock_;
  Index index_;
  IndexWriterOptions options_;
  Opstamp committed_opstamp_;
};

}  // namespace tessary
