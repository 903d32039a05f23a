// Layout: docs/format/tessary_arena.md.
#include "tessary/stacker/expull.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "tessary/common/vint.h"

namespace tessary {

// Appends bytes to a chain of growing arena blocks and reads them back in order. Writers fill the
// current block at `tail`; once `remaining_cap` is 0, `open_block` allocates the next block and
// links it from the full one. It must run only then, or the link would land among data bytes.
// Readers start at `head`, follow the links, and use `remaining_cap` to find where the last
// block's data ends.
void ExpUnrolledLinkedListWriter::open_block() {
  quorvex::check_invariant(list_.block_num != std::numeric_limits<std::uint32_t>::max(),
                           "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  ++list_.block_num;
  const std::uint32_t size = expull_block_size(list_.block_num);
  // The 4 extra bytes hold the link; allocating them with the data keeps both in one page, so
  // `offset` can reach the slot.
  const Addr block = arena_.allocate_space(std::size_t{size} + 4);
  if (list_.head.is_null()) {
    list_.head = block;
  } else {
    // `tail` sits just past the previous block's data, on its next slot.
    arena_.write_at<std::uint32_t>(list_.tail, block.raw());
  }
  list_.tail = block;
  list_.remaining_cap = static_cast<std::uint16_t>(size);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (list_.remaining_cap == 0) open_block();
    const std::size_t n = std::min<std::size_t>(list_.remaining_cap, bytes.size());
    auto dst = arena_.slice_mut(list_.tail, n);
    std::copy_n(bytes.data(), n, dst.data());
    list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
    list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

std::uint8_t* ExpUnrolledLinkedListWriter::append_in_block(std::size_t len, std::size_t room) {
  // Testing `room`, not just `len`, keeps the caller's wider write out of the link slot. An empty
  // list needs its own test, since a `room` of 0 would pass the others with a null `tail`.
  if (list_.head.is_null() || room > list_.remaining_cap || len > room) return nullptr;
  std::uint8_t* place = arena_.slice_mut(list_.tail, room).data();
  list_.tail = list_.tail.offset(static_cast<std::uint32_t>(len));
  list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - len);
  return place;
}

void ExpUnrolledLinkedListWriter::write_u32_vint_across_blocks(std::uint32_t value) {
  std::array<std::uint8_t, 8> buffer{};
  extend_from_slice(serialize_vint_u32(value, buffer));
}

std::uint32_t ExpUnrolledLinkedList::checked_last_block_size() const {
  const std::uint32_t cap = expull_block_size(block_num);
  // Callers subtract `remaining_cap` from this size, and a larger value would wrap the unsigned
  // length.
  if (remaining_cap > cap) {
    quorvex::fail_invariant(fmt::format(
        "ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > block_size ({}). This "
        "indicates a serious bug, please report! (block_num={}, head={}, tail={})",
        remaining_cap, cap, block_num, head.debug_string(), tail.debug_string()));
  }
  return cap;
}

std::optional<std::span<const std::uint8_t>> ExpUnrolledLinkedList::in_one_block(const MemoryArena& arena) const {
  if (head.is_null()) return std::span<const std::uint8_t>();
  if (block_num != EXPULL_FIRST_BLOCK_NUM) return std::nullopt;
  return arena.slice(head, checked_last_block_size() - remaining_cap);
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& output) const {
  if (head.is_null()) return;
  const std::uint32_t cap = checked_last_block_size();
  Addr addr = head;
  // For 20 bytes, `block_num` is 4 and `remaining_cap` 4: the loop copies 8 bytes from block 3,
  // then the last slice takes 16 - 4 = 12.
  for (std::uint32_t k = EXPULL_FIRST_BLOCK_NUM; k < block_num; ++k) {
    const std::uint32_t size = expull_block_size(k);
    const auto data = arena.slice(addr, size);
    output.insert(output.end(), data.begin(), data.end());
    addr = Addr(arena.read<std::uint32_t>(addr.offset(size)));
  }
  const auto last = arena.slice(addr, cap - remaining_cap);
  output.insert(output.end(), last.begin(), last.end());
}

}  // namespace tessary
