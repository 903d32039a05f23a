#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_fixtures.h"

namespace quorvex::store {
namespace {

using metadata::MetadataFilter;
using testing::make_items;
using testing::memory_store;
using testing::self_hits;

TEST(OptimizeTest, StatsFollowTheFrozenSegments) {
  struct Case {
    const char* name;
    std::vector<std::size_t> batches;  // the first builds the engine's mutable segment
    std::size_t deleted;
    std::size_t reordered;
    std::size_t frozen_after;
  };
  const Case cases[] = {
      {"no engine", {}, 0, 0, 0},
      {"everything in the mutable segment", {300}, 0, 0, 1},
      {"tombstones compact first into the mutable segment", {300, 200, 200}, 10, 0, 1},
      {"three batch segments beside the mutable one", {300, 200, 200, 200}, 0, 900, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store(8);
    std::size_t first = 0;
    for (const std::size_t n : c.batches) {
      ASSERT_TRUE(store->set_batch(make_items(first, n, 8, static_cast<std::uint32_t>(first)))
                      .has_value());
      first += n;
    }
    std::vector<std::string> doomed;
    for (std::size_t i = 0; i < c.deleted; ++i) doomed.push_back(fmt::format("r{}", i));
    ASSERT_EQ(store->delete_batch(doomed).value(), c.deleted);

    const auto stats = store->optimize();
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    EXPECT_EQ(stats->vectors_reordered, c.reordered);
    EXPECT_EQ(store->records().deleted_count(), 0u);
    const auto view = store->published_view();
    EXPECT_EQ(view ? view->frozen_count() : 0, c.frozen_after);
    EXPECT_EQ(view ? view->mutable_len() : 0, 0u);
    EXPECT_EQ(self_hits(*store), first - c.deleted);
  }
}

// One merged segment answers as well as the segments it replaced, also when
// the segments keep only SQ8 codes and are merged from dequantized vectors.
TEST(OptimizeTest, MergedSegmentKeepsRecall) {
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "sq8" : "f32");
    auto store = memory_store(16, quantized);
    for (std::size_t b = 0; b < 4; ++b) {
      ASSERT_TRUE(store->set_batch(make_items(b * 500, 500, 16, 100 + b)).has_value());
    }
    ASSERT_TRUE(store->flush().has_value());
    // A background merge may already have combined some of the four.
    const std::size_t frozen_before = store->published_view()->frozen_count();
    ASSERT_GE(frozen_before, 1u);
    ASSERT_LE(frozen_before, 4u);
    const std::size_t before = self_hits(*store);

    const auto stats = store->optimize();
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    // A background merge still running when the segments were counted is
    // finished by `optimize` first, and may leave it one segment: nothing
    // to merge. Otherwise it merges every segment left, and all the rows.
    if (stats->segments_merged > 0) {
      EXPECT_GE(stats->segments_merged, 2u);
      EXPECT_LE(stats->segments_merged, frozen_before);
      EXPECT_EQ(stats->vectors_reordered, 2000u);
    } else {
      EXPECT_EQ(stats->vectors_reordered, 0u);
    }
    EXPECT_EQ(store->published_view()->frozen_count(), 1u);
    EXPECT_GE(self_hits(*store) + 10, before);
    EXPECT_GE(self_hits(*store), quantized ? 1900u : 1980u);
  }
}

TEST(MergeFromTest, DimensionMismatchIsRefusedEvenForAnEmptySource) {
  auto target = memory_store(4);
  ASSERT_TRUE(target->set_batch(make_items(0, 3, 4, 1)).has_value());
  for (const std::size_t source_records : {0, 2}) {
    auto source = memory_store(6);
    if (source_records > 0) {
      ASSERT_TRUE(source->set_batch(make_items(0, source_records, 6, 2)).has_value());
    }
    const auto merged = target->merge_from_with_prefix(*source, "x");
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(), "Dimension mismatch: self=4, other=6");
    EXPECT_EQ(target->len(), 3u);
  }
}

TEST(MergeFromTest, CopiesNewIdsKeepsExistingOnesAndIndexesTheirMetadata) {
  auto target = memory_store(8);
  const auto own = make_items(0, 150, 8, 1);
  ASSERT_TRUE(target->set_batch(own).has_value());
  auto source = memory_store(8);
  // r100..r249: the first fifty collide with the target's ids.
  const auto theirs = make_items(100, 150, 8, 2);
  ASSERT_TRUE(source->set_batch(theirs).has_value());
  ASSERT_EQ(source->delete_batch(std::vector<std::string>{"r249"}).value(), 1u);

  ASSERT_EQ(target->merge_from(*source).value(), 99u);
  EXPECT_EQ(target->len(), 249u);
  EXPECT_EQ(target->get("r100")->first, own[100].vector.data);  // the existing record wins
  EXPECT_EQ(target->get("r200")->first, theirs[100].vector.data);
  EXPECT_FALSE(target->contains("r249"));
  EXPECT_EQ(self_hits(*target), 249u);
  // r0..r248 with i % 3 == 1: 83 records, half of them copied.
  EXPECT_EQ(target->count_by_filter(MetadataFilter(MetadataFilter::Eq{"cat", Json(1)})), 83u);
  const auto found = target->search_with_options(
      theirs[120].vector, 1, MetadataFilter(MetadataFilter::Eq{"even", Json(true)}), std::nullopt,
      std::nullopt);
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().id, "r220");

  // Everything is present now: a second merge copies nothing.
  EXPECT_EQ(target->merge_from(*source).value(), 0u);
  EXPECT_EQ(target->len(), 249u);
  EXPECT_EQ(source->len(), 149u);
}

TEST(MergeFromTest, PrefixGoesDirectlyInFrontOfEachId) {
  auto target = memory_store(4);
  ASSERT_TRUE(target->set_batch(make_items(0, 2, 4, 1)).has_value());
  auto source = memory_store(4);
  ASSERT_TRUE(source->set_batch(make_items(0, 2, 4, 2)).has_value());

  ASSERT_EQ(target->merge_from_with_prefix(*source, "src").value(), 2u);
  EXPECT_EQ(target->ids(), (std::vector<std::string>{"r0", "r1", "srcr0", "srcr1"}));
  EXPECT_EQ(target->get("srcr1")->first, source->get("r1")->first);
  EXPECT_EQ(target->merge_from_with_prefix(*source, "src").value(), 0u);
  // An empty prefix is no prefix.
  EXPECT_EQ(target->merge_from_with_prefix(*source, "").value(), 0u);

  const std::string long_prefix(MAX_ID_LENGTH, 'p');
  const auto refused = target->merge_from_with_prefix(*source, long_prefix);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("String ID length {} exceeds maximum {}", MAX_ID_LENGTH + 2, MAX_ID_LENGTH));
  EXPECT_EQ(target->len(), 4u);
}

}  // namespace
}  // namespace quorvex::store
