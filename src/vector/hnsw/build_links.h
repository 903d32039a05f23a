// Link tables of the parallel graph build.
//
// During a parallel build every node gets fixed-size link areas allocated
// once, far above the target list sizes, so lists may overflow and be pruned
// at the end: 32·m ids at level 0 (`Level0Storage`) and 8·m per upper level
// (`UpperLevelStorage`). Ids and counts are atomics: readers copy a list
// without locking (every slot always holds a valid node id, since slots start
// zeroed and 0 is node 0), writers change one list under that list's own
// spin lock (in its header word) and never hold two locks at once.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/spin_wait.h"

namespace quorvex::hnsw::storage {

// Element types whose zero value is all zero bytes, so that a fresh page
// holds them value-initialised.
template <class T>
struct ReadsZeroPageAsZero : std::false_type {};
template <>
struct ReadsZeroPageAsZero<float> : std::true_type {};
template <class I>
struct ReadsZeroPageAsZero<std::atomic<I>>
    : std::bool_constant<std::is_integral_v<I> && std::atomic<I>::is_always_lock_free> {};

// A zero-initialised array of atomics (or floats) for the link tables, in
// an anonymous mapping of its own: the tables are build scratch of hundreds of megabytes,
// and unmapping them returns every page to the system the moment the build
// ends, where a heap block might stay with the process. Large tables are
// aligned to 2 MiB and offered to the kernel for transparent huge pages: the
// build reads lists of random nodes all over the tables, and with 4 KiB
// pages nearly every list read misses the TLB.
template <class T>
class LinkArray {
  static_assert(ReadsZeroPageAsZero<T>::value, "elements must read a zero-filled page as zero");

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
    // A fresh anonymous map reads as zeros, which is the value-initialised
    // state of every element type allowed here: constructing the elements
    // would only fault every page in before the build starts (for the
    // level-0 table of a large build, hundreds of megabytes that the kernel
    // has just cleared, cleared once more). Each page is faulted in by the
    // first insertion that touches it instead, spread over the pool.
    data_ = reinterpret_cast<T*>(start);
    count_ = count;
    mapped_bytes_ = used;
  }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  static constexpr std::size_t PAGE = 4096;
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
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

// A list area: one header word, then `capacity` atomic ids. The header holds
// the list's count (low 16 bits) and its spin lock (LOCKED), so that the
// line a search reads first holds the count with the first ids, and a
// writer's lock, count and first ids share one line of the list's own
// instead of lines shared with the locks and counts of 31 or 63 other
// nodes, which the threads would pass back and forth.
struct LinkArea {
  static constexpr std::uint32_t LOCKED = std::uint32_t{1} << 16;
  static constexpr std::uint32_t COUNT_MASK = 0xFFFF;

  std::atomic<std::uint32_t>* header = nullptr;
  std::atomic<std::uint32_t>* ids = nullptr;
  std::size_t capacity = 0;

  [[nodiscard]] bool valid() const { return ids != nullptr; }
  // The published count (never above `capacity`).
  [[nodiscard]] std::size_t count() const {
    return header->load(std::memory_order_acquire) & COUNT_MASK;
  }
  // Cache hint for the header and the ids of a list of `expected` ids; no
  // effect on state.
  void prefetch(std::size_t expected) const {
    const char* first = reinterpret_cast<const char*>(header);
    const char* last = reinterpret_cast<const char*>(ids + std::min(expected, capacity));
    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line, 0, 3);
  }
  // Spins until the list is this thread's. Tasks never block inside a
  // locked region (no nested parallelism there), so spinning is bounded by
  // the short list copies the lock protects.
  void lock() const {
    std::uint32_t seen = header->load(std::memory_order_relaxed);
    for (;;) {
      if ((seen & LOCKED) != 0) {
        cpu_relax();
        seen = header->load(std::memory_order_relaxed);
        continue;
      }
      if (header->compare_exchange_weak(seen, seen | LOCKED, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
  }
  // Caller holds the lock; the count stays.
  void unlock() const { header->fetch_and(~LOCKED, std::memory_order_release); }
  // Caller holds the lock. Releases it and publishes `count` ids at once.
  void unlock_with_count(std::size_t count) const {
    header->store(static_cast<std::uint32_t>(count), std::memory_order_release);
  }
  // Appends the first min(count, capacity) ids to `out` (lock-free read).
  void copy_into(std::vector<std::uint32_t>& out) const {
    const std::size_t n = std::min(count(), capacity);
    for (std::size_t i = 0; i < n; ++i) out.push_back(ids[i].load(std::memory_order_relaxed));
  }
  [[nodiscard]] bool contains(std::uint32_t id) const {
    const std::size_t n = std::min(count(), capacity);
    for (std::size_t i = 0; i < n; ++i) {
      if (ids[i].load(std::memory_order_relaxed) == id) return true;
    }
    return false;
  }
  // Caller holds the lock. Precondition: list.size() ≤ capacity. Releases
  // the lock with the new count.
  void store_and_unlock(std::span<const std::uint32_t> list) const {
    for (std::size_t i = 0; i < list.size(); ++i) ids[i].store(list[i], std::memory_order_relaxed);
    unlock_with_count(list.size());
  }
};

// Holds a list's lock for a scope; `release_with_count` or
// `release_with` hand it back early with a new count or list.
class ListGuard {
 public:
  explicit ListGuard(const LinkArea& area) : area_(area) { area_.lock(); }
  ~ListGuard() {
    if (held_) area_.unlock();
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

  void release_with_count(std::size_t count) {
    held_ = false;
    area_.unlock_with_count(count);
  }
  void release_with(std::span<const std::uint32_t> list) {
    held_ = false;
    area_.store_and_unlock(list);
  }

 private:
  const LinkArea& area_;
  bool held_ = true;
};

// Words of one area: the header and `capacity` ids, rounded up to whole
// cache lines so that every area starts a line.
inline std::size_t area_words(std::size_t capacity) { return (1 + capacity + 15) / 16 * 16; }

// Level-0 links: `max_m0` ids per node in one area each, node i's area at
// i·area_words(max_m0).
class Level0Storage {
 public:
  // Precondition: max_m0 ≤ 65,535 and the areas fit in memory.
  void allocate(std::size_t nodes, std::size_t max_m0) {
    max_m0_ = max_m0;
    stride_ = area_words(max_m0);
    data_.allocate(nodes * stride_);
  }
  [[nodiscard]] LinkArea area(std::uint32_t node) const {
    std::atomic<std::uint32_t>* start = &data_[static_cast<std::size_t>(node) * stride_];
    return {start, start + 1, max_m0_};
  }
  [[nodiscard]] std::size_t max_m0() const { return max_m0_; }

 private:
  LinkArray<std::atomic<std::uint32_t>> data_;
  std::size_t max_m0_ = 0;
  std::size_t stride_ = 0;
};

// Upper-level links: nodes of level L > 0 own L areas of `max_m` ids each,
// packed into one array (node areas from `first_area_[node]` on).
class UpperLevelStorage {
 public:
  // levels[i] is node i's level. Precondition: max_m ≤ 65,535.
  void allocate(std::span<const std::uint8_t> levels, std::size_t max_m) {
    max_m_ = max_m;
    stride_ = area_words(max_m);
    first_area_.assign(levels.size(), 0);
    std::size_t areas = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      first_area_[i] = areas;
      areas += levels[i];
    }
    levels_.assign(levels.begin(), levels.end());
    data_.allocate(areas * stride_);
  }
  // Node's area at level ≥ 1, or an invalid area when the node has none.
  [[nodiscard]] LinkArea area(std::uint32_t node, std::size_t level) const {
    if (level == 0 || level > levels_[node]) return {};
    std::atomic<std::uint32_t>* start = &data_[(first_area_[node] + level - 1) * stride_];
    return {start, start + 1, max_m_};
  }
  [[nodiscard]] std::size_t max_m() const { return max_m_; }

 private:
  std::vector<std::size_t> first_area_;
  std::vector<std::uint8_t> levels_;
  LinkArray<std::atomic<std::uint32_t>> data_;
  std::size_t max_m_ = 0;
  std::size_t stride_ = 0;
};

}  // namespace quorvex::hnsw::storage
