/*
 * Exercises the arena's contract from the outside: packed addresses, bump allocation over
 * fixed-size pages, and which reads and writes are refused. Most tests take an `Addr` from
 * `allocate_space` or `add_page`, write through it, and read back through `slice` or `read`. Two
 * limits matter: reads may reach any byte of an existing page, while writes must stay inside bytes
 * already handed out. The later tests drop arenas, on one thread and on several, and check that
 * pages obtained afterwards are zero again.
 */
#include "tessary/stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/invariant.h"

namespace tessary {
namespace {

// An address is one 32-bit number: the offset takes the low 20 bits and the page id the bits
// above. Moving by 10 from 0x12345 gives 0x1234F in the same page. The null value has every bit
// set, which would read as page 4095, offset 0xFFFFF.
TEST(Addr, PacksPageAndOffset) {
  const Addr a = Addr::new_addr(3, 0x12345);
  EXPECT_EQ(a.raw(), (3u << 20) | 0x12345u);
  EXPECT_EQ(a.page_id(), 3u);
  EXPECT_EQ(a.page_local_addr(), 0x12345u);
  EXPECT_EQ(a.offset(10).page_local_addr(), 0x1234Fu);
  EXPECT_FALSE(a.is_null());
  EXPECT_TRUE(Addr::null_pointer().is_null());
  EXPECT_EQ(Addr::null_pointer().raw(), 0xFFFFFFFFu);
  EXPECT_EQ(Addr(42).debug_string(), "Addr(42)");
}

TEST(MemoryArena, AllocatesZeroedBytesAndStartsANewPageWhenFull) {
  MemoryArena arena;
  // A new arena already owns page 0, and usage counts whole pages rather than bytes handed out.
  EXPECT_EQ(arena.mem_usage(), PAGE_SIZE);
  const Addr first = arena.allocate_space(10);
  EXPECT_EQ(first, Addr::new_addr(0, 0));
  EXPECT_EQ(arena.allocate_space(5), Addr::new_addr(0, 10));
  for (std::uint8_t b : arena.slice(first, 15)) EXPECT_EQ(b, 0);

  // Leaves 100 bytes in page 0; a 101-byte request opens page 1 at offset 0
  // and the tail of page 0 is never handed out afterwards.
  (void)arena.allocate_space(PAGE_SIZE - 115);
  EXPECT_EQ(arena.allocate_space(101), Addr::new_addr(1, 0));
  // Fifty bytes would have fitted in the 100 left on page 0, but allocation carries on behind the
  // 101 bytes of page 1.
  EXPECT_EQ(arena.allocate_space(50), Addr::new_addr(1, 101));
  EXPECT_EQ(arena.mem_usage(), 2 * PAGE_SIZE);
  // Page 1 has 151 bytes in use, so a request for a whole page needs page 2.
  EXPECT_EQ(arena.allocate_space(PAGE_SIZE), Addr::new_addr(2, 0));
}

TEST(MemoryArena, RecordsAreCopiedAtAnyByteAddress) {
  MemoryArena arena;
  (void)arena.allocate_space(1);
  const Addr unaligned = arena.allocate_space(12);
  // The one-byte allocation before leaves offset 1: the allocator adds no padding, so typed reads
  // and writes must work at odd addresses.
  ASSERT_EQ(unaligned.page_local_addr() % 8, 1u);
  arena.write_at<std::uint64_t>(unaligned, 0x0102030405060708ull);
  arena.write_at<std::uint32_t>(unaligned.offset(8), 0xA0B0C0D0u);
  EXPECT_EQ(arena.read<std::uint64_t>(unaligned), 0x0102030405060708ull);
  EXPECT_EQ(arena.read<std::uint32_t>(unaligned.offset(8)), 0xA0B0C0D0u);
  // `slice_from` runs to the end of the page, not to the end of the 12-byte allocation.
  EXPECT_EQ(arena.slice_from(unaligned).size(), PAGE_SIZE - 1);
}

TEST(MemoryArena, AddressesOutsideThePagesAreRefused) {
  MemoryArena arena;
  (void)arena.allocate_space(16);
  // Four ways out of bounds: a page that was not added, a 4-byte read that starts 2 bytes before
  // the page end, the null address, and a request larger than a page can hold.
  EXPECT_THROW((void)arena.read<std::uint32_t>(Addr::new_addr(1, 0)), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.read<std::uint32_t>(Addr::new_addr(0, PAGE_SIZE - 2)), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.slice(Addr::null_pointer(), 1), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.allocate_space(PAGE_SIZE + 1), quorvex::InvariantViolation);
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  // Compares the bytes with themselves shifted by one: if the first is zero and each equals its
  // neighbour, all are zero. A single byte gives a comparison of length 0, which counts as equal.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Fills the whole page at `page`, handed out whole, with `byte`, then checks
// that it was zero.
void expect_fresh_and_fill(MemoryArena& arena, std::uint32_t page, std::uint8_t byte) {
  // `slice_mut` refuses bytes not yet handed out, so the caller must have allocated the full page
  // first.
  const auto bytes = arena.slice_mut(Addr::new_addr(page, 0), PAGE_SIZE);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(PAGE_SIZE)) << page;
  std::fill(bytes.begin(), bytes.end(), byte);
}

TEST(MemoryArena, EveryPageIsZeroedAndHoldsItsOwnBytes) {
  // Each page is fresh zeroed memory of its own; a moved-from arena starts
  // again from one page of its own, sharing nothing with the arena it moved to.
  MemoryArena arena;
  for (std::uint32_t page = 0; page < 4; ++page) {
    // Page 0 exists from construction and is claimed by allocating it whole; later pages have to
    // be added.
    if (page == 0) {
      EXPECT_EQ(arena.allocate_space(PAGE_SIZE), Addr::new_addr(0, 0));
    } else {
      EXPECT_EQ(arena.add_page(PAGE_SIZE), Addr::new_addr(page, 0));
    }
    // Pages get the values 1 to 4, so two pages sharing memory would show up as a wrong count
    // further down.
    expect_fresh_and_fill(arena, page, static_cast<std::uint8_t>(page + 1));
  }
  MemoryArena moved = std::move(arena);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from arena is usable
  EXPECT_EQ(arena.allocate_space(PAGE_SIZE), Addr::new_addr(0, 0));
  expect_fresh_and_fill(arena, 0, 0xAA);
  EXPECT_EQ(arena.add_page(PAGE_SIZE), Addr::new_addr(1, 0));
  expect_fresh_and_fill(arena, 1, 0xBB);
  // The arena moved to keeps its four pages and continues at page 4, whatever the moved-from arena
  // has added meanwhile.
  EXPECT_EQ(moved.add_page(PAGE_SIZE), Addr::new_addr(4, 0));
  expect_fresh_and_fill(moved, 4, 5);
  for (std::uint32_t page = 0; page < 5; ++page) {
    const auto bytes = moved.slice(Addr::new_addr(page, 0), PAGE_SIZE);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), page + 1), static_cast<std::ptrdiff_t>(PAGE_SIZE)) << page;
  }
  EXPECT_EQ(arena.read<std::uint8_t>(Addr::new_addr(1, PAGE_SIZE - 1)), 0xBB);
  EXPECT_EQ(moved.mem_usage(), 5 * PAGE_SIZE);
  EXPECT_EQ(arena.mem_usage(), 2 * PAGE_SIZE);
}

TEST(MemoryArena, WritesOutsideTheBytesHandedOutAreRefused) {
  MemoryArena arena;
  const Addr ten = arena.allocate_space(10);
  // Covers bytes 8 and 9, the last two handed out: a write ending exactly at the limit is
  // accepted.
  arena.write_at<std::uint16_t>(ten.offset(8), 0xFFFF);
  EXPECT_EQ(arena.slice_mut(ten, 10).size(), 10u);
  struct Case {
    const char* what;
    Addr addr;
    std::size_t len;
  };
  const Case cases[] = {
      {"one byte past the end", ten.offset(9), 2},
      {"starting at the end", ten.offset(10), 1},
      {"the whole page", ten, PAGE_SIZE},
      {"a page handed out empty", arena.add_page(0), 1},
  };
  for (const Case& c : cases) {
    EXPECT_THROW((void)arena.slice_mut(c.addr, c.len), quorvex::InvariantViolation) << c.what;
    // The whole-page case starts at the first of the ten bytes, where a 4-byte write is valid, so
    // that case is tried with `slice_mut` alone.
    if (c.len <= 4) {
      EXPECT_THROW(arena.write_at<std::uint32_t>(c.addr, 1), quorvex::InvariantViolation) << c.what;
    }
  }
  // Reads may still see the rest of a page, all zero.
  const auto rest = arena.slice(ten.offset(10), PAGE_SIZE - 10);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 0), static_cast<std::ptrdiff_t>(rest.size()));
}

TEST(MemoryArena, PagesOfDroppedArenasComeBackZeroed) {
  // Arenas dropped with little or much of their pages written: every page a
  // later arena gets is all zero, whether it was kept or mapped anew.
  // Twenty arenas of two pages each drop more pages than are kept.
  const std::size_t uses[] = {1, 1000, 64 * 1024, 64 * 1024 + 1, PAGE_SIZE};
  for (const std::size_t use : uses) {
    // The second round starts with whatever pages the first one left behind.
    for (int round = 0; round < 2; ++round) {
      {
        // The inner scope drops these twenty arenas before `later` is built, so that their pages
        // can be reused.
        std::vector<MemoryArena> arenas(20);
        for (MemoryArena& arena : arenas) {
          const auto bytes = arena.slice_mut(arena.allocate_space(use), use);
          std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xA5});
          const Addr second = arena.add_page(use);
          // The second page is dirtied in one place, the last byte handed out: for a use of 1000
          // that is byte 999, with zeros before it.
          arena.write_at<std::uint8_t>(second.offset(static_cast<std::uint32_t>(use - 1)), 0x5A);
        }
      }
      std::vector<MemoryArena> later(20);
      for (MemoryArena& arena : later) {
        (void)arena.add_page(0);
        for (std::uint32_t page = 0; page < 2; ++page) {
          ASSERT_TRUE(all_zero(arena.slice(Addr::new_addr(page, 0), PAGE_SIZE))) << "use " << use << ", page " << page;
        }
      }
    }
  }
}

TEST(MemoryArenaConcurrency, ArenasMadeAndDroppedOnManyThreadsGetZeroedPages) {
  std::atomic<int> dirty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&dirty, t] {
      for (int i = 0; i < 200; ++i) {
        MemoryArena arena;
        // Sizes vary from 1 to 4096 bytes; with t = 0 and i = 1, 7919 % 4096 is 3823, so 3824
        // bytes are used.
        const std::size_t use = 1 + static_cast<std::size_t>((i * 7919 + t) % 4096);
        // Looks at the whole page before anything is written. Threads add to a shared counter,
        // which is checked once they have joined.
        if (!all_zero(arena.slice(Addr::new_addr(0, 0), PAGE_SIZE))) ++dirty;
        const auto bytes = arena.slice_mut(arena.allocate_space(use), use);
        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(t + 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dirty.load(), 0);
}

TEST(MemoryArena, RefusesPage4096) {
  MemoryArena arena;
  // Starts at 1 because the new arena already has a page; 4095 additions bring it to the limit of
  // 4096.
  for (std::uint32_t i = 1; i < MAX_NUM_PAGES; ++i) arena.add_page(0);
  EXPECT_EQ(arena.num_pages(), 4096u);
  try {
    arena.add_page(0);
    ADD_FAILURE() << "a 4097th page was added";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
  // The refused page must not have been counted.
  EXPECT_EQ(arena.num_pages(), 4096u);
}

}  // namespace
}  // namespace tessary
