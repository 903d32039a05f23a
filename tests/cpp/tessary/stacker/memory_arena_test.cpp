#include "tessary/stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "src/common/invariant.h"

namespace tessary {
namespace {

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
  EXPECT_EQ(arena.mem_usage(), PAGE_SIZE);
  const Addr first = arena.allocate_space(10);
  EXPECT_EQ(first, Addr::new_addr(0, 0));
  EXPECT_EQ(arena.allocate_space(5), Addr::new_addr(0, 10));
  for (std::uint8_t b : arena.slice(first, 15)) EXPECT_EQ(b, 0);

  // Leaves 100 bytes in page 0; a 101-byte request opens page 1 at offset 0
  // and the tail of page 0 is never handed out afterwards.
  (void)arena.allocate_space(PAGE_SIZE - 115);
  EXPECT_EQ(arena.allocate_space(101), Addr::new_addr(1, 0));
  EXPECT_EQ(arena.allocate_space(50), Addr::new_addr(1, 101));
  EXPECT_EQ(arena.mem_usage(), 2 * PAGE_SIZE);
  EXPECT_EQ(arena.allocate_space(PAGE_SIZE), Addr::new_addr(2, 0));
}

TEST(MemoryArena, RecordsAreCopiedAtAnyByteAddress) {
  MemoryArena arena;
  (void)arena.allocate_space(1);
  const Addr unaligned = arena.allocate_space(12);
  ASSERT_EQ(unaligned.page_local_addr() % 8, 1u);
  arena.write_at<std::uint64_t>(unaligned, 0x0102030405060708ull);
  arena.write_at<std::uint32_t>(unaligned.offset(8), 0xA0B0C0D0u);
  EXPECT_EQ(arena.read<std::uint64_t>(unaligned), 0x0102030405060708ull);
  EXPECT_EQ(arena.read<std::uint32_t>(unaligned.offset(8)), 0xA0B0C0D0u);
  EXPECT_EQ(arena.slice_from(unaligned).size(), PAGE_SIZE - 1);
}

TEST(MemoryArena, AddressesOutsideThePagesAreRefused) {
  MemoryArena arena;
  (void)arena.allocate_space(16);
  EXPECT_THROW((void)arena.read<std::uint32_t>(Addr::new_addr(1, 0)), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.read<std::uint32_t>(Addr::new_addr(0, PAGE_SIZE - 2)), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.slice(Addr::null_pointer(), 1), quorvex::InvariantViolation);
  EXPECT_THROW((void)arena.allocate_space(PAGE_SIZE + 1), quorvex::InvariantViolation);
}

// Fills the whole page at `page` with `byte`, then checks that it was zero.
void expect_fresh_and_fill(MemoryArena& arena, std::uint32_t page, std::uint8_t byte) {
  const auto bytes = arena.slice_mut(Addr::new_addr(page, 0), PAGE_SIZE);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(PAGE_SIZE)) << page;
  std::fill(bytes.begin(), bytes.end(), byte);
}

TEST(MemoryArena, EveryPageIsZeroedAndHoldsItsOwnBytes) {
  // Each page is fresh zeroed memory of its own; a moved-from arena starts
  // again from one page of its own, sharing nothing with the arena it moved to.
  MemoryArena arena;
  for (std::uint32_t page = 0; page < 4; ++page) {
    if (page > 0) {
      EXPECT_EQ(arena.add_page(0), Addr::new_addr(page, 0));
    }
    expect_fresh_and_fill(arena, page, static_cast<std::uint8_t>(page + 1));
  }
  MemoryArena moved = std::move(arena);
  (void)arena.allocate_space(1);  // NOLINT(bugprone-use-after-move): a moved-from arena is usable
  expect_fresh_and_fill(arena, 0, 0xAA);
  EXPECT_EQ(arena.add_page(0), Addr::new_addr(1, 0));
  expect_fresh_and_fill(arena, 1, 0xBB);
  EXPECT_EQ(moved.add_page(0), Addr::new_addr(4, 0));
  expect_fresh_and_fill(moved, 4, 5);
  for (std::uint32_t page = 0; page < 5; ++page) {
    const auto bytes = moved.slice(Addr::new_addr(page, 0), PAGE_SIZE);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), page + 1), static_cast<std::ptrdiff_t>(PAGE_SIZE)) << page;
  }
  EXPECT_EQ(arena.read<std::uint8_t>(Addr::new_addr(1, PAGE_SIZE - 1)), 0xBB);
  EXPECT_EQ(moved.mem_usage(), 5 * PAGE_SIZE);
  EXPECT_EQ(arena.mem_usage(), 2 * PAGE_SIZE);
}

TEST(MemoryArena, RefusesPage4096) {
  MemoryArena arena;
  for (std::uint32_t i = 1; i < MAX_NUM_PAGES; ++i) arena.add_page(0);
  EXPECT_EQ(arena.num_pages(), 4096u);
  try {
    arena.add_page(0);
    ADD_FAILURE() << "a 4097th page was added";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
  EXPECT_EQ(arena.num_pages(), 4096u);
}

}  // namespace
}  // namespace tessary
