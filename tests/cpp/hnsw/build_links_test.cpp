#include "src/vector/hnsw/build_links.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::hnsw::storage {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// True when every page of [p, p + bytes) is mapped in this process.
bool is_mapped(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  std::vector<unsigned char> residency((end - start + page - 1) / page);
  // mincore refuses a range with unmapped pages with ENOMEM.
  return ::mincore(reinterpret_cast<void*>(start), end - start, residency.data()) == 0;
}

// Tables of every size class start zeroed, take writes at both ends, are
// aligned to 2 MiB from 2 MiB up, and leave the address space when dropped.
TEST(LinkArray, SizesAlignmentZeroingAndRelease) {
  // The last three lie below, at and above the size from which the pool
  // constructs a table in stretches, the last with a partial final stretch.
  constexpr std::size_t POOLED = (std::size_t{16} << 20) / 4;
  const std::size_t counts[] = {1, 1023, 1024, HUGE_PAGE / 4 - 1, HUGE_PAGE / 4, HUGE_PAGE / 4 + 1,
                                5 * HUGE_PAGE / 4 + 17, POOLED - 1, POOLED, 2 * POOLED + 12345};
  for (const std::size_t count : counts) {
    const void* start = nullptr;
    {
      LinkArray<std::atomic<std::uint32_t>> table;
      table.allocate(count);
      start = &table[0];
      const std::size_t bytes = count * sizeof(std::uint32_t);
      if (bytes >= HUGE_PAGE) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % HUGE_PAGE, 0u) << count;
      }
      EXPECT_EQ(table[0].load(), 0u) << count;
      EXPECT_EQ(table[count / 2].load(), 0u) << count;
      EXPECT_EQ(table[count - 1].load(), 0u) << count;
      std::size_t nonzero = 0;
      for (std::size_t i = 0; i < count; ++i) nonzero += table[i].load(std::memory_order_relaxed) != 0;
      EXPECT_EQ(nonzero, 0u) << count;
      table[0].store(7);
      table[count - 1].store(9);
      EXPECT_EQ(table[count - 1].load(), 9u) << count;
      if (count > 1) {
        EXPECT_EQ(table[0].load(), 7u) << count;
      }
      EXPECT_TRUE(is_mapped(start, bytes)) << count;
    }
    EXPECT_FALSE(is_mapped(start, 1)) << count;
  }
}

// Pages of a fresh table of either size class stay untouched until an
// element on them is written: the table costs no resident memory and no
// clearing pass up front, and what a write touches reads back.
TEST(LinkArray, FreshTablesLeaveTheirPagesUntouched) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t bytes : {std::size_t{64} * page, 8 * HUGE_PAGE}) {
    LinkArray<std::atomic<std::uint32_t>> table;
    table.allocate(bytes / 4);
    std::vector<unsigned char> residency(bytes / page);
    const auto resident = [&] {
      EXPECT_EQ(::mincore(&table[0], bytes, residency.data()), 0);
      return std::count_if(residency.begin(), residency.end(), [](unsigned char r) { return (r & 1) != 0; });
    };
    EXPECT_EQ(resident(), 0) << bytes;
    table[bytes / 8].store(3);
    EXPECT_GT(resident(), 0) << bytes;
    EXPECT_LT(static_cast<std::size_t>(resident()), residency.size()) << bytes;
    EXPECT_EQ(table[bytes / 8].load(), 3u) << bytes;
    EXPECT_EQ(table[bytes / 8 + 1].load(), 0u) << bytes;
  }
}

// A move hands the mapping over: the new owner reads what was written and
// releases it once; a reallocation replaces the old mapping.
TEST(LinkArray, MovesAndReallocationsOwnOneMapping) {
  LinkArray<std::atomic<std::uint16_t>> a;
  a.allocate(HUGE_PAGE);
  a[HUGE_PAGE - 1].store(5);
  const void* first = &a[0];
  LinkArray<std::atomic<std::uint16_t>> b(std::move(a));
  EXPECT_EQ(b[HUGE_PAGE - 1].load(), 5);
  LinkArray<std::atomic<std::uint16_t>> c;
  c.allocate(3);
  c = std::move(b);
  EXPECT_EQ(&c[0], first);
  EXPECT_EQ(c[HUGE_PAGE - 1].load(), 5);
  c.allocate(10);
  EXPECT_EQ(c[9].load(), 0);
  EXPECT_FALSE(is_mapped(first, 1));
}

// Areas start on whole cache lines with their header first; threads that
// append under the list's lock while readers copy it lose no id, readers only
// ever see a published prefix, and the count never shows the lock bit.
TEST(LinkAreas, ConcurrentAppendsUnderTheListLockKeepEveryId) {
  constexpr std::size_t THREADS = 4;
  constexpr std::size_t PER_THREAD = 100;
  Level0Storage level0;
  level0.allocate(3, THREADS * PER_THREAD);
  for (std::uint32_t node = 0; node < 3; ++node) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(level0.area(node).header) % 64, 0u) << node;
    EXPECT_EQ(level0.area(node).ids, level0.area(node).header + 1) << node;
    EXPECT_EQ(level0.area(node).count(), 0u) << node;
  }
  const LinkArea list = level0.area(1);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> bad_reads{0};
  std::thread reader([&] {
    std::vector<std::uint32_t> copy;
    while (!stop.load()) {
      copy.clear();
      list.copy_into(copy);
      // Appended ids are 1 + thread·PER_THREAD + i: never 0 once published.
      bad_reads += static_cast<std::size_t>(std::count(copy.begin(), copy.end(), 0u));
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = 0; i < PER_THREAD; ++i) {
        ListGuard guard(list);
        const std::size_t count = list.header->load(std::memory_order_relaxed) & LinkArea::COUNT_MASK;
        list.ids[count].store(static_cast<std::uint32_t>(1 + t * PER_THREAD + i), std::memory_order_relaxed);
        guard.release_with_count(count + 1);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0u);
  std::vector<std::uint32_t> all;
  list.copy_into(all);
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> expected(THREADS * PER_THREAD);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(list.header->load(), THREADS * PER_THREAD);  // unlocked, count only
  // A guard released without a new count keeps the list as it was.
  { ListGuard guard(list); }
  EXPECT_EQ(list.count(), THREADS * PER_THREAD);
  EXPECT_EQ(level0.area(0).count(), 0u);
  EXPECT_EQ(level0.area(2).count(), 0u);
}

}  // namespace
}  // namespace quorvex::hnsw::storage
