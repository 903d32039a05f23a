/*
 * Checks the memory budget, then reads the last commit's opstamp, and only then builds the writer
 * that takes over lock and index.
 */
#include "tessary/src/index/writer_placeholder.h"

#include <fmt/format.h>

namespace tessary {

TessaryResult<IndexWriter> IndexWriter::create(Index index, IndexWriterOptions options,
                                               DirectoryLock directory_lock) {
  // Default-constructed options carry a budget of 0, so they are refused here.
  if (options.memory_budget_per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    return quorvex::make_error(TessaryError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread needs to be at least {}.", MEMORY_BUDGET_NUM_BYTES_MIN)));
  }
  if (options.memory_budget_per_thread > MEMORY_BUDGET_NUM_BYTES_MAX) {
    return quorvex::make_error(TessaryError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", MEMORY_BUDGET_NUM_BYTES_MAX)));
  }
  ASSIGN_OR_RETURN(const IndexMeta metas, index.load_metas());
  // The moves come last because `load_metas` still needs `index`.
  return IndexWriter(std::move(directory_lock), std::move(index), options, metas.opstamp);
}

}  // namespace tessary
