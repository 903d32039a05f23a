// Link tables of the parallel graph build.
//
// During a parallel build every node gets fixed-size link areas allocated
// once, far above the target list sizes, so lists may overflow and be pruned
// at the end: 32·m ids at level 0 (`Level0Storage`) and 8·m per upper level
// (`UpperLevelStorage`). Ids and counts are atomics: readers copy a list
// without locking (every slot always holds a valid node id, since slots start
// zeroed and 0 is node 0), writers change one node's list under that node's
// 1-byte spin lock and never hold two locks at once.
//
// Thread safety: all members may be called from any number of threads once
// the tables are sized; sizing (`allocate`) happens before any sharing.
// Counts are published with release stores after the ids they cover.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/vector/hnsw/task_fence.h"

namespace quorvex::hnsw::storage {

// A zero-initialised array of atomics for the link tables, in an anonymous
// mapping of its own: the tables are build scratch of hundreds of megabytes,
// and unmapping them returns every page to the system the moment the build
// ends, where a heap block might stay with the process. Large tables are
// aligned to 2 MiB and offered to the kernel for transparent huge pages: the
// build reads lists of random nodes all over the tables, and with 4 KiB
// pages nearly every list read misses the TLB.
template <class T>
class LinkArray {
 public:
  LinkArray() = default;
  LinkArray(LinkArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  LinkArray& operator=(LinkArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
  }
  ~LinkArray() { release(); }

  // Throws std::bad_alloc when the memory cannot be had.
  void allocate(std::size_t count) {
    release();
    if (count == 0) return;
    if (count > (std::numeric_limits<std::size_t>::max() - 2 * HUGE_PAGE) / sizeof(T)) {
      throw std::bad_alloc();
    }
    const std::size_t bytes = count * sizeof(T);
    const bool huge = bytes >= HUGE_PAGE;
    const std::size_t unit = huge ? HUGE_PAGE : PAGE;
    const std::size_t used = (bytes + unit - 1) / unit * unit;
    // A huge table maps one huge page more than it uses, so that a 2 MiB
    // boundary lies inside; the unused head and tail are unmapped again.
    const std::size_t reserved = huge ? used + HUGE_PAGE : used;
    void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(raw);
    if (huge) {
      const auto address = reinterpret_cast<std::uintptr_t>(raw);
      const std::size_t head = (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
      if (head > 0) (void)::munmap(raw, head);
      start += head;
      const std::size_t tail = reserved - head - used;
      if (tail > 0) (void)::munmap(start + used, tail);
      (void)::madvise(start, used, MADV_HUGEPAGE);  // a hint; refusal is harmless
    }
    data_ = reinterpret_cast<T*>(start);
    count_ = count;
    mapped_bytes_ = used;
    construct_zeroed();
  }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  static constexpr std::size_t PAGE = 4096;
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  // Elements constructed per pool task.
  static constexpr std::size_t CONSTRUCT_STRETCH = (std::size_t{4} << 20) / sizeof(T);

  // Value-constructs every element. Constructing the first element of a page
  // faults it in and has the kernel clear it, which for the level-0 table of
  // a large build took seconds on one thread before any insertion could
  // start; a large table is therefore constructed by the pool, a stretch
  // each, isolated since the caller may hold a lock.
  void construct_zeroed() {
    if (count_ < 4 * CONSTRUCT_STRETCH) {
      std::uninitialized_value_construct_n(data_, count_);
      return;
    }
    TaskFence fence;
    fence.publish();
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, (count_ + CONSTRUCT_STRETCH - 1) / CONSTRUCT_STRETCH, 1),
          [&](const tbb::blocked_range<std::size_t>& stretches) {
            const TaskFenceScope scope(fence);
            const std::size_t begin = stretches.begin() * CONSTRUCT_STRETCH;
            const std::size_t end = std::min(count_, stretches.end() * CONSTRUCT_STRETCH);
            std::uninitialized_value_construct_n(data_ + begin, end - begin);
          });
    });
    fence.collect();
  }

  void release() {
    if (data_ == nullptr) return;
    std::destroy_n(data_, count_);
    (void)::munmap(data_, mapped_bytes_);
    data_ = nullptr;
    count_ = 0;
    mapped_bytes_ = 0;
  }

  T* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_bytes_ = 0;
};

// One-byte spin locks, one per node. TBB tasks never block inside a locked
// region (no nested parallelism there), so spinning is bounded by the short
// list copies the lock protects.
class SpinLocks {
 public:
  void allocate(std::size_t count) { flags_ = std::make_unique<std::atomic<std::uint8_t>[]>(count); }
  void lock(std::size_t i) {
    std::atomic<std::uint8_t>& flag = flags_[i];
    while (flag.exchange(1, std::memory_order_acquire) != 0) {
      while (flag.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
  }
  void unlock(std::size_t i) { flags_[i].store(0, std::memory_order_release); }

 private:
  std::unique_ptr<std::atomic<std::uint8_t>[]> flags_;
};

class SpinGuard {
 public:
  SpinGuard(SpinLocks& locks, std::size_t i) : locks_(locks), i_(i) { locks_.lock(i_); }
  ~SpinGuard() { locks_.unlock(i_); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLocks& locks_;
  std::size_t i_;
};

// A fixed-size bit set with atomic set and test. Bits at or beyond the
// capacity read as false and ignore sets.
class AtomicBitVec {
 public:
  void allocate(std::size_t capacity) {
    capacity_ = capacity;
    words_ = std::make_unique<std::atomic<std::uint64_t>[]>((capacity + 63) / 64);
  }
  void set(std::size_t i) {
    if (i < capacity_) words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_release);
  }
  [[nodiscard]] bool test(std::size_t i) const {
    return i < capacity_ &&
           (words_[i / 64].load(std::memory_order_acquire) >> (i % 64) & std::uint64_t{1}) != 0;
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Bit i is bit i % 64 of word i / 64 (for loops that test many bits).
  [[nodiscard]] const std::atomic<std::uint64_t>* words() const { return words_.get(); }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::size_t capacity_ = 0;
};

// A list area: `capacity` atomic ids and one atomic count.
struct LinkArea {
  std::atomic<std::uint32_t>* ids = nullptr;
  std::atomic<std::uint16_t>* count = nullptr;
  std::size_t capacity = 0;

  [[nodiscard]] bool valid() const { return ids != nullptr; }
  // Cache hint for the count and the first ids; no effect on state.
  void prefetch() const {
    __builtin_prefetch(count, 0, 3);
    __builtin_prefetch(ids, 0, 3);
  }
  // Appends the first min(count, capacity) ids to `out` (lock-free read).
  void copy_into(std::vector<std::uint32_t>& out) const {
    const std::size_t n = std::min<std::size_t>(count->load(std::memory_order_acquire), capacity);
    for (std::size_t i = 0; i < n; ++i) out.push_back(ids[i].load(std::memory_order_relaxed));
  }
  [[nodiscard]] bool contains(std::uint32_t id) const {
    const std::size_t n = std::min<std::size_t>(count->load(std::memory_order_acquire), capacity);
    for (std::size_t i = 0; i < n; ++i) {
      if (ids[i].load(std::memory_order_relaxed) == id) return true;
    }
    return false;
  }
  // Caller holds the node's lock. Precondition: list.size() ≤ capacity.
  void store(std::span<const std::uint32_t> list) const {
    for (std::size_t i = 0; i < list.size(); ++i) ids[i].store(list[i], std::memory_order_relaxed);
    count->store(static_cast<std::uint16_t>(list.size()), std::memory_order_release);
  }
};

// Level-0 links: `max_m0` ids per node, node i's area at i·max_m0.
class Level0Storage {
 public:
  // Precondition: max_m0 ≤ 65,535 and nodes·max_m0 fits in memory.
  void allocate(std::size_t nodes, std::size_t max_m0) {
    max_m0_ = max_m0;
    data_.allocate(nodes * max_m0);
    counts_.allocate(nodes);
    locks_.allocate(nodes);
  }
  [[nodiscard]] LinkArea area(std::uint32_t node) const {
    return {&data_[static_cast<std::size_t>(node) * max_m0_], &counts_[node], max_m0_};
  }
  SpinLocks& locks() { return locks_; }
  [[nodiscard]] std::size_t max_m0() const { return max_m0_; }

 private:
  LinkArray<std::atomic<std::uint32_t>> data_;
  LinkArray<std::atomic<std::uint16_t>> counts_;
  SpinLocks locks_;
  std::size_t max_m0_ = 0;
};

// Upper-level links: nodes of level L > 0 own L areas of `max_m` ids each,
// packed into one array (node areas at `first_area_[node]`).
class UpperLevelStorage {
 public:
  // levels[i] is node i's level. Precondition: max_m ≤ 65,535.
  void allocate(std::span<const std::uint8_t> levels, std::size_t max_m) {
    max_m_ = max_m;
    first_area_.assign(levels.size(), 0);
    std::size_t areas = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      first_area_[i] = areas;
      areas += levels[i];
    }
    levels_.assign(levels.begin(), levels.end());
    data_.allocate(areas * max_m);
    counts_.allocate(areas);
    locks_.allocate(levels.size());
  }
  // Node's area at level ≥ 1, or an invalid area when the node has none.
  [[nodiscard]] LinkArea area(std::uint32_t node, std::size_t level) const {
    if (level == 0 || level > levels_[node]) return {};
    const std::size_t a = first_area_[node] + level - 1;
    return {&data_[a * max_m_], &counts_[a], max_m_};
  }
  SpinLocks& locks() { return locks_; }
  [[nodiscard]] std::size_t max_m() const { return max_m_; }

 private:
  std::vector<std::size_t> first_area_;
  std::vector<std::uint8_t> levels_;
  LinkArray<std::atomic<std::uint32_t>> data_;
  LinkArray<std::atomic<std::uint16_t>> counts_;
  SpinLocks locks_;
  std::size_t max_m_ = 0;
};

}  // namespace quorvex::hnsw::storage
