// The characters of a record store's ids, packed one after another in large
// blocks instead of one string object (and, for long ids, one heap block)
// per id.
//
// A block never moves and is never written again once an id is in it, so a
// `std::string_view` handed out stays valid and unchanged for as long as the
// arena lives: the record slots and the id map both keep views of one copy.
// An arena is only ever dropped whole (a compaction moves the live ids to a
// new one).
//
// Thread safety: `add` and `add_many` need the caller's exclusive access;
// reading the characters behind views handed out earlier may run beside
// them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorvex::store {

class IdArena {
 public:
  IdArena() = default;
  IdArena(IdArena&&) noexcept = default;
  IdArena& operator=(IdArena&&) noexcept = default;
  IdArena(const IdArena&) = delete;
  IdArena& operator=(const IdArena&) = delete;

  // A copy of `id` in the arena.
  std::string_view add(std::string_view id);
  // Room for ids of `sizes` bytes each, laid end to end in one block: the
  // start of each, for the caller to fill (on several threads if it likes)
  // before handing out views of them.
  std::vector<char*> add_many(std::span<const std::size_t> sizes);

  // The heap bytes behind the blocks (allocator estimates, see
  // heap_footprint.h).
  [[nodiscard]] std::size_t memory_usage() const;

 private:
  // Small ids fill blocks that double from the first size up to the last,
  // so that a store of a few records holds a few hundred bytes; a batch or
  // a longer id gets a block of its own size.
  static constexpr std::size_t FIRST_BLOCK_BYTES = 256;
  static constexpr std::size_t BLOCK_BYTES = 64 * 1024;

  char* take(std::size_t bytes);
  char* new_block(std::size_t bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_bytes_ = 0;
  // The block that small ids are filling, and its bytes used so far.
  char* open_ = nullptr;
  std::size_t open_size_ = 0;
  std::size_t open_used_ = 0;
};

}  // namespace quorvex::store
