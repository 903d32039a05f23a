#include "tessary/stacker/expull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/common/vint.h"

namespace tessary {
namespace {

using ::testing::ElementsAre;

std::vector<std::uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedList, BlocksDoubleFromEightBytesAndAreLinked) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(list.block_num, 2u);
  EXPECT_TRUE(list.head.is_null());
  EXPECT_TRUE(list.tail.is_null());
  EXPECT_TRUE(read_all(list, arena).empty());

  const std::vector<std::uint8_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(eight);
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.remaining_cap, 0);
  const Addr block3 = list.head;

  const std::uint8_t ninth = 9;
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice({&ninth, 1});
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.remaining_cap, 15);
  // Block 3 took 8 + 4 bytes; block 4 follows it and is linked from the
  // 4 bytes after block 3's data.
  const Addr block4 = block3.offset(12);
  EXPECT_EQ(arena.read<std::uint32_t>(block3.offset(8)), block4.raw());
  EXPECT_EQ(list.tail, block4.offset(1));
  EXPECT_THAT(read_all(list, arena), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(ExpUnrolledLinkedList, RoundTripsAcrossBlockBoundaries) {
  // Block k holds 2^min(k, 15) bytes: 8, 16, ... so the boundaries fall at
  // 8, 24, 56, ..., 65528 (end of block 15) and every 32768 bytes after.
  const std::size_t sizes[] = {0, 1, 7, 8, 9, 23, 24, 25, 65527, 65528, 65529, 98296, 98297, 100000};
  std::mt19937 rng(5);
  for (std::size_t size : sizes) {
    MemoryArena arena;
    // Two lists written in turns, so that their blocks interleave in the arena.
    ExpUnrolledLinkedList a;
    ExpUnrolledLinkedList b;
    std::vector<std::uint8_t> want_a;
    std::vector<std::uint8_t> want_b;
    while (want_a.size() < size) {
      const std::size_t chunk = std::min<std::size_t>(size - want_a.size(), 1 + rng() % 3000);
      std::vector<std::uint8_t> bytes(chunk);
      for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
      ExpUnrolledLinkedListWriter(a, arena).extend_from_slice(bytes);
      want_a.insert(want_a.end(), bytes.begin(), bytes.end());
      for (auto& x : bytes) x = static_cast<std::uint8_t>(~x);
      ExpUnrolledLinkedListWriter(b, arena).extend_from_slice(bytes);
      want_b.insert(want_b.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(read_all(a, arena), want_a) << size;
    ASSERT_EQ(read_all(b, arena), want_b) << size;
    // Read in place exactly while the list is its first block alone.
    const std::optional<std::span<const std::uint8_t>> in_place = a.in_one_block(arena);
    ASSERT_EQ(in_place.has_value(), size <= 8) << size;
    if (in_place) {
      EXPECT_EQ(std::vector<std::uint8_t>(in_place->begin(), in_place->end()), want_a) << size;
    }
  }
}

TEST(ExpUnrolledLinkedList, BlocksBeyondFifteenHold32KiB) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const std::vector<std::uint8_t> bytes(65528 + 32768 + 1, 0xAB);
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(bytes);
  EXPECT_EQ(list.block_num, 17u);
  EXPECT_EQ(list.remaining_cap, 32767);
  EXPECT_EQ(read_all(list, arena), bytes);
}

// Appends in place take the block's room or nothing; mixed with ordinary
// appends, the list reads back as every byte appended, in order, and the
// bytes written past an append's length are overwritten by the next.
TEST(ExpUnrolledLinkedList, AppendsInBlockOnlyWhereThereIsRoom) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  EXPECT_EQ(writer.append_in_block(1, 1), nullptr);  // no block yet
  writer.extend_from_slice(std::vector<std::uint8_t>{1});
  EXPECT_EQ(list.remaining_cap, 7);
  EXPECT_EQ(writer.append_in_block(3, 8), nullptr);  // more room than is left
  EXPECT_EQ(writer.append_in_block(3, 2), nullptr);  // length above the room
  std::mt19937 rng(5);
  std::vector<std::uint8_t> expected = {1};
  std::uint8_t next = 2;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t len = rng() % 6;
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < len; ++k) bytes.push_back(next++);
    if (std::uint8_t* place = writer.append_in_block(len, len + 4)) {
      std::copy(bytes.begin(), bytes.end(), place);
      std::fill(place + len, place + len + 4, 0xEE);
    } else {
      writer.extend_from_slice(bytes);
    }
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(read_all(list, arena), expected);
}

TEST(ExpUnrolledLinkedList, WritesU32VInts) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter writer(list, arena);
  writer.write_u32_vint(0);
  writer.write_u32_vint(300);
  writer.write_u32_vint(0xFFFFFFFFu);
  EXPECT_THAT(read_all(list, arena), ElementsAre(0x80, 0x2C, 0x82, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F));
}

// Numbers of every width, so that some fit in the current block and some
// straddle a boundary: the list and its header end exactly as appending
// the same encodings as bytes leaves them.
TEST(ExpUnrolledLinkedList, VIntsMatchTheirEncodingsAppendedAsBytes) {
  std::mt19937 rng(9);
  MemoryArena arena;
  ExpUnrolledLinkedList by_vint;
  ExpUnrolledLinkedList by_bytes;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t value = static_cast<std::uint32_t>(rng()) >> (rng() % 32);
    ExpUnrolledLinkedListWriter(by_vint, arena).write_u32_vint(value);
    std::array<std::uint8_t, 8> buffer{};
    ExpUnrolledLinkedListWriter(by_bytes, arena).extend_from_slice(serialize_vint_u32(value, buffer));
    ASSERT_EQ(by_vint.remaining_cap, by_bytes.remaining_cap) << i;
    ASSERT_EQ(by_vint.block_num, by_bytes.block_num) << i;
  }
  EXPECT_EQ(read_all(by_vint, arena), read_all(by_bytes, arena));
}

TEST(ExpUnrolledLinkedList, BrokenMetadataIsAnInvariantFailure) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const std::uint8_t byte = 1;
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice({&byte, 1});
  list.remaining_cap = 9;  // block 3 holds only 8 bytes
  try {
    read_all(list, arena);
    ADD_FAILURE() << "corrupted list was read";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_EQ(std::string(e.what()),
              "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > block_size (8). This "
              "indicates a serious bug, please report! (block_num=3, head=Addr(0), tail=Addr(1))");
  }
  EXPECT_THROW((void)list.in_one_block(arena), quorvex::InvariantViolation);

  ExpUnrolledLinkedList full;
  full.block_num = std::numeric_limits<std::uint32_t>::max();
  try {
    ExpUnrolledLinkedListWriter(full, arena).extend_from_slice({&byte, 1});
    ADD_FAILURE() << "block count overflowed";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  }
}

}  // namespace
}  // namespace tessary
