#include "tessary/src/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::fastfield {
namespace {

TEST(AliveBitSet, SetBitsAreAliveDocuments) {
  // 10 documents, 2 and 7 deleted.
  auto bitset = ReadOnlyBitSet::open(OwnedBytes(std::vector<std::uint8_t>{10, 0, 0, 0, 0x7B, 0x03, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(bitset.has_value());
  const AliveBitSet alive(*bitset);
  std::vector<DocId> alive_docs;
  for (DocId d = 0; d < 10; ++d) {
    if (alive.is_alive(d)) alive_docs.push_back(d);
  }
  EXPECT_EQ(alive_docs, (std::vector<DocId>{0, 1, 3, 4, 5, 6, 8, 9}));
  EXPECT_EQ(alive.max_value(), 10u);
}

}  // namespace
}  // namespace tessary::fastfield
