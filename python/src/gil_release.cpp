// Releasing the interpreter lock and taking it back.
//
// Threads searching side by side each hold the interpreter lock for a few
// microseconds per call (arguments in, dictionaries out, the caller's
// loop) and release it for the search. A thread that asks for it while
// another holds it sleeps in the interpreter's condition variable, and
// waking it took tens of microseconds here, several times longer than the
// holder keeps the lock: with four threads, about a third of their time
// went to such wake-ups. So a thread taking the lock back first spins while
// a thread that took it back through a `GilRelease` recently still holds it,
// the way an adaptive mutex spins before it sleeps.
//
// `TAKEN_AT` is when the current holder took the lock back (0: released
// through a `GilRelease`, or never taken), and `HOLDER_CPU` the processor it
// then ran on: a spinner on that same processor stands in the holder's way
// and so does not spin. A spinner that sees 0 claims the lock by setting its
// own time there first, so that of several spinners one goes on to the
// interpreter's wait and the others keep spinning instead of sleeping beside
// it. A holder that keeps the lock for other Python work, or that gave it up
// some other way, stops the spinning once its time is `GIL_SPIN_LIMIT` old;
// the interpreter's own wait then decides as it always did. An interpreter
// built without the lock has nothing to wait for, and nothing spins.
//
// A daemon thread that asks for the lock back while the interpreter is
// finishing is ended by the interpreter with a forced unwind. That unwind
// may not leave this destructor (it would end the process through
// `std::terminate`), nor would it be safe past it: the frames above hold
// Python objects that may be released only with the lock. Such a thread
// therefore stops here for good, as the interpreter itself stops these
// threads from Python 3.14 on; it holds no database lock then, since every
// call releases that before it takes the interpreter lock back.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "python/src/binding.h"

namespace quorvex::python {

namespace {

constexpr std::chrono::nanoseconds GIL_SPIN_LIMIT = std::chrono::microseconds(50);
#ifdef Py_GIL_DISABLED
constexpr bool HAS_GIL = false;
#else
constexpr bool HAS_GIL = true;
#endif

std::atomic<std::int64_t> TAKEN_AT{0};
std::atomic<int> HOLDER_CPU{-1};
thread_local std::int64_t MY_TAKE = 0;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void pause_briefly() {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

// Spins until the lock looks free and this thread has claimed it, or until
// the holder's take is `GIL_SPIN_LIMIT` old, or until this thread has spun
// twice that long (other spinners may claim the lock before it again and
// again; a spin must not outlast what it saves). Returns the time this
// thread set in `TAKEN_AT` (a clock reading of at least 1).
std::int64_t claim() {
  const std::int64_t start = now_ns();
  while (true) {
    std::int64_t taken = TAKEN_AT.load(std::memory_order_relaxed);
    const std::int64_t now = now_ns();
    if (taken == 0) {
      if (TAKEN_AT.compare_exchange_weak(taken, now, std::memory_order_relaxed)) return now;
      continue;
    }
    if (now - taken >= GIL_SPIN_LIMIT.count() || now - start >= 2 * GIL_SPIN_LIMIT.count() ||
        HOLDER_CPU.load(std::memory_order_relaxed) == sched_getcpu()) {
      TAKEN_AT.store(now, std::memory_order_relaxed);
      return now;
    }
    pause_briefly();
  }
}

[[noreturn]] void stop_for_good() {
  for (;;) ::pause();
}

}  // namespace

GilRelease::GilRelease() : state_(PyEval_SaveThread()) {
  // Only this thread's own mark is cleared: one set since by a spinner
  // belongs to that spinner.
  std::int64_t mine = MY_TAKE;
  if (mine != 0) TAKEN_AT.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
  MY_TAKE = 0;
}

GilRelease::~GilRelease() {
  if (HAS_GIL) MY_TAKE = claim();
  try {
    PyEval_RestoreThread(state_);
  } catch (...) {
    // Nothing but the interpreter's forced unwind leaves this C call; it is
    // caught without binding it, since it carries no C++ object.
    stop_for_good();
  }
  if (HAS_GIL) HOLDER_CPU.store(sched_getcpu(), std::memory_order_relaxed);
}

}  // namespace quorvex::python
