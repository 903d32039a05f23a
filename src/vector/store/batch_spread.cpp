#include "src/vector/store/batch_spread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quorvex::store {

namespace {

// The processor numbers a set must hold for the kernel to accept it: at
// least the configured processors, doubled until `sched_getaffinity` takes
// the size (it refuses a set smaller than the kernel's own). 0 when it
// refuses every size.
int set_capacity() {
  static const int CAPACITY = [] {
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    int count = configured > CPU_SETSIZE ? static_cast<int>(configured) : CPU_SETSIZE;
    for (; count <= (1 << 20); count *= 2) {
      cpu_set_t* set = CPU_ALLOC(count);
      if (set == nullptr) return 0;
      const int status = ::sched_getaffinity(0, CPU_ALLOC_SIZE(count), set);
      const int error = errno;
      CPU_FREE(set);
      if (status == 0) return count;
      if (error != EINVAL) return 0;
    }
    return 0;
  }();
  return CAPACITY;
}

// A set of processors sized for `set_capacity()`.
class ProcessorSet {
 public:
  ProcessorSet() : set_(CPU_ALLOC(set_capacity())), bytes_(CPU_ALLOC_SIZE(set_capacity())) {
    if (set_ != nullptr) CPU_ZERO_S(bytes_, set_);
  }
  ~ProcessorSet() {
    if (set_ != nullptr) CPU_FREE(set_);
  }
  ProcessorSet(const ProcessorSet&) = delete;
  ProcessorSet& operator=(const ProcessorSet&) = delete;

  [[nodiscard]] bool read_own() { return set_ != nullptr && ::sched_getaffinity(0, bytes_, set_) == 0; }
  [[nodiscard]] bool make_own() const { return set_ != nullptr && ::sched_setaffinity(0, bytes_, set_) == 0; }
  [[nodiscard]] bool has(int cpu) const { return set_ != nullptr && CPU_ISSET_S(cpu, bytes_, set_); }
  void add(int cpu) {
    if (set_ != nullptr) CPU_SET_S(cpu, bytes_, set_);
  }

 private:
  cpu_set_t* set_;
  std::size_t bytes_;
};

constexpr std::size_t WORD_BITS = 64;

std::atomic<std::uint64_t> NEXT_SERIAL{1};

// How many times a thread yields in one region at most while threads of
// the region have not joined it yet: a pool thread woken onto a taken
// processor often yields back at once while it looks for work, and needs a
// few turns before it reaches a piece of the region and moves. With nothing else
// waiting a yield returns in about a microsecond, beside the tens of
// microseconds of a piece.
constexpr int YIELDS_PER_REGION = 16;

// The calling thread's part in the last spread it joined.
struct Joined {
  std::uint64_t serial = 0;
  int yields_left = 0;
};
thread_local Joined JOINED;

// A pool thread woken onto the processor of a thread of the region waits
// behind it until its time slice ends, since the kernel does not let a
// woken thread preempt the thread that woke it: a yield lets it run, join
// and move away. `arrived` counts the threads that joined, the maker too.
void yield_to_latecomers(Joined& joined, std::size_t arrived, std::size_t threads) {
  if (joined.yields_left == 0 || arrived >= threads) return;
  --joined.yields_left;
  (void)::sched_yield();
}

}  // namespace

BatchSpread::BatchSpread(std::size_t threads)
    : serial_(NEXT_SERIAL.fetch_add(1, std::memory_order_relaxed)),
      maker_(std::this_thread::get_id()),
      threads_(threads),
      processors_(static_cast<std::size_t>(set_capacity())),
      taken_(new std::atomic<std::uint64_t>[(processors_ + WORD_BITS - 1) / WORD_BITS]()) {
  (void)take(::sched_getcpu());
}

int BatchSpread::join() {
  Joined& joined = JOINED;
  if (joined.serial == serial_) {
    yield_to_latecomers(joined, joined_.load(std::memory_order_relaxed) + 1, threads_);
    return -1;
  }
  joined = Joined{serial_, YIELDS_PER_REGION};
  const bool maker = std::this_thread::get_id() == maker_;
  if (!maker) joined_.fetch_add(1, std::memory_order_relaxed);
  const int cpu = ::sched_getcpu();
  if (maker || take(cpu) || cpu < 0 || static_cast<std::size_t>(cpu) >= processors_) {
    yield_to_latecomers(joined, joined_.load(std::memory_order_relaxed) + 1, threads_);
    return cpu;
  }
  ProcessorSet own;
  if (!own.read_own()) return cpu;
  // The next untaken processor of the thread's set, counting on from its
  // own, so that threads on one processor spread in turn.
  int target = -1;
  for (std::size_t step = 1; step < processors_ && target < 0; ++step) {
    const auto candidate = static_cast<int>((static_cast<std::size_t>(cpu) + step) % processors_);
    if (own.has(candidate) && take(candidate)) target = candidate;
  }
  if (target < 0) return cpu;
  ProcessorSet one;
  one.add(target);
  if (!one.make_own()) {
    give_back(target);
    return cpu;
  }
  if (!own.make_own()) {
    ProcessorSet every;
    for (int each = 0; each < static_cast<int>(processors_); ++each) every.add(each);
    (void)every.make_own();
  }
  return ::sched_getcpu();
}

bool BatchSpread::taken(int cpu) const {
  if (cpu < 0 || static_cast<std::size_t>(cpu) >= processors_) return false;
  const auto at = static_cast<std::size_t>(cpu);
  return (taken_[at / WORD_BITS].load(std::memory_order_relaxed) >> (at % WORD_BITS) & 1U) != 0;
}

bool BatchSpread::take(int cpu) {
  if (cpu < 0 || static_cast<std::size_t>(cpu) >= processors_) return false;
  const auto at = static_cast<std::size_t>(cpu);
  const std::uint64_t bit = std::uint64_t{1} << (at % WORD_BITS);
  return (taken_[at / WORD_BITS].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

void BatchSpread::give_back(int cpu) {
  const auto at = static_cast<std::size_t>(cpu);
  taken_[at / WORD_BITS].fetch_and(~(std::uint64_t{1} << (at % WORD_BITS)), std::memory_order_relaxed);
}

}  // namespace quorvex::store
