/*
 * Tests when frozen segments are merged in the background and what happens to the result. A policy
 * table checks the start conditions on their own; the other tests insert batches into a manager
 * until a merge starts, then either complete it or destroy the manager while it is pending.
 * Handlers on named points in the merge thread stop it or make it throw, which turns races into
 * fixed sequences. Completion either swaps the merged segment in for its sources or finishes
 * without replacing anything, and the tests compare segment ids, generation and files left on
 * disk. A handler that holds the thread must be released before anything waits for that thread.
 */
#include "src/vector/hnsw/background_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "src/common/crash_points.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/segment_persistence.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

namespace quorvex::hnsw {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using Kind = PendingMergeCompletion::Kind;

constexpr std::size_t MERGE_DIM = 8;

// Nodes are allocated without inserting vectors, which is enough for a policy that looks at sizes.
// Ids count up from 0 in list order.
FrozenList segments_of_sizes(std::initializer_list<std::size_t> sizes) {
  FrozenList list;
  std::uint64_t id = 0;
  for (const std::size_t n : sizes) {
    HNSWIndex index = HNSWIndex::create(MERGE_DIM, HNSWParams{}, Metric::L2).value();
    for (std::size_t i = 0; i < n; ++i) (void)index.storage().allocate_node();
    list.push_back(std::make_shared<const FrozenSegment>(std::move(index), id++));
  }
  return list;
}

// Uses the index in data as the slot, so a search for data[i] can be checked against slot i. The
// spans point into data, which must stay unchanged during the call. A failed assertion leaves only
// this helper; the calling test goes on.
void insert_batch(SegmentManager& m, const std::vector<std::vector<float>>& data,
                  std::size_t first, std::size_t count) {
  std::vector<std::span<const float>> refs;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = first; i < first + count; ++i) {
    refs.emplace_back(data[i]);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  ASSERT_TRUE(m.insert_batch_parallel_from_refs(refs, slots).has_value());
}

std::vector<std::uint64_t> frozen_ids(const SegmentManager& m) {
  return m.published_frozen_snapshot().segment_ids;
}

// Shows whether a save replaced a file: a new file renamed into place has another inode, while a
// file left alone keeps its own.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Crash-point handlers of these tests: one that holds the merge thread at
// "merge.built" until released, one that throws there.
std::atomic<bool> HOLD{false};
// The handler is given only the name of the point, so the flag that releases it has to be a
// global.
void hold_at_built(const char* point) {
  if (std::string_view(point) != "merge.built") return;
  while (HOLD.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void throw_at_built(const char* point) {
  if (std::string_view(point) == "merge.built") throw std::runtime_error("merge body failed");
}

// Clears the handler on every way out of a test, including a failed assertion. It sets null
// instead of restoring an earlier handler, so these scopes must not be nested.
class HandlerScope {
 public:
  explicit HandlerScope(crash_points::Handler h) { crash_points::set_handler(h); }
  ~HandlerScope() { crash_points::set_handler(nullptr); }
};

TEST(MergeTrigger, PolicyTable) {
  struct Case {
    std::initializer_list<std::size_t> sizes;
    bool starts;
  };
  // Each condition can start a merge alone. The ratio must exceed 4, so 40 to 10 is not enough,
  // while a total of 1000 or a count of 8 already is. With an empty segment the divisor is raised
  // to 1, so sizes 0 and 5 give ratio 5.
  const Case cases[] = {
      {{10, 50}, true},               // ratio 5.0 > 4.0
      {{10, 40}, false},              // ratio 4.0, total 50
      {{500, 500}, true},             // total 1000
      {{1, 1, 1, 1, 1, 1, 1, 1}, true},  // 8 segments
      {{0, 3}, false},                // 3 ÷ max(0, 1) = 3
      {{0, 5}, true},
  };
  for (const Case& c : cases) {
    const auto input = FrozenMergeInput::from_segments(segments_of_sizes(c.sizes));
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(should_start_merge(MergePolicy{}, *input), c.starts) << c.sizes.size();
  }
  // One segment has nothing to merge with, so no input is built, however large the segment is.
  EXPECT_FALSE(FrozenMergeInput::from_segments(segments_of_sizes({5000})).has_value());

  const auto input = FrozenMergeInput::from_segments(segments_of_sizes({10, 50}));
  EXPECT_EQ(input->source_segment_ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(input->total_vectors, 60u);
  MergePolicy nan;
  // Comparisons with NaN are false, so ratio 5 no longer starts a merge, and 60 vectors in two
  // segments don't meet the other conditions.
  nan.size_ratio_threshold = std::nanf("");
  EXPECT_FALSE(should_start_merge(nan, *input));
  MergePolicy disabled;
  disabled.enabled = false;
  EXPECT_FALSE(should_start_merge(disabled, *input));
}

TEST(BackgroundMerge, SwapsInWhenSourcesAreStillTheHead) {
  TempDir dir;
  SegmentManager m = SegmentManager::create(SegmentConfig::create(MERGE_DIM)).value();
  m.set_pending_merge_dir(dir.path());
  const auto data = testing::clustered_vectors(120, MERGE_DIM, 4);
  // Set before the handler is installed and before any insert, so the merge thread can't pass the
  // point before the test is ready.
  HOLD = true;
  HandlerScope scope(hold_at_built);
  insert_batch(m, data, 0, 10);
  EXPECT_FALSE(m.has_pending_merge());
  insert_batch(m, data, 10, 50);  // 10 and 50: ratio 5 starts a merge with id 2
  ASSERT_TRUE(m.has_pending_merge());
  EXPECT_EQ(m.next_segment_id(), 3u);
  // Passing false asks without waiting. The merge stays pending and can be completed later.
  const auto not_ready = m.complete_pending_merge(false);
  ASSERT_TRUE(not_ready.has_value());
  EXPECT_EQ(not_ready->kind, Kind::NotReady);

  // A segment frozen after the merge started stays behind the merged one.
  insert_batch(m, data, 60, 60);
  // Must come before the waiting completion below, which would otherwise wait for a thread that is
  // still held.
  HOLD = false;
  // Read after the third batch, so that the difference checked below comes from the swap alone.
  const std::uint64_t generation = m.generation();
  const auto done = m.complete_pending_merge(true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, Kind::Finished);
  EXPECT_EQ(done->segments_replaced, 2u);
  EXPECT_THAT(frozen_ids(m), ElementsAre(2, 3));
  EXPECT_EQ(m.generation(), generation + 1);
  EXPECT_EQ(m.len(), 120u);
  // The record goes once the merge is swapped in, while the segment file stays for the next save.
  EXPECT_FALSE(std::filesystem::exists(dir / "pending_merge.meta"));
  EXPECT_TRUE(std::filesystem::exists(dir / "segment_2.bin"));
  // With nothing pending the answer is empty, which differs from Finished and NotReady.
  EXPECT_EQ(m.complete_pending_merge(true), std::nullopt);
  const ViewPtr view = m.read_view();
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Each vector should be its own nearest neighbour, so slot i shows that the merge kept both
    // the vectors and their slots.
    const auto hit = view->search(data[i], 1, 64);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)[0].slot, i);
  }

  // The merge thread's file already holds the merged segment: the next save
  // keeps it and writes only what is new.
  const ino_t merged_inode = inode_of(dir / "segment_2.bin");
  ASSERT_TRUE(m.save(dir.path()).has_value());
  EXPECT_EQ(inode_of(dir / "segment_2.bin"), merged_inode);
  EXPECT_TRUE(std::filesystem::exists(dir / "segment_3.bin"));
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_THAT(frozen_ids(*loaded), ElementsAre(2, 3));
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto hit = loaded->read_view()->search(data[i], 1, 64);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)[0].slot, i);
  }
}

TEST(BackgroundMerge, DiscardedWhenTheHeadChanged) {
  TempDir dir;
  SegmentManager m = SegmentManager::create(SegmentConfig::create(MERGE_DIM)).value();
  m.set_pending_merge_dir(dir.path());
  const auto data = testing::clustered_vectors(60, MERGE_DIM, 4);
  insert_batch(m, data, 0, 10);
  insert_batch(m, data, 10, 50);
  ASSERT_TRUE(m.has_pending_merge());
  // Wait for the thread so that its files exist, then change the head.
  while (!std::filesystem::exists(dir / "pending_merge.meta")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto replacement = std::make_shared<const FrozenSegment>(testing::make_segment(10, MERGE_DIM, 7));
  const std::vector<std::uint64_t> first = {0};
  // Puts segment 7 in the place of 0. The head is now 7, 1 while the merge was built from 0, 1, so
  // its result no longer fits.
  m.replace_frozen_by_id(first, replacement, m.generation() + 1);
  const std::uint64_t generation = m.generation();
  const auto done = m.complete_pending_merge(true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, Kind::Finished);
  // Finished with no count means the result was thrown away: the list and the generation stay as
  // they were, and both files are removed.
  EXPECT_EQ(done->segments_replaced, std::nullopt);
  EXPECT_THAT(frozen_ids(m), ElementsAre(7, 1));
  EXPECT_EQ(m.generation(), generation);
  EXPECT_FALSE(std::filesystem::exists(dir / "pending_merge.meta"));
  EXPECT_FALSE(std::filesystem::exists(dir / "segment_2.bin"));
}

TEST(BackgroundMerge, ThrowingBodyFinishesWithNothing) {
  SegmentManager m = SegmentManager::create(SegmentConfig::create(MERGE_DIM)).value();
  const auto data = testing::clustered_vectors(60, MERGE_DIM, 4);
  HandlerScope scope(throw_at_built);
  insert_batch(m, data, 0, 10);
  insert_batch(m, data, 10, 50);
  // The merge counts as pending even if its thread has already failed; only completing it clears
  // that state.
  ASSERT_TRUE(m.has_pending_merge());
  const auto done = m.complete_pending_merge(true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, Kind::Finished);
  // The exception must not leave the merge thread, where it would end the process. It shows up as
  // a finished merge that replaced nothing, with the sources still in place.
  EXPECT_EQ(done->segments_replaced, std::nullopt);
  EXPECT_THAT(frozen_ids(m), ElementsAre(0, 1));
}

TEST(BackgroundMerge, QuantizedSourcesMergeFromDequantizedVectors) {
  SegmentManager m =
      SegmentManager::create(SegmentConfig::create(MERGE_DIM).with_quantization(true)).value();
  const auto data = testing::clustered_vectors(1100, MERGE_DIM, 6);
  insert_batch(m, data, 0, 300);
  // The ratio is only about 2.7, so it is the total that starts this merge.
  insert_batch(m, data, 300, 800);  // total 1100 starts a merge
  ASSERT_TRUE(m.has_pending_merge());
  const auto done = m.complete_pending_merge(true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->segments_replaced, 2u);
  const auto snapshot = m.published_frozen_snapshot();
  ASSERT_EQ(snapshot.segments.size(), 1u);
  const NodeStorage& s = snapshot.segments[0]->index().storage();
  // The merged segment must be quantized and trained as well, not left holding plain floats.
  EXPECT_TRUE(s.is_sq8());
  EXPECT_TRUE(s.sq8_trained());
  EXPECT_EQ(s.len(), 1100u);
}

// The suite name puts these under ThreadSanitizer in CI.
TEST(BackgroundMergeConcurrency, DroppingTheManagerMidMergeJoins) {
  // Managers dropped right after their merge started (200 and 900 vectors:
  // ratio 4.5); a cancelled merge leaves no record behind without its segment.
  for (std::size_t round = 0; round < 2; ++round) {
    TempDir dir;
    const auto data = testing::clustered_vectors(1100, MERGE_DIM, round);
    {
      // The inner block destroys the manager before the files are examined. Whether the merge
      // finished first depends on timing, so both outcomes are accepted; only a record without its
      // segment file fails.
      SegmentManager m = SegmentManager::create(SegmentConfig::create(MERGE_DIM)).value();
      m.set_pending_merge_dir(dir.path());
      insert_batch(m, data, 0, 200);
      insert_batch(m, data, 200, 900);
      ASSERT_TRUE(m.has_pending_merge());
    }
    if (std::filesystem::exists(dir / "pending_merge.meta")) {
      EXPECT_TRUE(std::filesystem::exists(dir / "segment_2.bin"));
    }
  }
}

// Holds the merge thread at one of its points until the test has started
// dropping the manager, and a little longer, so that the cancel flag is
// raised while the thread is still writing.
std::atomic<const char*> HOLD_POINT{""};
std::atomic<bool> HELD{false};
std::atomic<bool> DROPPING{false};
void hold_at_point(const char* point) {
  // Compares the text, because equal names may be stored at different addresses.
  if (std::string_view(point) != HOLD_POINT.load()) return;
  HELD = true;
  while (!DROPPING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // DROPPING is set just before the destructor starts, so it can't show that the cancel flag is
  // up. The pause gives the destructor time to raise it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(BackgroundMergeConcurrency, MergeCancelledWhileWritingLeavesNothing) {
  // Inside the segment save, after it, and after the pending record: a
  // merge that will never be swapped in leaves nothing for a replay.
  for (const char* point :
       {"segment_file.records_written", "merge.segment_saved", "merge.record_written"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const auto data = testing::clustered_vectors(60, MERGE_DIM, 4);
    HOLD_POINT = point;
    // The flags are shared by all three rounds. A DROPPING left true would let the thread run on
    // early, and a stale HELD would end the test's wait too soon.
    HELD = false;
    DROPPING = false;
    // Declared outside the manager's block, so the handler stays installed until the manager is
    // gone.
    HandlerScope scope(hold_at_point);
    {
      SegmentManager m = SegmentManager::create(SegmentConfig::create(MERGE_DIM)).value();
      m.set_pending_merge_dir(dir.path());
      insert_batch(m, data, 0, 10);
      insert_batch(m, data, 10, 50);
      ASSERT_TRUE(m.has_pending_merge());
      while (!HELD.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Has to precede the end of the block, since the destructor would otherwise wait for a
      // thread that is still held.
      DROPPING = true;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    // Listing the whole directory also catches temporary files, not just the segment and the
    // record.
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quorvex::hnsw
