// A growable byte list inside a `MemoryArena` (postings, positions, column
// values of a segment being written).
//
// Blocks double from 8 bytes up to 32 KiB: block k (k = 3, 4, ...) holds
// 2^min(k, 15) data bytes followed by a 4-byte little-endian slot with the
// `Addr` of the next block, written when that block is opened. The list
// header itself is a small trivially copyable record that its owner keeps in
// the arena. Layout: docs/format/tessary_arena.md.
//
// Thread safety: lists belong to their arena's thread.
//
// Errors: a block count past u32 and a `remaining_cap` above the last block's
// size are broken invariants and throw `quorvex::InvariantViolation` with the
// texts of `extend_from_slice` and `read_to_end`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/stacker/memory_arena.h"

namespace tessary {

inline constexpr std::uint32_t EXPULL_FIRST_BLOCK_NUM = 3;
inline constexpr std::uint32_t EXPULL_MAX_BLOCK_LOG2 = 15;

// Data bytes of block `block_num`: 2^min(block_num, 15).
[[nodiscard]] constexpr std::uint32_t expull_block_size(std::uint32_t block_num) noexcept {
  return std::uint32_t{1} << (block_num < EXPULL_MAX_BLOCK_LOG2 ? block_num : EXPULL_MAX_BLOCK_LOG2);
}

struct ExpUnrolledLinkedList {
  std::uint16_t remaining_cap = 0;
  std::uint32_t block_num = EXPULL_FIRST_BLOCK_NUM - 1;
  Addr head = Addr::null_pointer();
  Addr tail = Addr::null_pointer();

  // Appends every byte of the list, in order, to `output`. Throws
  // "ExpUnrolledLinkedList metadata corruption detected: ..." when
  // `remaining_cap` exceeds the last block's size.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& output) const;
  // The list's bytes where they lie, when they all fit in its first block
  // (most lists are that short); none when they span several blocks. The
  // same check and failure as `read_to_end`.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> in_one_block(const MemoryArena& arena) const;

 private:
  // The last block's size, after checking `remaining_cap` against it.
  [[nodiscard]] std::uint32_t checked_last_block_size() const;
};
static_assert(std::is_trivially_copyable_v<ExpUnrolledLinkedList>);

// Appends to one list in one arena; both are borrowed for the writer's life.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena) noexcept
      : list_(list), arena_(arena) {}

  // Throws "ExpUnrolledLinkedList block count overflow - exceeded 4 billion
  // blocks" should the block count pass u32.
  void extend_from_slice(std::span<const std::uint8_t> bytes);
  // Appends `value` as a u32-form VInt (1 to 5 bytes, stop bit on the last).
  // Inline: the postings recorders append a few such numbers per token, and
  // nearly all of them fit in the current block.
  void write_u32_vint(std::uint32_t value) {
    if (list_.remaining_cap >= 5) {
      std::uint8_t* place = arena_.slice_mut(list_.tail, 5).data();
      std::size_t n = 0;
      while (value >= 0x80) {
        place[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
      }
      place[n++] = static_cast<std::uint8_t>(value | 0x80);
      list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
      list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
      return;
    }
    write_u32_vint_across_blocks(value);
  }
  // When the current block has room for `room` more bytes: `len` (at most
  // `room`) of them become the list's next bytes, and the returned place is
  // where the caller writes them; it may write up to `room` bytes there,
  // those past `len` being overwritten by later appends. Null otherwise,
  // and nothing changes. Lets a caller append with fixed-size copies.
  [[nodiscard]] std::uint8_t* append_in_block(std::size_t len, std::size_t room);

 private:
  void open_block();
  void write_u32_vint_across_blocks(std::uint32_t value);

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace tessary
