/*
 * Starts the thread pool behind a pool executor and moves it into a shared pointer, because copies
 * of the executor must refer to one pool.
 */
#include "tessary/src/index/executor.h"

namespace tessary {

TessaryResult<Executor> Executor::multi_thread(std::size_t num_threads, const std::string& prefix) {
  auto pool = tessary::ThreadPool::create({.name_prefix = prefix, .num_threads = num_threads, .on_failure = {}});
  if (!pool) return quorvex::make_error(TessaryError::system_error(pool.error().message()));
  return Executor(ThreadPool{std::make_shared<tessary::ThreadPool>(std::move(*pool))});
}

}  // namespace tessary
