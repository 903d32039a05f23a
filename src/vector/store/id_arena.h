// The characters of a record store's ids, packed one after another in large
// blocks instead of one string object (and, for long ids, one heap block)
// per id.
//
// Each id is stored as its length (a little-endian base-128 varint: one
// byte below 128 characters) followed by its characters, and is named by
// one pointer, its handle: a slot or a map entry keeps eight bytes for its
// id rather than a pointer and a length. A handle is never null, the empty
// id included, so a null one can mean "no id".
//
// A block never moves and is never written again once an id is in it, so a
// handle handed out stays valid and its id unchanged for as long as the
// arena lives: the record slots and the id map both keep handles of one
// copy. An arena is only ever dropped whole (a compaction moves the live
// ids to a new one).
//
// Thread safety: `add` and `add_many` need the caller's exclusive access;
// reading ids behind handles handed out earlier may run beside them.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // A copy of `id` in the arena: its handle.
  const char* add(std::string_view id);
  // Room for ids of `sizes` bytes each, laid end to end in one block, their
  // lengths written: the handle of each, for the caller to fill its
  // characters (`characters(handle)`, on several threads if it likes)
  // before handing it out.
  std::vector<char*> add_many(std::span<const std::size_t> sizes);

  // The id a handle names.
  [[nodiscard]] static std::string_view view(const char* handle) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(handle);
    if (bytes[0] < 0x80) return {handle + 1, bytes[0]};
    return view_long(handle);
  }
  // Where the characters of the id behind `handle` go.
  [[nodiscard]] static char* characters(char* handle);
  // The arena bytes an id of `size` characters takes, its length included.
  [[nodiscard]] static std::size_t stored_bytes(std::size_t size);

  // The heap bytes behind the blocks (allocator estimates, see
  // heap_footprint.h).
  [[nodiscard]] std::size_t memory_usage() const;

 private:
  // Small ids fill blocks that double from the first size up to the last,
  // so that a store of a few records holds a few hundred bytes; a batch or
  // a longer id gets a block of its own size.
  static constexpr std::size_t FIRST_BLOCK_BYTES = 256;
  static constexpr std::size_t BLOCK_BYTES = 64 * 1024;

  static std::string_view view_long(const char* handle);
  // Writes the length of an id of `size` characters at `out`.
  static void write_length(char* out, std::size_t size);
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
