/*
 * Estimates heap use by rounding each request up to an allocator block and summing the blocks over
 * a value's tree. The JSON walk counts a child's own object in its parent's node or array, then
 * recurses for what that child owns beyond it. Trimming the heap is separate and shares no state
 * with the estimates.
 */
#include "src/common/heap_footprint.h"

#include <malloc.h>

#include <map>
#include <utility>

namespace quorvex {

namespace {

// A red-black tree node holds three links and a colour ahead of its value.
constexpr std::size_t TREE_NODE_HEADER = 32;

}  // namespace

std::size_t heap_block_bytes(std::size_t bytes) {
  if (bytes == 0) return 0;
  // Adds the size word and rounds up: with an 8-byte size_t, 24 bytes give 32 and 25 give 48.
  const std::size_t granules = (bytes + sizeof(std::size_t) + 15) / 16;
  const std::size_t block = granules * 16;
  return block < 32 ? 32 : block;
}

std::size_t string_heap_bytes(const std::string& text) {
  // A string whose characters fit in the object's own buffer holds nothing.
  if (text.capacity() < sizeof(std::string)) return 0;
  // The extra byte holds the terminating null.
  return heap_block_bytes(text.capacity() + 1);
}

std::size_t json_heap_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      std::size_t bytes = heap_block_bytes(sizeof(Json::object_t));
      for (const auto& [key, child] : object) {
        bytes += heap_block_bytes(TREE_NODE_HEADER + sizeof(std::pair<const std::string, Json>)) +
                 string_heap_bytes(key) + json_heap_bytes(child);
      }
      return bytes;
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      // Counts capacity, since spare slots are allocated too; an array without capacity adds only
      // its container object's block.
      std::size_t bytes = heap_block_bytes(sizeof(Json::array_t)) + heap_block_bytes(array.capacity() * sizeof(Json));
      for (const Json& child : array) bytes += json_heap_bytes(child);
      return bytes;
    }
    case Json::value_t::string:
      return heap_block_bytes(sizeof(Json::string_t)) + string_heap_bytes(value.get_ref<const Json::string_t&>());
    case Json::value_t::binary:
      return heap_block_bytes(sizeof(Json::binary_t)) +
             heap_block_bytes(value.get_ref<const Json::binary_t&>().capacity());
    default:
      return 0;
  }
}

void release_free_heap() { (void)::malloc_trim(0); }

}  // namespace quorvex
