// The table of an insert's measured distances: what is recorded is found
// with its exact bits, what is not (or was recorded for an earlier insert,
// or lies beyond the graph) is reported missing.
#include "src/vector/hnsw/pending_distances.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace quorvex::hnsw {
namespace {

TEST(PendingDistances, FindsExactlyWhatThisInsertRecorded) {
  PendingDistances table;
  std::mt19937 rng(7);
  const float specials[] = {-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -1.5f};
  // Each round is one insert over a graph that grows (and once shrinks).
  for (const std::uint32_t nodes : {0u, 100u, 5000u, 300u, 20000u}) {
    table.start(nodes);
    std::map<std::uint32_t, float> model;
    for (std::uint32_t i = 0; i < nodes / 2; ++i) {
      const std::uint32_t id = rng() % nodes;
      const float d = (i % 7 == 0) ? specials[i % 5] : static_cast<float>(rng()) * 0x1p-20f;
      table.record(id, d);
      model[id] = d;
    }
    // Past the graph: ignored, not stored out of bounds.
    table.record(nodes, 1.0f);
    table.record(UINT32_MAX, 1.0f);
    for (std::uint32_t id = 0; id < nodes + 5; ++id) {
      float found = 0.0f;
      const auto it = model.find(id);
      ASSERT_EQ(table.find(id, found), it != model.end()) << nodes << " " << id;
      if (it != model.end()) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(found), std::bit_cast<std::uint32_t>(it->second))
            << nodes << " " << id;
      }
    }
    float found = 0.0f;
    EXPECT_FALSE(table.find(UINT32_MAX, found));
  }
}

}  // namespace
}  // namespace quorvex::hnsw
