/*
 * Stores ids as a length prefix plus characters in heap blocks that are only ever added to. Both
 * `add` and `add_many` reserve their bytes through `take`, then write the length, and only then
 * can the characters be located, because `characters` decodes that prefix. Reading starts from the
 * handle alone and needs no arena object.
 */
#include "src/vector/store/id_arena.h"

#include <algorithm>

#include "src/common/heap_footprint.h"

namespace quorvex::store {

namespace {

// Must agree with `write_length` byte for byte, as `take` reserves exactly this much: 127 needs
// one byte, 128 needs two.
std::size_t length_bytes(std::size_t size) {
  std::size_t bytes = 1;
  while (size >= 0x80) {
    size >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

std::size_t IdArena::stored_bytes(std::size_t size) { return length_bytes(size) + size; }

// Seven bits go out per byte, lowest first, with the top bit meaning more follow: 300 becomes
// 0xAC, 0x02.
void IdArena::write_length(char* out, std::size_t size) {
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  while (size >= 0x80) {
    *bytes++ = static_cast<unsigned char>(size | 0x80);
    size >>= 7;
  }
  *bytes = static_cast<unsigned char>(size);
}

std::string_view IdArena::view_long(const char* handle) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(handle);
  std::size_t size = 0;
  unsigned shift = 0;
  std::size_t used = 0;
  // Only `write_length` wrote these bytes, so the varint ends.
  for (;; shift += 7) {
    const unsigned char byte = bytes[used++];
    // For 0xAC, 0x02 this adds 44 and then 2 << 7 = 256, giving 300.
    size |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  return {handle + used, size};
}

char* IdArena::characters(char* handle) {
  return handle + (view(handle).data() - handle);
}

char* IdArena::new_block(std::size_t bytes) {
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  block_bytes_ += heap_block_bytes(bytes);
  return blocks_.back().get();
}

char* IdArena::take(std::size_t bytes) {
  // A long id gets a block of its own, so that the open block is not
  // abandoned half empty for it.
  if (bytes > BLOCK_BYTES / 4) return new_block(bytes);
  if (open_size_ - open_used_ < bytes) {
    // `open_size_` starts at 0, so the first block has 256 bytes; if 1,000 are needed, the loop
    // below doubles that to 1,024. The tail of the previous block stays unused.
    open_size_ = std::clamp(2 * open_size_, FIRST_BLOCK_BYTES, BLOCK_BYTES);
    while (open_size_ < bytes) open_size_ *= 2;
    open_ = new_block(open_size_);
    open_used_ = 0;
  }
  char* start = open_ + open_used_;
  open_used_ += bytes;
  return start;
}

const char* IdArena::add(std::string_view id) {
  char* handle = take(stored_bytes(id.size()));
  write_length(handle, id.size());
  std::copy(id.begin(), id.end(), characters(handle));
  return handle;
}

std::vector<char*> IdArena::add_many(std::span<const std::size_t> sizes) {
  std::vector<char*> handles(sizes.size(), nullptr);
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += stored_bytes(size);
  // Even an empty id takes one length byte, so a zero total means `sizes` is empty.
  if (total == 0) return handles;
  char* next = take(total);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    handles[i] = next;
    write_length(next, sizes[i]);
    next += stored_bytes(sizes[i]);
  }
  return handles;
}

std::size_t IdArena::memory_usage() const {
  return block_bytes_ + heap_block_bytes(blocks_.capacity() * sizeof(blocks_[0]));
}

}  // namespace quorvex::store
