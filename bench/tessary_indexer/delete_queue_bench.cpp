// Delete queue throughput: 8 threads push 1,000,000 stamped deletions while
// 16 cursors read them, against a std::deque behind one mutex with one
// index per reader (readers copy what is new under the lock, in batches).
// Target: the queue's throughput >= 1.0x the deque's. Also prints how many
// operations are still held, sampled while the run goes on and at its end:
// the queue frees the blocks every cursor has left, the deque keeps all.
// Usage: tessary_delete_queue_bench [deletions (default 1,000,000)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tessary/src/indexer/delete_queue.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr int PUSHERS = 8;
constexpr int READERS = 16;

std::atomic<long> g_live{0};

// One tracked allocation per deletion, as a compiled query would be.
std::shared_ptr<const query::Weight> new_target() {
  g_live.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const query::Weight>(nullptr,
                                              [](const query::Weight*) { g_live.fetch_sub(1, std::memory_order_relaxed); });
}

struct Result {
  double seconds = 0;
  long peak_live = 0;
  long final_live = 0;
};

// Runs `push(i)` on the pushers and `read()` (returns when it has seen
// `total` operations) on the readers, sampling the live count.
template <class Push, class Read>
Result run(long total, Push push, Read read) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const long live = g_live.load();
      if (live > peak.load()) peak.store(live);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < READERS; ++r) threads.emplace_back(read);
  for (int p = 0; p < PUSHERS; ++p) {
    threads.emplace_back([&, p] {
      for (long i = p; i < total; i += PUSHERS) push();
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  return Result{seconds, peak.load(), g_live.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  if (total <= 0) return 1;

  Result queue_result;
  {
    indexer::DeleteQueue queue;
    indexer::Stamper stamper(0);
    std::vector<indexer::DeleteCursor> cursors;
    for (int r = 0; r < READERS; ++r) cursors.push_back(queue.cursor());
    std::atomic<int> next_cursor{0};
    queue_result = run(
        total, [&] { queue.push_stamped(stamper, new_target()); },
        [&] {
          indexer::DeleteCursor cursor = std::move(cursors[static_cast<std::size_t>(next_cursor.fetch_add(1))]);
          for (long seen = 0; seen < total;) {
            if (cursor.get() == nullptr) {
              std::this_thread::yield();
              continue;
            }
            cursor.advance();
            ++seen;
          }
        });
    queue_result.final_live = g_live.load();
  }

  Result deque_result;
  {
    std::mutex mutex;
    std::deque<indexer::DeleteOperation> operations;
    indexer::Stamper stamper(0);
    deque_result = run(
        total,
        [&] {
          auto target = new_target();
          std::lock_guard lock(mutex);
          operations.push_back(indexer::DeleteOperation{stamper.stamp(), std::move(target)});
        },
        [&] {
          std::size_t index = 0;
          std::vector<indexer::DeleteOperation> batch;
          while (index < static_cast<std::size_t>(total)) {
            {
              std::lock_guard lock(mutex);
              for (; index < operations.size(); ++index) batch.push_back(operations[index]);
            }
            if (batch.empty()) std::this_thread::yield();
            batch.clear();
          }
        });
  }

  std::printf("deletions: %ld, %d pushers, %d cursors\n", total, PUSHERS, READERS);
  std::printf("delete queue:  %8.0f k deletions/s, operations held: peak %ld, at the end %ld\n",
              static_cast<double>(total) / queue_result.seconds / 1e3, queue_result.peak_live, queue_result.final_live);
  std::printf("mutex + deque: %8.0f k deletions/s, operations held: peak %ld, at the end %ld\n",
              static_cast<double>(total) / deque_result.seconds / 1e3, deque_result.peak_live, deque_result.final_live);
  std::printf("queue / deque throughput: %.2fx (target >= 1.0)\n", deque_result.seconds / queue_result.seconds);
  return 0;
}
