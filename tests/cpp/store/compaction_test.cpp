/*
 * Drives compaction through two doors, an explicit compact() and a flush() that decides for
 * itself, and checks what the store looks like afterwards. A typical test fills a store, leaves
 * tombstones by deleting or rewriting, compacts, then compares slot numbers, record contents,
 * filter counts and search results with the state before. Some tests plug in a fake backend and
 * read the order of checkpoint calls from its journal, since the kind of checkpoint depends on
 * whether a renumbering is still uncommitted. The last test uses a real store on disk and loads
 * its saved segments separately.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vask/vask_file.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_backend.h"
#include "tests/cpp/store/store_fixtures.h"

namespace quorvex::store {
namespace {

using metadata::MetadataFilter;
using testing::BackendJournal;
using testing::FakeBackend;
using testing::make_items;
using testing::memory_store;
using testing::self_hits;
using testing::TempDir;

// Yields r<first> up to r<first + count - 1>, the ids that make_items gives the same range, so a
// deletion can name the records of a batch. A count of 0 gives an empty list.
std::vector<std::string> id_range(std::size_t first, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = first; i < first + count; ++i) ids.push_back(fmt::format("r{}", i));
  return ids;
}

// The backend goes to the store while the journal is shared, so the test can still read calls and
// flip failure flags after handing the backend over.
std::shared_ptr<BackendJournal> attach_fake(VectorStore& store) {
  auto journal = std::make_shared<BackendJournal>();
  store.set_storage_backend_for_testing(std::make_unique<FakeBackend>(journal));
  return journal;
}

// Keeps the call order and drops inserts, deletes, syncs and cuts, so tests can compare the exact
// sequence of checkpoint kinds.
std::vector<std::string> checkpoints(const BackendJournal& journal) {
  std::vector<std::string> out;
  for (const std::string& call : journal.calls) {
    if (call.starts_with("checkpoint")) out.push_back(call);
  }
  return out;
}

MetadataFilter cat_is(std::uint64_t value) {
  return MetadataFilter(MetadataFilter::Eq{"cat", Json(value)});
}

// The rule is strict: tombstones times four must exceed the slot count. One of four gives 4 > 4,
// which is false, so the tombstone stays; two of seven gives 8 > 7, so flush compacts and 5 slots
// remain.
TEST(FlushCompactionTest, CompactsOnlyWhenTombstonesExceedOneInFour) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::size_t deleted;
    bool compacts;
  };
  const Case cases[] = {
      {"empty store", 0, 0, false},
      {"no tombstone", 5, 0, false},
      {"one in four is exactly the threshold", 4, 1, false},
      {"two in seven", 7, 2, true},
      {"one in three", 3, 1, true},
      {"every slot", 4, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store(4);
    if (c.slots > 0) {
      ASSERT_TRUE(store->set_batch(make_items(0, c.slots, 4, 1)).has_value());
    }
    const auto doomed = id_range(0, c.deleted);
    ASSERT_EQ(store->delete_batch(doomed).value(), c.deleted);
    ASSERT_TRUE(store->flush().has_value());
    // Without a compaction the tombstones keep their slots, so slot_count stays at the original
    // number while len() already leaves the deleted records out.
    EXPECT_EQ(store->records().deleted_count(), c.compacts ? 0 : c.deleted);
    EXPECT_EQ(store->records().slot_count(), c.compacts ? c.slots - c.deleted : c.slots);
    EXPECT_EQ(store->len(), c.slots - c.deleted);
  }
}

// The 300 records plus the rewrite of r5 take 301 slots. Deleting the 100 multiples of three and
// counting the old slot of r5 makes 101 tombstones, which leaves 200 survivors.
TEST(CompactionTest, SurvivorsKeepOrderVectorsMetadataAndSearch) {
  auto store = memory_store(8);
  const auto items = make_items(0, 300, 8, 7);
  ASSERT_TRUE(store->set_batch(items).has_value());
  // A rewrite tombstones the old slot too; the newest version survives.
  const Vector rewritten{std::vector<float>(8, 0.75f)};
  ASSERT_TRUE(store->set("r5", rewritten, Json{{"cat", 9}}).has_value());
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < 300; i += 3) doomed.push_back(fmt::format("r{}", i));
  ASSERT_EQ(store->delete_batch(doomed).value(), 100u);
  // Taken after the deletions and before compacting, so it is the order the survivors must keep.
  const std::vector<std::string> before = store->ids();

  ASSERT_EQ(store->compact().value(), 101u);

  EXPECT_EQ(store->records().slot_count(), 200u);
  EXPECT_EQ(store->records().deleted_count(), 0u);
  EXPECT_EQ(store->ids(), before);
  // New slots are dense and follow the order of ids(), so a record's position in that list is its
  // slot.
  for (std::size_t slot = 0; slot < before.size(); ++slot) {
    EXPECT_EQ(store->records().get_slot(before[slot]), slot);
  }
  for (std::size_t i = 1; i < 300; ++i) {
    if (i % 3 == 0) continue;
    const auto got = store->get(fmt::format("r{}", i));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, i == 5 ? rewritten.data : items[i].vector.data);
  }
  EXPECT_EQ(self_hits(*store), 200u);
  // These counts fit a category of i % 3. Category 0 was deleted entirely, category 1 keeps its
  // 100 records, and category 2 has 99 because the rewrite moved r5 to category 9.
  EXPECT_EQ(store->count_by_filter(cat_is(1)), 100u);
  EXPECT_EQ(store->count_by_filter(cat_is(2)), 99u);
  EXPECT_EQ(store->count_by_filter(cat_is(9)), 1u);
  // Five results are asked for but one record matches, so the filter has to resolve to the new
  // slot of r5 to find it.
  const auto filtered = store->search_with_options(items[7].vector, 5, cat_is(9), std::nullopt,
                                                   std::nullopt);
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->front().id, "r5");
}

TEST(CompactionTest, WithoutTombstonesChangesNothing) {
  auto store = memory_store(4);
  ASSERT_TRUE(store->set_batch(make_items(0, 20, 4, 3)).has_value());
  const auto view = store->published_view();
  EXPECT_EQ(store->compact().value(), 0u);
  // The same view object must still be published, which shows that no new index was built and
  // swapped in.
  EXPECT_EQ(store->published_view(), view);
  EXPECT_EQ(store->records().slot_count(), 20u);
}

// With no survivors there is nothing to index, so the engine and the view go away, and a search
// must return an empty success rather than an error.
TEST(CompactionTest, NothingSurvivingLeavesNoEngineAndAnEmptyMetadataIndex) {
  auto store = memory_store(4);
  ASSERT_TRUE(store->set_batch(make_items(0, 150, 4, 5)).has_value());
  ASSERT_EQ(store->delete_batch(id_range(0, 150)).value(), 150u);

  ASSERT_EQ(store->compact().value(), 150u);
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->records().slot_count(), 0u);
  EXPECT_FALSE(store->has_engine());
  EXPECT_EQ(store->published_view(), nullptr);
  EXPECT_EQ(store->count_by_filter(cat_is(0)), 0u);
  const auto found = store->search_with_options(Vector{{0, 0, 0, 0}}, 3, std::nullopt,
                                                std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());

  // The store takes new records afterwards, at slot 0 again.
  ASSERT_TRUE(store->set_batch(make_items(500, 3, 4, 6)).has_value());
  EXPECT_EQ(store->records().get_slot("r500"), 0u);
  EXPECT_EQ(self_hits(*store), 3u);
}

// Half of the 200 slots are tombstones, well over one in four, so flush() attempts the same
// compaction as compact() and meets the same injected failure.
TEST(CompactionTest, FailedIndexBuildLeavesTheStoreAsItWas) {
  auto store = memory_store(8);
  auto journal = attach_fake(*store);
  const auto items = make_items(0, 200, 8, 11);
  ASSERT_TRUE(store->set_batch(items).has_value());
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < 200; i += 2) doomed.push_back(fmt::format("r{}", i));
  ASSERT_EQ(store->delete_batch(doomed).value(), 100u);

  const auto ids = store->ids();
  const auto view = store->published_view();
  // Runs 12 queries, i = 1, 18, up to 188, and joins their result ids in order. Some query vectors
  // belong to deleted records. A null filter means an unfiltered search.
  const auto search = [&](const MetadataFilter* filter) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < 200; i += 17) {
      auto found = store->search_with_options(
          items[i].vector, 3, filter ? std::optional(*filter) : std::nullopt, std::nullopt,
          std::nullopt);
      EXPECT_TRUE(found.has_value());
      for (const SearchResult& r : *found) out.push_back(r.id);
    }
    return out;
  };
  const MetadataFilter cat1 = cat_is(1);
  const auto plain = search(nullptr);
  const auto filtered = search(&cat1);
  // Forgets the calls made during setup, so the checkpoint checks below see just what follows.
  journal->calls.clear();

  for (const bool through_flush : {false, true}) {
    SCOPED_TRACE(through_flush ? "flush" : "compact");
    // The injected failure covers one build, so it is set again in each round, and the flush after
    // the loop succeeds.
    store->fail_next_compaction_build_for_testing();
    // The transform discards the compacted count so that both branches have the same result type.
    const auto outcome =
        through_flush ? store->flush() : store->compact().transform([](std::size_t) {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "Engine parallel build failed: injected failure");
    // A flush whose compaction fails must stop before it checkpoints.
    EXPECT_TRUE(checkpoints(*journal).empty());
    EXPECT_EQ(store->ids(), ids);
    EXPECT_EQ(store->records().slot_count(), 200u);
    EXPECT_EQ(store->records().deleted_count(), 100u);
    EXPECT_EQ(store->published_view(), view);
    // The survivors are the odd ids, and those with i % 3 == 1 are 1, 7, 13 up to 199, which makes
    // 34.
    EXPECT_EQ(store->count_by_filter(cat1), 34u);
    EXPECT_EQ(search(nullptr), plain);
    EXPECT_EQ(search(&cat1), filtered);
    EXPECT_EQ(store->get("r1")->first, items[1].vector.data);
  }

  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(store->records().slot_count(), 100u);
  // The successful flush compacts and so renumbers the slots, which calls for a full checkpoint
  // instead of an incremental one.
  EXPECT_EQ(checkpoints(*journal), std::vector<std::string>{"checkpoint_full"});
  EXPECT_EQ(self_hits(*store), 100u);
}

// Until a full checkpoint commits the renumbering, no checkpoint may patch
// rows of the vectors file in place: the committed manifest still reads them
// under the old slot numbers.
TEST(CompactionTest, CheckpointsRewriteTheVectorsFileUntilTheRenumberingCommits) {
  auto store = memory_store(4);
  auto journal = attach_fake(*store);
  journal->has_vec_file = true;
  ASSERT_TRUE(store->set_batch(make_items(0, 20, 4, 2)).has_value());
  ASSERT_TRUE(store->flush().has_value());
  // Five of 20 is exactly one in four, which a flush would leave alone, so the test calls
  // compact() itself.
  ASSERT_EQ(store->delete_batch(id_range(0, 5)).value(), 5u);
  ASSERT_EQ(store->compact().value(), 5u);

  // A failed full checkpoint keeps the next one full.
  journal->fail_checkpoint = true;
  ASSERT_FALSE(store->flush().has_value());
  journal->fail_checkpoint = false;
  // The log checkpoint of a record write takes the full path too. The log
  // still holds the deletions, so the first write checkpoints before it is
  // logged as well as after.
  store->set_checkpoint_threshold_for_testing(1);
  ASSERT_TRUE(store->set("late", Vector{{1, 1, 1, 1}}, Json::object()).has_value());
  ASSERT_TRUE(store->set("later", Vector{{2, 2, 2, 2}}, Json::object()).has_value());
  ASSERT_TRUE(store->flush().has_value());

  // In order: the first flush; the failed flush; the checkpoint before "late" is logged, which
  // commits the renumbering; one checkpoint after each of the two writes, now free to handle
  // vectors alone; and the last flush.
  EXPECT_EQ(checkpoints(*journal),
            (std::vector<std::string>{"checkpoint_incremental", "checkpoint_full", "checkpoint_full",
                                      "checkpoint_vectors_only", "checkpoint_vectors_only",
                                      "checkpoint_incremental"}));
}

TEST(CompactionTest, SavedSegmentSetUsesTheNewSlotsAndNeverReusesOldFiles) {
  TempDir dir;
  const auto path = dir.path() / "db";
  VectorStoreOptions options;
  options.dimensions = 4;
  auto opened = VectorStore::open_with_options(path, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& store = *opened;
  ASSERT_TRUE(store->set_batch(make_items(0, 100, 4, 9)).has_value());
  ASSERT_TRUE(store->set_batch(make_items(100, 100, 4, 10)).has_value());
  ASSERT_TRUE(store->flush().has_value());
  // Reads the generation recorded in the storage file, with 0 standing for a missing entry. The
  // reference cast throws if the backend is not a VaskFile.
  const auto generation = [&] {
    std::uint64_t value = 0;
    store->with_storage_for_testing([&](vask::StorageBackend& backend) {
      value = dynamic_cast<vask::VaskFile&>(backend).get_config("segments_generation").value_or(0);
    });
    return value;
  };
  const std::uint64_t before = generation();
  ASSERT_EQ(store->delete_batch(id_range(0, 100)).value(), 100u);
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_GT(generation(), before);

  // Loads the segments from disk while the store stays open, so the check covers the saved files
  // and not the index in memory.
  auto loaded = hnsw::SegmentManager::load_mmap(segments_dir_for(path));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->generation(), generation());
  auto collected = hnsw::SegmentManager::collect_from_segments(loaded->read_view()->frozen());
  ASSERT_TRUE(collected.has_value());
  ASSERT_EQ(collected->slots.size(), 100u);
  for (std::size_t i = 0; i < collected->slots.size(); ++i) {
    const std::uint32_t slot = collected->slots[i];
    // The survivors come from the second batch, which held slots 100 to 199 before compaction, so
    // a segment still using old numbers fails here.
    ASSERT_LT(slot, 100u);
    EXPECT_EQ(store->records().get_vector(slot), collected->vectors[i]);
  }
}

}  // namespace
}  // namespace quorvex::store
