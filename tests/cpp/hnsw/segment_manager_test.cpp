/*
 * Drives a segment manager in memory and checks what it publishes after each kind of change.
 * Single inserts gather in one mutable segment, a parallel batch is published directly as a frozen
 * segment, a freeze moves the mutable segment into the frozen list, and optimize freezes what is
 * left and merges the list into one segment. The insert helpers use a row's position in the data
 * as its slot, so a test can go from a slot back to the vector it must hold. A table of cases
 * fixes the generation, ids and lengths for each operation; the other tests look at slots,
 * quantization, capacity and failures.
 */
#include "src/vector/hnsw/segment_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/parallel_build.h"
#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/hnsw/segment_manager_fixture.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using manager_testing::config_with_capacity;
using manager_testing::MANAGER_DIM;
using testing::as_spans;
using testing::clustered_vectors;

// GoogleTest's ASSERT macros need a function that returns void, so a helper that returns the
// manager reports a failed create with EXPECT.
SegmentManager make_manager(const SegmentConfig& config) {
  auto manager = SegmentManager::create(config);
  EXPECT_TRUE(manager.has_value());
  return std::move(*manager);
}

// The ids come in the order of the published list, so comparisons against them check order as well
// as membership.
std::vector<std::uint64_t> frozen_ids(const SegmentManager& m) {
  return m.published_frozen_snapshot().segment_ids;
}

std::vector<std::size_t> frozen_lens(const SegmentManager& m) {
  std::vector<std::size_t> lens;
  for (const FrozenSegmentPtr& s : m.published_frozen_snapshot().segments) lens.push_back(s->len());
  return lens;
}

// Inserts data[first … first+count) with slot = position.
void insert_range(SegmentManager& m, const std::vector<std::vector<float>>& data,
                  std::size_t first, std::size_t count) {
  // An ASSERT that fails here ends only this helper; the calling test goes on with fewer vectors
  // inserted.
  for (std::size_t i = first; i < first + count; ++i) {
    ASSERT_TRUE(m.insert_with_slot(data[i], static_cast<std::uint32_t>(i)).has_value());
  }
}

// Hands the result back instead of asserting on it, so the same helper can serve as a test's setup
// and as the operation under test. The spans only point into data, which must stay alive and
// unchanged during the call.
Result<void, HNSWError> insert_batch(SegmentManager& m,
                                     const std::vector<std::vector<float>>& data,
                                     std::size_t first, std::size_t count) {
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = first; i < first + count; ++i) {
    refs.emplace_back(data[i]);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  return m.insert_batch_parallel_from_refs(refs, slots);
}

// A frozen segment of the wrong dimension count, which no merge can build
// into a graph of the manager's configuration.
FrozenSegmentPtr foreign_segment(std::uint64_t id) {
  // The id doubles as the seed, so segments 0 and 1 hold different vectors. Five vectors each is
  // where the lengths {5, 5} in the table below come from.
  const auto data = clustered_vectors(5, MANAGER_DIM - 1, id);
  HNSWIndex index =
      build_parallel_from_refs(MANAGER_DIM - 1, HNSWParams{}, Metric::L2, false, as_spans(data)).value();
  return std::make_shared<const FrozenSegment>(std::move(index), id);
}

// Pins the defaults, since a changed value here would silently alter every manager built without
// explicit settings. The floating-point value is compared exactly. The chained calls run on a
// const configuration and give a new one, and the parameters must come through them unchanged.
TEST(SegmentConfig, Defaults) {
  const SegmentConfig c = SegmentConfig::create(16);
  EXPECT_EQ(c.dimensions, 16u);
  EXPECT_EQ(c.segment_capacity, 100000u);
  EXPECT_EQ(c.distance_fn, Metric::L2);
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(c.params.m, 16u);
  EXPECT_EQ(c.params.ef_construction, 100u);
  EXPECT_EQ(c.params.ml, 0.36067376f);
  EXPECT_EQ(c.params.seed, 42u);
  EXPECT_EQ(c.params.max_level, 8u);
  EXPECT_FALSE(c.params.use_quantized_construction);
  const SegmentConfig d = c.with_capacity(7).with_distance(Metric::Cosine).with_quantization(true);
  EXPECT_EQ(d.segment_capacity, 7u);
  EXPECT_EQ(d.distance_fn, Metric::Cosine);
  EXPECT_TRUE(d.quantization);
  EXPECT_EQ(d.params, c.params);
}

// The generation and the published set after each operation, from a fresh
// manager. The generation reaches disk, so its deltas are fixed.
TEST(SegmentManager, GenerationAndViewTable) {
  const auto data = clustered_vectors(400, MANAGER_DIM, 3);
  // One row: setup brings a fresh manager to a starting state, operation is the step being
  // measured, and the remaining fields describe the state after it. Only the generation is given
  // as a difference; lengths and ids are absolute.
  struct Case {
    std::string name;
    std::function<void(SegmentManager&)> setup;
    std::function<Result<void, HNSWError>(SegmentManager&)> operation;
    bool succeeds;
    std::uint64_t generation_delta;
    std::vector<std::uint64_t> frozen_ids;
    std::vector<std::size_t> frozen_lens;
    std::size_t mutable_len;
    std::uint64_t next_id;
  };
  // Drops the merge statistics that optimize returns so that it fits the table's operation type,
  // while an error still reaches the caller.
  const auto optimize = [](SegmentManager& m) -> Result<void, HNSWError> {
    TRY(m.optimize());
    return {};
  };
  // The differences add up from the single steps. Freezing a mutable segment with vectors costs 2,
  // publishing a batch 1 and a merge 2, so optimize over two batches and a filled mutable segment
  // costs 2 + 2 = 4. Freezing an empty mutable segment still costs 1, but flushing one costs
  // nothing.
  const std::vector<Case> cases = {
      {"freeze of an empty mutable segment", [](SegmentManager&) {},
       [](SegmentManager& m) { return m.freeze_mutable(); }, true, 1, {}, {}, 0, 0},
      {"freeze of a non-empty mutable segment", [&](SegmentManager& m) { insert_range(m, data, 0, 30); },
       [](SegmentManager& m) { return m.freeze_mutable(); }, true, 2, {0}, {30}, 0, 1},
      {"flush of an empty mutable segment", [](SegmentManager&) {},
       [](SegmentManager& m) { return m.flush(); }, true, 0, {}, {}, 0, 0},
      {"batch segment leaves the mutable segment alone",
       [&](SegmentManager& m) { insert_range(m, data, 0, 3); },
       [&](SegmentManager& m) { return insert_batch(m, data, 3, 50); }, true, 1, {0}, {50}, 3, 1},
      {"failed batch changes nothing", [&](SegmentManager& m) { ASSERT_TRUE(insert_batch(m, data, 0, 20)); },
       [&](SegmentManager& m) {
         // The first vector is valid and the second is one value short. The batch must be refused
         // as a whole: the valid vector is not kept, no segment id is used up and the generation
         // stays put.
         const std::vector<float> short_vector(MANAGER_DIM - 1, 0.5f);
         const std::vector<std::span<const float>> refs{data[20], short_vector};
         const std::vector<std::uint32_t> slots{20, 21};
         return m.insert_batch_parallel_from_refs(refs, slots);
       },
       false, 0, {0}, {20}, 0, 1},
      {"optimize with one frozen segment and an empty mutable one",
       [&](SegmentManager& m) { ASSERT_TRUE(insert_batch(m, data, 0, 20)); }, optimize, true, 0, {0},
       {20}, 0, 1},
      {"optimize with no frozen segment freezes only",
       [&](SegmentManager& m) { insert_range(m, data, 0, 12); }, optimize, true, 2, {0}, {12}, 0, 1},
      {"optimize merges two frozen segments",
       [&](SegmentManager& m) {
         // The batches become segments 0 and 1 with 40 and 60 vectors. The merged segment takes
         // the next id, 2, and holds 100, which leaves 3 as the next id.
         ASSERT_TRUE(insert_batch(m, data, 0, 40));
         ASSERT_TRUE(insert_batch(m, data, 40, 60));
       },
       optimize, true, 2, {2}, {100}, 0, 3},
      {"optimize freezes first, then merges three",
       [&](SegmentManager& m) {
         // The batches take ids 0 and 1, the freeze inside optimize gives the 25 single inserts id
         // 2, and the merge result gets id 3 with 40 + 60 + 25 = 125 vectors.
         ASSERT_TRUE(insert_batch(m, data, 0, 40));
         ASSERT_TRUE(insert_batch(m, data, 40, 60));
         insert_range(m, data, 100, 25);
       },
       optimize, true, 4, {3}, {125}, 0, 4},
      {"optimize that finds no vectors restores the list",
       [&](SegmentManager& m) {
         // An empty batch still publishes a segment of length 0 and uses an id. Optimize then has
         // two segments but nothing to build from, so it succeeds with the old list back in place;
         // the generation moves by 2 all the same.
         ASSERT_TRUE(insert_batch(m, data, 0, 0));
         ASSERT_TRUE(insert_batch(m, data, 0, 0));
       },
       optimize, true, 2, {0, 1}, {0, 0}, 0, 2},
      {"optimize whose build fails restores the list",
       [&](SegmentManager& m) {
         // These segments are published directly and have seven dimensions instead of eight, so
         // the merged build fails. Optimize reports the error, but readers must see both segments
         // again afterwards, under a generation that is 2 higher.
         m.publish_frozen_segment(foreign_segment(0));
         m.publish_frozen_segment(foreign_segment(1));
       },
       optimize, false, 2, {0, 1}, {5, 5}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentManager m = make_manager(config_with_capacity(100000));
    c.setup(m);
    // Both numbers are taken after the setup, so that its own steps do not count. Two batches
    // already bring the generation to 2, and the optimize that follows is measured from there.
    const std::uint64_t before = m.generation();
    const std::uint64_t next_before = m.next_segment_id();
    const Result<void, HNSWError> outcome = c.operation(m);
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    EXPECT_EQ(m.generation() - before, c.generation_delta);
    // The view carries its own copy of the generation; the two must agree after every operation,
    // including one that failed.
    EXPECT_EQ(m.read_view()->generation(), m.generation());
    EXPECT_THAT(frozen_ids(m), ElementsAreArray(c.frozen_ids));
    EXPECT_THAT(frozen_lens(m), ElementsAreArray(c.frozen_lens));
    EXPECT_EQ(m.mutable_len(), c.mutable_len);
    // Ids never go backwards. Where the table gives a lower number than the setup had reached, the
    // expectation is that the operation used no id.
    EXPECT_EQ(m.next_segment_id(), std::max(next_before, c.next_id));
    // The manager's length covers the mutable and the frozen segments together, for example 3 + 50
    // = 53 in the batch case.
    std::size_t total = c.mutable_len;
    for (const std::size_t len : c.frozen_lens) total += len;
    EXPECT_EQ(m.len(), total);
  }
}

TEST(SegmentManager, OptimizeKeepsEverySlotAndRecordsStats) {
  const auto data = clustered_vectors(300, MANAGER_DIM, 5);
  SegmentManager m = make_manager(config_with_capacity(100000));
  ASSERT_TRUE(insert_batch(m, data, 0, 100));
  ASSERT_TRUE(insert_batch(m, data, 100, 100));
  // These 100 vectors are still in the mutable segment when optimize runs. It has to freeze them
  // first, which is why three segments are counted as merged below.
  insert_range(m, data, 200, 100);
  const auto stats = m.optimize();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->vectors_reordered, 300u);
  ASSERT_TRUE(m.last_merge_stats().has_value());
  EXPECT_EQ(m.last_merge_stats()->vectors_merged, 300u);
  EXPECT_EQ(m.last_merge_stats()->segments_merged, 3u);
  EXPECT_EQ(m.last_merge_stats()->fast_path_inserts, 300u);
  EXPECT_EQ(m.last_merge_stats()->fallback_inserts, 0u);
  EXPECT_EQ(m.last_merge_stats()->total_duration, m.last_merge_stats()->join_set_insert_duration);

  const FrozenList frozen = m.published_frozen_snapshot().segments;
  ASSERT_EQ(frozen.size(), 1u);
  const NodeStorage& storage = frozen[0]->index().storage();
  // Counting each slot catches both a lost vector and one taken over twice. The bound check comes
  // before the increment because the slot is used as an index.
  std::vector<int> seen(300, 0);
  for (std::uint32_t node = 0; node < storage.len(); ++node) {
    const std::uint32_t slot = storage.slot(node);
    ASSERT_LT(slot, 300u);
    ++seen[slot];
    // Without quantization the stored floats are the inserted ones, so exact equality holds even
    // after the merge has moved the node.
    EXPECT_EQ(*storage.get_dequantized(node), data[slot]) << "slot " << slot;
  }
  EXPECT_THAT(seen, ::testing::Each(1));
  EXPECT_EQ(*frozen[0]->index().entry_point(), 0u);  // reordered
}

TEST(SegmentManager, FreezeWritesSlotsThroughTheReorder) {
  const auto data = clustered_vectors(300, MANAGER_DIM, 9);
  SegmentManager m = make_manager(config_with_capacity(100000));
  // Slots far from node ids and out of order.
  std::map<std::uint32_t, std::size_t> slot_to_row;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Row 0 gets slot 5000 and row 299 gets 5000 - 2093 = 2907. The subtraction is unsigned and
    // stays above zero for this many rows; from row 715 on it would wrap.
    const auto slot = static_cast<std::uint32_t>(5000 - 7 * i);
    slot_to_row[slot] = i;
    ASSERT_TRUE(m.insert_with_slot(data[i], slot).has_value());
  }
  ASSERT_TRUE(m.freeze_mutable());
  const FrozenList frozen = m.published_frozen_snapshot().segments;
  ASSERT_EQ(frozen.size(), 1u);
  const HNSWIndex& index = frozen[0]->index();
  EXPECT_EQ(*index.entry_point(), 0u);
  // The freeze reorders the nodes, so a node's number no longer tells which row it came from. The
  // slot is the only link, and it must have moved together with the vector.
  for (std::uint32_t node = 0; node < index.len(); ++node) {
    const auto it = slot_to_row.find(index.storage().slot(node));
    ASSERT_NE(it, slot_to_row.end()) << "node " << node;
    EXPECT_EQ(*index.storage().get_dequantized(node), data[it->second]);
  }
  // Every vector finds its own slot through the published view.
  for (const auto& [slot, row] : slot_to_row) {
    const auto hits = m.read_view()->search(data[row], 1, 300);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().slot, slot);
  }
}

TEST(SegmentManager, InsertIntoFullSegmentFreezesItFirst) {
  const auto data = clustered_vectors(12, MANAGER_DIM, 13);
  SegmentManager m = make_manager(config_with_capacity(10));
  // Ten inserts fill the segment to its capacity without freezing it, and they leave the
  // generation at 0.
  insert_range(m, data, 0, 10);
  EXPECT_EQ(m.mutable_len(), 10u);
  EXPECT_EQ(m.generation(), 0u);
  // The eleventh vector triggers the freeze and then goes into a new mutable segment, where it
  // becomes node 0. The generation rises by the 2 that a freeze with vectors costs.
  const auto node = m.insert_with_slot(data[10], 10);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, 0u);
  EXPECT_EQ(m.generation(), 2u);
  EXPECT_THAT(frozen_lens(m), ElementsAre(10u));
  EXPECT_EQ(m.mutable_len(), 1u);
  EXPECT_THAT(m.read_view()->mutable_cell()->segment.slots(), ElementsAre(10u));

  // A quantized segment ignores the configured capacity.
  SegmentManager q = make_manager(config_with_capacity(10).with_quantization(true));
  insert_range(q, data, 0, 12);
  EXPECT_EQ(q.mutable_len(), 12u);
  EXPECT_EQ(q.read_view()->mutable_cell()->segment.capacity(), 100000u);
  EXPECT_EQ(q.read_view()->frozen_count(), 0u);
}

// Both settings are refused when the manager is created, before any vector arrives. The full
// messages are compared, so rewording them breaks this test.
TEST(SegmentManager, ConstructorErrors) {
  HNSWParams bad;
  bad.m = 0;
  const auto invalid = SegmentManager::create(SegmentConfig::create(MANAGER_DIM).with_params(bad));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string(), "Invalid parameters: M must be greater than 0");
  const auto sq8_cosine =
      SegmentManager::create(SegmentConfig::create(MANAGER_DIM).with_quantization(true).with_distance(Metric::Cosine));
  ASSERT_FALSE(sq8_cosine.has_value());
  EXPECT_EQ(sq8_cosine.error().to_string(),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");
}

// Fills the built segment to 100000, the capacity a built segment has whatever the configuration
// says; the 10 set here does not split the batch. The next insert must then freeze all of it and
// start again at node 0.
TEST(SegmentManager, BuildOfAFullSegmentFreezesOnTheNextInsert) {
  constexpr std::size_t N = 100000;
  // Cheap parameters: the graph's quality does not matter here.
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 8;
  const SegmentConfig config = SegmentConfig::create(2).with_params(params).with_capacity(10);
  std::vector<float> flat(2 * N);
  // A repeatable spread of values without a random generator: index 1 gives 7919 and index 2 gives
  // 15838 - 10007 = 5831. The vectors repeat after 10007 rows, so the batch contains duplicates.
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>((i * 7919) % 10007);
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < N; ++i) {
    // Each span covers two neighbouring floats of flat, which got its full size beforehand;
    // growing it now would leave the earlier spans dangling.
    refs.emplace_back(flat.data() + 2 * i, 2);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  auto built = SegmentManager::build_parallel_with_slots_from_refs(config, refs, slots);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->read_view()->mutable_cell()->segment.is_full());
  const std::vector<float> extra{0.5f, 0.25f};
  const auto node = built->insert_with_slot(extra, static_cast<std::uint32_t>(N));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, 0u);
  EXPECT_THAT(frozen_lens(*built), ElementsAre(N));
  EXPECT_EQ(built->mutable_len(), 1u);
}

TEST(SegmentManager, QuantizedSegmentsComeOutTrained) {
  const auto data = clustered_vectors(40, MANAGER_DIM, 19);
  SegmentManager m = make_manager(config_with_capacity(100000).with_quantization(true));
  // Three segments arise by two routes: batches of 10 and 20, and a freeze of 10 single inserts in
  // between. Each must be trained and have an empty training buffer, however it was made.
  ASSERT_TRUE(insert_batch(m, data, 0, 10));
  insert_range(m, data, 10, 10);
  ASSERT_TRUE(m.freeze_mutable());
  ASSERT_TRUE(insert_batch(m, data, 20, 20));
  for (const FrozenSegmentPtr& segment : m.published_frozen_snapshot().segments) {
    EXPECT_TRUE(segment->index().storage().sq8_trained()) << "segment " << segment->id();
    EXPECT_TRUE(segment->index().storage().training_buffer().empty());
  }
  ASSERT_TRUE(m.optimize());
  const FrozenList merged = m.published_frozen_snapshot().segments;
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]->len(), 40u);
  EXPECT_TRUE(merged[0]->index().storage().is_sq8());
  EXPECT_TRUE(merged[0]->index().storage().sq8_trained());
  // Quantization changes the stored values slightly, yet each original vector must still come out
  // nearest to its own slot after the merge.
  for (std::uint32_t slot = 0; slot < 40; ++slot) {
    const auto hits = m.read_view()->search(data[slot], 1, 40);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->front().slot, slot);
  }
}

TEST(SegmentManager, CollectHandsOverDequantizedVectorsAndSlots) {
  const auto data = clustered_vectors(30, MANAGER_DIM, 23);
  SegmentManager m = make_manager(config_with_capacity(100000).with_quantization(true));
  ASSERT_TRUE(insert_batch(m, data, 0, 30));
  const FrozenList frozen = m.published_frozen_snapshot().segments;
  const auto collected = SegmentManager::collect_from_segments(frozen);
  ASSERT_TRUE(collected.has_value());
  ASSERT_EQ(collected->vectors.size(), 30u);
  ASSERT_EQ(collected->slots.size(), 30u);
  const NodeStorage& storage = frozen[0]->index().storage();
  ASSERT_TRUE(storage.sq8_trained());
  std::vector<int> seen(30, 0);
  // Position i in both collected arrays stands for node i. The vectors are compared with the
  // dequantized values and not with the input, because SQ8 does not give the original floats back
  // exactly.
  for (std::uint32_t node = 0; node < 30; ++node) {
    EXPECT_EQ(collected->slots[node], storage.slot(node));
    EXPECT_EQ(collected->vectors[node], *storage.get_dequantized(node));
    ++seen.at(collected->slots[node]);
  }
  EXPECT_THAT(seen, ::testing::Each(1));
}

TEST(SegmentManager, LinkingFailureKeepsNodeAndSlotAligned) {
  const auto data = clustered_vectors(6, MANAGER_DIM, 29);
  SegmentManager m = make_manager(config_with_capacity(100000));
  insert_range(m, data, 0, 3);
  // The hook makes an insert fail at the linking stage, by which point the node and its slot are
  // already stored. Slot 77 therefore stays in the segment although the call returns an error.
  set_insert_fault_hook_for_testing(
      [](InsertStage stage, void*) -> std::optional<HNSWError> {
        if (stage == InsertStage::Linking) return HNSWError::internal("injected");
        return std::nullopt;
      },
      nullptr);
  const auto failed = m.insert_with_slot(data[3], 77);
  // The hook is cleared before the first ASSERT, which could leave the test early and keep the
  // fault active for later inserts.
  set_insert_fault_hook_for_testing(nullptr, nullptr);
  ASSERT_FALSE(failed.has_value());
  const MutableSegment& segment = m.read_view()->mutable_cell()->segment;
  ASSERT_EQ(segment.len(), 4u);
  EXPECT_THAT(segment.slots(), ElementsAre(0u, 1u, 2u, 77u));
  // Slots are found by node position, so later inserts must keep both counts equal; one missing
  // entry would shift the slot of each node after it.
  insert_range(m, data, 4, 2);
  EXPECT_EQ(segment.slots().size(), segment.len());
}

TEST(SegmentManager, StorageHandleAndMergeDirectoryAreKept) {
  SegmentManager m = make_manager(config_with_capacity(100000));
  EXPECT_EQ(m.storage(), nullptr);
  // An int is enough as a handle, since the test only checks that the same pointer comes back.
  auto handle = std::make_shared<int>(5);
  m.set_storage(handle);
  EXPECT_EQ(m.storage().get(), handle.get());
  m.set_pending_merge_dir("/tmp/x.segments");
  EXPECT_EQ(*m.pending_merge_dir(), std::filesystem::path("/tmp/x.segments"));
  // No merge was started, so there is nothing to complete and the result is empty even though a
  // merge directory is set.
  EXPECT_FALSE(m.complete_pending_merge(true).has_value());
  EXPECT_EQ(m.merge_policy(), MergePolicy{});
}

}  // namespace
}  // namespace quorvex::hnsw
