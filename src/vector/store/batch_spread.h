// `BatchSpread`: moves a pool thread that joins a parallel region of a
// batch search off a processor that another thread of the region already
// runs on, without leaving any thread bound to a processor.
//
// A batch of a few hundred queries lasts a few milliseconds. A pool thread
// woken for it is often placed by the kernel on the processor of the thread
// that woke it, or of another thread of the batch, while a processor of the
// process idles, and there it waits for most of the batch: the kernel does
// not let a woken thread preempt the thread that woke it, and its balancer
// does not move a thread that ran a moment ago before so short a batch
// ends. So every thread of the region, at each piece of work, yields its
// processor once as long as some threads of the region have not joined
// yet (a bounded number of times); a thread parked behind it then runs,
// joins, and finds its processor taken. It takes an untaken processor of
// its own set, narrows its set to that processor, which makes the kernel
// move it there before the call returns, and at once gives itself its own
// set back. From then on the kernel places it as any other thread: nothing
// stays bound, and the load of other processes remains the kernel's to
// balance. The processor moved to is the next untaken one of the thread's
// set after the one it was on; whether another process keeps it busy is
// not known at that instant, and the balancer moves the thread on if so.
// Pool threads sleep between two parallel regions and are placed anew at
// each wake-up, so each region has a spread of its own.
//
// Only the calling thread's own set is ever changed, only to a processor
// of that set, and only for the instant of the move. A thread whose set is
// one processor, or whose processors are all taken, stays where it is. A
// failed call of the affinity interface leaves the thread where it was; if
// its own set cannot be given back (its processors went away meanwhile), it
// gets every processor, which the kernel narrows to those the process may
// use. Sets larger than the default `cpu_set_t` are handled.
//
// Thread safety: made by the thread that starts the region, whose processor
// counts as taken from the start; any number of threads may `join` at
// once. A thread looks at its processor at its first `join` of a spread
// only; later calls cost a thread-local comparison, and a yield while
// threads are missing. The spread must outlive every `join`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace quorvex::store {

class BatchSpread {
 public:
  // `threads`: how many threads are expected to work in the region, its
  // maker included (the pool's concurrency).
  explicit BatchSpread(std::size_t threads);
  BatchSpread(const BatchSpread&) = delete;
  BatchSpread& operator=(const BatchSpread&) = delete;

  // To be called at the start of each piece of work in the region. At the
  // calling thread's first call: takes its processor for the region, or
  // moves the thread to an untaken processor of its set (see above) when
  // another thread of the region has taken it. Then, while threads of the
  // region are missing, yields (at most a few times per thread). Returns
  // the processor the thread is on after its first call (-1 when unknown),
  // and -1 at every later call.
  int join();

  // Whether a thread of the region has taken processor `cpu`.
  [[nodiscard]] bool taken(int cpu) const;

 private:
  // True when this call took `cpu`, false when it was taken before or lies
  // beyond the table.
  bool take(int cpu);
  void give_back(int cpu);

  // Tells this spread from every other one made in the process, also from
  // one made later at the same address.
  const std::uint64_t serial_;
  const std::thread::id maker_;
  const std::size_t threads_;
  // Threads other than the maker that joined.
  std::atomic<std::size_t> joined_{0};
  const std::size_t processors_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> taken_;
};

}  // namespace quorvex::store
