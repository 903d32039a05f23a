/*
 * Checks how a vector store updates records and deletes them by filter, in memory and against a
 * fake storage backend. Tests build a store, and those concerned with persistence attach the fake,
 * whose journal records backend calls as strings such as "insert:a" and "sync". They then compare
 * that journal with what the store reports through get, ids, filter counts and info. The journal
 * also steers the fake: its flags make an append or sync fail, and its entry count sets how near
 * the log is to a checkpoint. Journal calls are cleared after the setup writes, so the expected
 * lists hold just the operation under test.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_backend.h"

namespace quorvex::store {
namespace {

using metadata::MetadataFilter;
using testing::BackendJournal;
using testing::FakeBackend;

std::unique_ptr<VectorStore> memory_store() {
  auto store = VectorStoreOptions{}.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

Vector vec(std::initializer_list<float> values) { return Vector{std::vector<float>(values)}; }

// The store takes ownership of the backend while the test shares the journal, so calls can be
// inspected, and failures switched on, after the backend has been handed over. Attach it before
// the first write whose record should reach the fake.
std::shared_ptr<BackendJournal> attach_fake(VectorStore& store) {
  auto journal = std::make_shared<BackendJournal>();
  store.set_storage_backend_for_testing(std::make_unique<FakeBackend>(journal));
  return journal;
}

std::size_t checkpoints(const BackendJournal& journal) {
  // Matches by prefix, so a checkpoint entry counts whatever text follows that word.
  return static_cast<std::size_t>(std::ranges::count_if(journal.calls, [](const std::string& c) {
    return c.starts_with("checkpoint");
  }));
}

TEST(VectorStoreUpdateTest, UnknownAndDeletedIdsAreNotFound) {
  auto store = memory_store();
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json::object()).has_value());
  const std::vector<std::string> gone = {"a"};
  ASSERT_EQ(store->delete_batch(gone).value(), 1u);
  for (const char* id : {"never", "a"}) {
    const auto updated = store->update(id, vec({0, 1}), std::nullopt);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), fmt::format("Vector with ID '{}' not found", id));
  }
  // A failed update must not create the unknown record or bring the deleted one back.
  EXPECT_EQ(store->len(), 0u);
}

TEST(VectorStoreUpdateTest, VectorUpdateIsAFreshWriteKeepingOrReplacingMetadata) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", 1}}).has_value());
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json{{"k", 2}}).has_value());
  journal->calls.clear();

  ASSERT_TRUE(store->update("a", vec({5, 5}), std::nullopt).has_value());
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"insert:a", "sync"}));
  // ids() lists records in slot order here: "a" held the first slot, and its rewrite moved it
  // behind "b".
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"b", "a"}));
  auto a = store->get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, (std::vector<float>{5, 5}));
  EXPECT_EQ(a->second, (Json{{"k", 1}}));

  ASSERT_TRUE(store->update("a", vec({6, 6}), Json{{"k", 9}}).has_value());
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 9}}));
  // The filter index must drop the old value as well as gain the new one; a stale entry would
  // still count "a" under k=1.
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"k", Json(1)}), 0u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"k", Json(9)}), 1u);
  // The index follows the record to its new slot.
  const auto hits = store->search_with_options(vec({6, 6}), 1, std::nullopt, std::nullopt,
                                               std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, "a");
  // Each of the two vector updates left the previous slot of "a" behind as deleted, hence 2
  // although no record was removed.
  EXPECT_EQ(store->info().deleted_count, 2u);
}

TEST(VectorStoreUpdateTest, MetadataUpdateKeepsSlotAndLogsTheFullRecord) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", 1}}).has_value());
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json::object()).has_value());
  journal->calls.clear();

  ASSERT_TRUE(store->update("a", std::nullopt, Json{{"k", 2}}).has_value());
  // The log has no separate metadata entry: the change is written as an insert of "a", just like a
  // vector update, yet the slot stays the same.
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"insert:a", "sync"}));
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store->get("a")->first, (std::vector<float>{1, 0}));
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 2}}));
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"k", Json(1)}), 0u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"k", Json(2)}), 1u);
  EXPECT_EQ(store->info().deleted_count, 0u);
}

TEST(VectorStoreUpdateTest, InMemoryMetadataUpdateSucceedsAndNoChangeIsANoOp) {
  auto store = memory_store();
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", 1}}).has_value());
  ASSERT_TRUE(store->update("a", std::nullopt, Json{{"k", 3}}).has_value());
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 3}}));
  // With neither a vector nor metadata given, the update succeeds and the earlier value 3 stays.
  ASSERT_TRUE(store->update("a", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 3}}));
}

TEST(VectorStoreUpdateTest, FailedAppendOrSyncChangesNothing) {
  for (const bool fail_sync : {false, true}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", 1}}).has_value());
    journal->calls.clear();
    journal->fail_sync = fail_sync;
    // Exactly one fault is active per pass: the append fails in the first, the sync in the second.
    // Both are set after the initial write so that it succeeds.
    journal->fail_log = !fail_sync;

    const auto updated = store->update("a", std::nullopt, Json{{"k", 2}});
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), fail_sync ? "sync failed" : "append failed");
    // The log is cut back to where it stood: nothing of the update stays.
    EXPECT_EQ(journal->calls, std::vector<std::string>{"cut"});
    // Memory must agree with the cut log, so both the record and the filter index still show k=1.
    EXPECT_EQ(store->get("a")->second, (Json{{"k", 1}}));
    EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"k", Json(1)}), 1u);
  }
}

TEST(VectorStoreUpdateTest, MetadataUpdateRefusesWhatTheLogReaderWouldDrop) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", 1}}).has_value());
  journal->calls.clear();
  // The string alone fills the limit; compact JSON adds the 8 characters of {"k":""} around it,
  // which pushes the metadata over.
  const Json huge{{"k", std::string(MAX_METADATA_LENGTH, 'x')}};
  const auto updated = store->update("a", std::nullopt, huge);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().message().starts_with("Metadata length ")) << updated.error().message();
  // The length check has to come before the append, since a rejected update may leave no trace in
  // the log.
  EXPECT_TRUE(journal->calls.empty());
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 1}}));
}

TEST(VectorStoreUpdateTest, MetadataUpdateCheckpointsAtTheThreshold) {
  struct Case {
    std::uint64_t entries_before;
    std::size_t checkpoints;
  };
  // The update appends one entry. Starting at the threshold minus 1 it reaches the threshold and
  // checkpoints once; starting at minus 2 it ends one short and does not.
  for (const Case c : {Case{WAL_CHECKPOINT_THRESHOLD - 1, 1}, Case{WAL_CHECKPOINT_THRESHOLD - 2, 0}}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    ASSERT_TRUE(store->set("a", vec({1, 0}), Json::object()).has_value());
    journal->calls.clear();
    // Assigned after the setup write, so that write cannot shift the starting count.
    journal->wal_entries = c.entries_before;
    ASSERT_TRUE(store->update("a", std::nullopt, Json{{"k", 1}}).has_value());
    EXPECT_EQ(checkpoints(*journal), c.checkpoints) << c.entries_before;
  }
}

TEST(VectorStoreDeleteByFilterTest, MatchesStoredMetadataAndWritesNothingWithoutAMatch) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  const std::vector<BatchItem> items = {
      {"red", vec({1, 0}), Json{{"color", "red"}}},
      {"blue", vec({0, 1}), Json{{"color", "blue"}}},
      {"plain", vec({1, 1}), Json::object()},
  };
  ASSERT_TRUE(store->set_batch(items).has_value());
  journal->calls.clear();

  EXPECT_EQ(store->delete_by_filter(MetadataFilter::Eq{"color", Json("green")}).value(), 0u);
  EXPECT_TRUE(journal->calls.empty());

  // Not-equal also selects the record lacking the field.
  EXPECT_EQ(store->delete_by_filter(MetadataFilter::Ne{"color", Json("red")}).value(), 2u);
  // Both deletes are logged before a single sync, so the batch is flushed once rather than per
  // record.
  EXPECT_EQ(journal->calls,
            (std::vector<std::string>{"delete:blue", "delete:plain", "sync"}));
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"red"}));
}

TEST(VectorStoreDeleteByFilterTest, DeletingEverythingLeavesAStoreThatWritesNewSlots) {
  auto store = memory_store();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), vec({float(i), 1}), Json{{"g", 1}}).has_value());
  }
  EXPECT_EQ(store->delete_by_filter(MetadataFilter::Eq{"g", Json(1)}).value(), 5u);
  EXPECT_EQ(store->len(), 0u);
  const auto slot = store->set("r0", vec({0, 1}), Json::object());
  ASSERT_TRUE(slot.has_value());
  // The five deleted records held slots 0 to 4, and these are not reused even for the returning id
  // "r0", so the next write lands in slot 5.
  EXPECT_EQ(*slot, 5u);
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"r0"}));
}

}  // namespace
}  // namespace quorvex::store
