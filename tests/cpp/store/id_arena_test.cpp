// The ids' arena: every id read back whole through its handle, whatever the
// number of bytes its length takes, and unchanged by the ids added after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "src/vector/store/id_arena.h"

namespace quorvex::store {
namespace {

// Lengths on each side of a one-, two- and three-byte length, and ids
// longer than a block.
std::vector<std::string> ids_of_every_length() {
  std::vector<std::string> ids;
  for (const std::size_t size : {0u, 1u, 127u, 128u, 129u, 16383u, 16384u, 70000u, 2097152u}) {
    std::string id(size, 'x');
    for (std::size_t i = 0; i < size; ++i) id[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ids.push_back(std::move(id));
  }
  return ids;
}

TEST(IdArena, EveryIdReadsBackWholeThroughItsHandle) {
  const std::vector<std::string> ids = ids_of_every_length();
  IdArena arena;
  std::vector<const char*> handles;
  for (const std::string& id : ids) handles.push_back(arena.add(id));

  std::vector<std::size_t> sizes;
  for (const std::string& id : ids) sizes.push_back(id.size());
  const std::vector<char*> batch = arena.add_many(sizes);
  ASSERT_EQ(batch.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(batch[i], nullptr);
    std::copy(ids[i].begin(), ids[i].end(), IdArena::characters(batch[i]));
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(handles[i], nullptr) << ids[i].size();
    EXPECT_EQ(IdArena::view(handles[i]), ids[i]) << "added alone, " << ids[i].size();
    EXPECT_EQ(IdArena::view(batch[i]), ids[i]) << "added in a batch, " << ids[i].size();
    // The length and the characters are all the arena keeps of an id.
    EXPECT_EQ(IdArena::view(batch[i]).data() + ids[i].size() - batch[i],
              static_cast<std::ptrdiff_t>(IdArena::stored_bytes(ids[i].size())));
  }
  EXPECT_GE(arena.memory_usage(), 2 * (IdArena::stored_bytes(2097152) + IdArena::stored_bytes(70000)));
}

}  // namespace
}  // namespace quorvex::store
