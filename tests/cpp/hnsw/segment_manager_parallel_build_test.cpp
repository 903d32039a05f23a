// A segment manager built in parallel from a batch; kept apart from the other
// segment manager tests so that the ThreadSanitizer build compiles only this.
#include "src/vector/hnsw/segment_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/hnsw/segment_manager_fixture.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAreArray;
using manager_testing::config_with_capacity;
using manager_testing::MANAGER_DIM;
using testing::as_spans;
using testing::clustered_vectors;

TEST(SegmentManager, ParallelBuildBecomesTheMutableSegment) {
  const auto data = clustered_vectors(120, MANAGER_DIM, 17);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t i = 0; i < data.size(); ++i) slots.push_back(1000 + i);
  // The batch of 120 is larger than the configured capacity of 50, yet it stays whole: nothing is
  // frozen, no segment id is used and the generation remains 0.
  auto built = SegmentManager::build_parallel_with_slots_from_refs(config_with_capacity(50),
                                                                   as_spans(data), slots);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->generation(), 0u);
  EXPECT_EQ(built->next_segment_id(), 0u);
  EXPECT_EQ(built->read_view()->frozen_count(), 0u);
  EXPECT_EQ(built->mutable_len(), 120u);
  const MutableSegment& segment = built->read_view()->mutable_cell()->segment;
  // The capacity reported here is 100000 and not the configured 50, so 120 vectors fit without a
  // freeze.
  EXPECT_EQ(segment.capacity(), 100000u);
  EXPECT_THAT(segment.slots(), ElementsAreArray(slots));
  // Row 77 was given slot 1000 + 77 = 1077, so the hit has to carry the caller's slot and not the
  // node's position.
  const auto hit = built->read_view()->search(data[77], 1, 50);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->front().slot, 1077u);

  // Nine values against a configuration of eight: the build returns an error instead of a manager.
  const std::vector<float> bad(MANAGER_DIM + 1, 0.0f);
  const std::vector<std::span<const float>> refs{bad};
  const std::vector<std::uint32_t> one{0};
  const auto failed =
      SegmentManager::build_parallel_with_slots_from_refs(config_with_capacity(50), refs, one);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<HNSWError::DimensionMismatch>());
}

}  // namespace
}  // namespace quorvex::hnsw
