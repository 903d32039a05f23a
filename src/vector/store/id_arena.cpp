#include "src/vector/store/id_arena.h"

#include <algorithm>
#include <numeric>

#include "src/common/heap_footprint.h"

namespace quorvex::store {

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
    open_size_ = std::clamp(2 * open_size_, FIRST_BLOCK_BYTES, BLOCK_BYTES);
    while (open_size_ < bytes) open_size_ *= 2;
    open_ = new_block(open_size_);
    open_used_ = 0;
  }
  char* start = open_ + open_used_;
  open_used_ += bytes;
  return start;
}

std::string_view IdArena::add(std::string_view id) {
  if (id.empty()) return {};
  char* start = take(id.size());
  std::copy(id.begin(), id.end(), start);
  return {start, id.size()};
}

std::vector<char*> IdArena::add_many(std::span<const std::size_t> sizes) {
  std::vector<char*> starts(sizes.size(), nullptr);
  const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
  if (total == 0) return starts;
  char* next = take(total);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    starts[i] = next;
    next += sizes[i];
  }
  return starts;
}

std::size_t IdArena::memory_usage() const {
  return block_bytes_ + heap_block_bytes(blocks_.capacity() * sizeof(blocks_[0]));
}

}  // namespace quorvex::store
