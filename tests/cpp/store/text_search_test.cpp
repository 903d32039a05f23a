#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/text_replay.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_backend.h"
#include "tests/cpp/store/fake_text_index.h"
#include "tests/cpp/support/engine_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using quorvex::test_support::engine_text;
using quorvex::test_support::TempDir;
using quorvex::test_support::with_engine_text;
using testing::BackendJournal;
using testing::FakeBackend;
using testing::FakeTextIndex;
using testing::TextJournal;

constexpr std::string_view NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

Vector vec(std::initializer_list<float> values) { return Vector{std::vector<float>(values)}; }

std::unique_ptr<VectorStore> memory_store() {
  auto store = VectorStoreOptions{}.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

std::shared_ptr<TextJournal> attach_text(VectorStore& store) {
  auto journal = std::make_shared<TextJournal>();
  store.set_text_index_for_testing(std::make_unique<FakeTextIndex>(journal));
  return journal;
}

std::vector<std::string> text_ids(const VectorStore& store, std::string_view query) {
  auto hits = store.search_text(query, 10);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> out;
  if (hits.has_value()) {
    for (const auto& hit : *hits) out.push_back(hit.id);
  }
  return out;
}

TEST(StoreTextSearchTest, WithoutAnIndexTextCallsFailAndWriteNothing) {
  auto store = memory_store();
  EXPECT_FALSE(store->has_text_search());
  auto written = store->set_with_text("a", vec({1, 2}), "apple", Json::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), NOT_ENABLED);
  EXPECT_EQ(store->len(), 0U);
  auto searched = store->search_text("apple", 5);
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error().message(), NOT_ENABLED);
}

TEST(StoreTextSearchTest, EnablingKeepsAnExistingIndexAndAFailureInstallsNothing) {
  auto store = memory_store();
  // A budget the index refuses: the open fails and the store stays without one.
  EXPECT_FALSE(store->enable_text_search_with_config(TextSearchConfig{14}).has_value());
  EXPECT_FALSE(store->has_text_search());

  auto journal = attach_text(*store);
  ASSERT_TRUE(store->enable_text_search_with_config(TextSearchConfig{14}).has_value());
  ASSERT_TRUE(store->enable_text_search().has_value());
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  ASSERT_TRUE(store->flush().has_value());
  // Still the index installed first: it holds the document.
  EXPECT_EQ(text_ids(*store, "apple"), std::vector<std::string>{"a"});
}

TEST(StoreTextSearchTest, DocumentsAreQueuedAfterTheirRecordAndFoundAfterAFlush) {
  auto store = memory_store();
  auto journal = attach_text(*store);
  journal->on_index = [&](std::string_view id) { EXPECT_TRUE(store->contains(id)) << id; };

  auto slot = store->set_with_text("a", vec({1, 2}), "apple pie", Json{{"text", "apple pie"}});
  ASSERT_TRUE(slot.has_value()) << slot.error().message();
  EXPECT_EQ(*slot, 0U);
  EXPECT_TRUE(text_ids(*store, "apple").empty()) << "visible before the commit";
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(text_ids(*store, "apple"), std::vector<std::string>{"a"});

  // A rewrite without a text keeps the document; a delete removes it.
  ASSERT_TRUE(store->set("a", vec({3, 4}), Json::object()).has_value());
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(text_ids(*store, "apple"), std::vector<std::string>{"a"});
  const std::string ids[] = {"a"};
  ASSERT_EQ(store->delete_batch(ids).value(), 1U);
  EXPECT_EQ(text_ids(*store, "apple"), std::vector<std::string>{"a"}) << "gone before the commit";
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_TRUE(text_ids(*store, "apple").empty());

  auto invalid = store->search_text("(", 5);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Invalid query: Syntax Error: (");
}

// A refused write queues no document: otherwise the next flush would commit
// a document for a record that does not exist, or that holds its old state.
TEST(StoreTextSearchTest, ARefusedWriteLeavesNoFindableText) {
  struct Case {
    std::string name;
    std::string id;
    Vector vector;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"wrong dimension, new id", "n", vec({1, 2, 3})},
      {"wrong dimension, existing id", "old", vec({1, 2, 3})},
      {"NaN", "old", vec({nan, 1})},
      {"id the text index cannot delete again", std::string(65531, 'x'), vec({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store();
    auto journal = attach_text(*store);
    ASSERT_TRUE(store->set_with_text("old", vec({5, 5}), "pear", Json::object()).has_value());
    ASSERT_TRUE(store->flush().has_value());
    journal->calls.clear();

    EXPECT_FALSE(store->set_with_text(c.id, c.vector, "banana", Json::object()).has_value());
    EXPECT_TRUE(journal->calls.empty());
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_TRUE(text_ids(*store, "banana").empty());
    EXPECT_EQ(text_ids(*store, "pear"), std::vector<std::string>{"old"});
    EXPECT_EQ(store->get("old")->first, (std::vector<float>{5, 5}));
    EXPECT_EQ(store->len(), 1U);
  }
  // An id of the longest length the text index keeps is written.
  auto store = memory_store();
  attach_text(*store);
  EXPECT_TRUE(store->set_with_text(std::string(65530, 'x'), vec({1, 2}), "banana", Json::object()).has_value());
}

// What a text search commits: the pending texts become visible without a
// checkpoint, the log keeps them, and with nothing pending nothing is
// committed. A failed commit loses nothing: the next one brings every
// logged text back.
TEST(StoreTextSearchTest, CommitTextMakesWritesVisibleWithoutACheckpoint) {
  auto store = memory_store();
  auto backend = std::make_shared<BackendJournal>();
  store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
  auto journal = attach_text(*store);
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  ASSERT_TRUE(store->commit_text().has_value());
  EXPECT_EQ(text_ids(*store, "apple"), std::vector<std::string>{"a"});
  ASSERT_TRUE(store->commit_text().has_value());
  EXPECT_EQ(journal->commits, 1);

  ASSERT_TRUE(store->set_with_text("b", vec({2, 1}), "banana", Json::object()).has_value());
  journal->fail_commit = true;
  auto failed = store->commit_text();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "commit failed");
  journal->fail_commit = false;
  ASSERT_TRUE(store->commit_text().has_value());
  EXPECT_EQ(journal->committed, (std::map<std::string, std::string>{{"a", "apple"}, {"b", "banana"}}));
  EXPECT_EQ(std::count_if(backend->calls.begin(), backend->calls.end(),
                          [](const std::string& call) { return call.starts_with("checkpoint"); }),
            0);
  EXPECT_EQ(backend->log.size(), 2U);
  // The flush still checkpoints, and has no text left to commit.
  const int commits = journal->commits;
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(journal->commits, commits);
  EXPECT_TRUE(backend->log.empty());
}

// Without a log nothing can bring a lost document back: the error stands.
TEST(StoreTextSearchTest, ATextErrorAfterTheRecordOfAStoreWithoutLogIsReturned) {
  auto store = memory_store();
  auto journal = attach_text(*store);
  journal->dead_writer = true;
  auto written = store->set_with_text("a", vec({1, 2}), "apple", Json::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "An index writer was killed.");
  EXPECT_TRUE(store->contains("a"));
}

// A writer killed by an I/O error loses what it had queued. The log holds
// every text since the last checkpoint: the writer is replaced and they are
// queued again, before the log may be emptied, whether the writer died at a
// write or at a commit, and also when the first replacement fails.
TEST(StoreTextSearchTest, AKilledWriterIsReplacedAndGetsTheLoggedTextsBack) {
  enum class Death { AtWrite, AtCommit, AtWriteAndResetFails };
  for (const Death death : {Death::AtWrite, Death::AtCommit, Death::AtWriteAndResetFails}) {
    SCOPED_TRACE(static_cast<int>(death));
    auto store = memory_store();
    auto backend = std::make_shared<BackendJournal>();
    store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
    auto journal = attach_text(*store);
    ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
    ASSERT_TRUE(store->set_with_text("gone", vec({1, 1}), "grape", Json::object()).has_value());
    const std::string gone[] = {"gone"};
    ASSERT_EQ(store->delete_batch(gone).value(), 1U);
    // A plain write whose metadata has a "text" leaves the document alone.
    ASSERT_TRUE(store->set("a", vec({2, 2}), Json{{"text", "stale"}}).has_value());
    journal->dead_writer = true;
    journal->fail_reset = death == Death::AtWriteAndResetFails;
    if (death == Death::AtCommit) {
      // The commit only reports the death: the flush replaces the writer,
      // gives it the logged texts and commits with it.
      EXPECT_TRUE(store->flush().has_value());
      EXPECT_EQ(journal->committed, (std::map<std::string, std::string>{{"a", "apple"}}));
      ASSERT_TRUE(store->set_with_text("b", vec({3, 3}), "banana", Json::object()).has_value());
    } else {
      // The record and its text are in the log: the write stands.
      ASSERT_TRUE(store->set_with_text("b", vec({3, 3}), "banana", Json::object()).has_value());
    }
    if (death == Death::AtWriteAndResetFails) {
      auto failed = store->flush();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().message(), "reset failed");
      EXPECT_EQ(std::count_if(backend->calls.begin(), backend->calls.end(),
                              [](const std::string& call) { return call.starts_with("checkpoint"); }),
                0);
      // Nothing is written while the writer cannot be replaced.
      EXPECT_FALSE(store->set_with_text("c", vec({4, 4}), "cherry", Json::object()).has_value());
      EXPECT_FALSE(store->contains("c"));
      journal->fail_reset = false;
    }
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_EQ(journal->committed, (std::map<std::string, std::string>{{"a", "apple"}, {"b", "banana"}}));
    EXPECT_TRUE(backend->log.empty());
  }
}

// A list with text: the items before the first refused one are logged with
// their texts in one append and one sync and their documents queued in list
// order; what fails after the checks leaves what the same writes one at a
// time would.
struct TextListItem {
  std::string id;
  Vector vector;
  std::optional<std::string> text;
};

StoreResult<std::size_t> write_text_list(VectorStore& store, const std::vector<TextListItem>& list) {
  std::vector<BatchItem> items;
  std::vector<std::optional<std::string>> texts;
  for (const TextListItem& item : list) {
    items.push_back({item.id, item.vector, Json::object()});
    texts.push_back(item.text);
  }
  return store.set_batch_with_text(std::move(items), std::move(texts));
}

TEST(StoreTextListTest, WhatARefusalALogFailureOrALostDocumentLeaves) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<TextListItem> list = {
      {"a", vec({1, 2}), "apple"}, {"b", vec({2, 1}), std::nullopt}, {"c", vec({3, 1}), "cherry"},
      {"d", vec({4, 1}), "date"},  {"e", vec({nan, 1}), "elder"},
  };
  const std::string refusal = "Vector contains invalid values (NaN or Infinity)";
  const std::vector<std::string> whole_log = {"insert:a text:apple", "insert:b", "insert:c text:cherry",
                                              "insert:d text:date", "sync"};
  // The writer dies at c's document, once.
  const auto kill_at_c = [](BackendJournal&, TextJournal& text) {
    text.on_index = [&text, killed = false](std::string_view id) mutable {
      text.dead_writer = !killed && id == "c";
      killed = killed || text.dead_writer;
    };
  };
  struct Case {
    std::string name;
    bool logged;
    std::function<void(BackendJournal&, TextJournal&)> arrange;
    std::string error;
    std::vector<std::string> ids;
    std::vector<std::string> log;
    std::map<std::string, std::string> committed;
  };
  const std::vector<Case> cases = {
      {"the first refused item ends the list", true, [](BackendJournal&, TextJournal&) {}, refusal,
       {"a", "b", "c", "d"}, whole_log, {{"a", "apple"}, {"c", "cherry"}, {"d", "date"}}},
      {"an append fails: nothing is written", true,
       [](BackendJournal& log, TextJournal&) { log.fail_log_after = 2; }, "append failed", {}, {"cut"}, {}},
      {"the sync fails: nothing is written", true, [](BackendJournal& log, TextJournal&) { log.fail_sync = true; },
       "sync failed", {}, {"cut"}, {}},
      {"a lost document comes back from the log", true, kill_at_c, refusal, {"a", "b", "c", "d"}, whole_log,
       {{"a", "apple"}, {"c", "cherry"}, {"d", "date"}}},
      // The new writer starts from the last commit: what was queued is lost.
      {"without a log a lost document stops the list after its record", false, kill_at_c,
       "An index writer was killed.", {"a", "b", "c"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = memory_store();
    auto backend = std::make_shared<BackendJournal>();
    if (c.logged) store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
    auto journal = attach_text(*store);
    c.arrange(*backend, *journal);
    auto written = write_text_list(*store, list);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.error);
    EXPECT_EQ(store->ids(), c.ids);
    EXPECT_EQ(backend->calls, c.log);
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_EQ(journal->committed, c.committed);
  }
}

// Long lists take the pool's paths (the checks, the records, the graph
// build): a refusal deep inside still keeps exactly the items before it, a
// repeated id its last write.
TEST(StoreTextListTest, ALongListWithRepeatedIdsAndALateRefusal) {
  auto store = memory_store();
  auto journal = attach_text(*store);
  ASSERT_TRUE(store->set_with_text("r0", vec({9, 9}), "old", Json::object()).has_value());
  std::vector<TextListItem> list;
  for (int i = 0; i < 2600; ++i) {
    std::optional<std::string> text;
    if (i % 3 != 0) text = "w" + std::to_string(i);
    list.push_back({"r" + std::to_string(i % 2000), vec({static_cast<float>(i), 1}), text});
  }
  list[2500].vector = vec({1, 2, 3});
  auto written = write_text_list(*store, list);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Vector dimension mismatch: store expects 2, got 3");
  EXPECT_EQ(store->len(), 2000U);
  EXPECT_EQ(store->get("r0")->first, (std::vector<float>{2000, 1}));
  EXPECT_EQ(store->get("r499")->first, (std::vector<float>{2499, 1}));
  EXPECT_EQ(store->get("r500")->first, (std::vector<float>{500, 1}));
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(text_ids(*store, "w2498"), std::vector<std::string>{"r498"});
  EXPECT_TRUE(text_ids(*store, "w2501").empty());
  // r0's document is its last text's (item 2000); r499's last write (item
  // 2499) carried none and kept item 499's.
  EXPECT_TRUE(text_ids(*store, "old").empty());
  EXPECT_EQ(text_ids(*store, "w2000"), std::vector<std::string>{"r0"});
  EXPECT_EQ(text_ids(*store, "w499"), std::vector<std::string>{"r499"});
  auto nearest = store->knn_search(vec({2499, 1}), 1);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->front().id, "r499");
}

// Which text changes the log holds: the writes that carried a text (an
// empty one too) and every delete, in log order; a plain write leaves the
// document alone whatever its metadata holds, and an entry that does not
// decode is skipped as the replay of the records skips it.
TEST(StoreTextSearchTest, LoggedTextChangesAreTheLoggedTextWritesAndDeletes) {
  using vask::WalEntry;
  using vask::WalEntryType;
  const std::vector<float> v = {1, 2};
  const auto insert = [&](std::string_view id, std::string_view metadata, std::optional<std::string_view> text) {
    return WalEntry::make(WalEntryType::InsertNode, vask::wal::insert_payload(id, v, metadata, text));
  };
  const auto del = [](std::string_view id) {
    return WalEntry::make(WalEntryType::DeleteNode, vask::wal::delete_payload(id));
  };
  const std::vector<WalEntry> entries = {
      del("gone"),
      insert("a", R"({"text":"first"})", "first"),
      del("a"),
      insert("a", R"({"text":"metadata only"})", std::nullopt),
      insert("b", "{}", "one"),
      insert("b", R"({"text":"two"})", std::nullopt),
      WalEntry::make(WalEntryType::InsertEdge, vask::wal::insert_edge_payload("a", "b", "t", 1, std::nullopt)),
      WalEntry::make(WalEntryType::InsertNode, {1, 0}),
      insert("e", "{}", ""),
  };
  using Change = ReplayedTextChange;
  const std::vector<Change> expected = {
      {"gone", std::nullopt}, {"a", "first"}, {"a", std::nullopt}, {"b", "one"}, {"e", ""},
  };
  EXPECT_EQ(logged_text_changes(entries), expected);
}

// The files of a directory, each with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot_files(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0) continue;
    const std::int64_t mtime = std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
    out[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, mtime};
  }
  return out;
}

TEST(StoreFlushTest, AFlushWithNothingPendingTouchesNoFileAndCommitsNothing) {
  TempDir dir;
  auto opened = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& store = *opened;
  auto journal = attach_text(*store);
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  ASSERT_TRUE(store->set("b", vec({2, 1}), Json::object()).has_value());
  ASSERT_TRUE(store->flush().has_value());
  const auto before = snapshot_files(dir.path());
  const int commits = journal->commits;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(snapshot_files(dir.path()), before);
  EXPECT_EQ(journal->commits, commits);

  // Each kind of pending change is still written by the next flush.
  struct Case {
    std::string name;
    std::function<void()> change;
    bool commits_text;
  };
  const std::string b_ids[] = {"b"};
  const std::vector<Case> cases = {
      {"record write", [&] { ASSERT_TRUE(store->set("c", vec({3, 3}), Json::object()).has_value()); }, false},
      {"text write", [&] { ASSERT_TRUE(store->set_with_text("d", vec({4, 4}), "dates", Json::object())); }, true},
      {"delete", [&] { ASSERT_EQ(store->delete_batch(b_ids).value(), 1U); }, true},
      {"header parameter", [&] { store->set_ef_search(77); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = snapshot_files(dir.path());
    const int commits_before = journal->commits;
    c.change();
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_NE(snapshot_files(dir.path()), files);
    EXPECT_EQ(journal->commits, commits_before + (c.commits_text ? 1 : 0));
    const auto settled = snapshot_files(dir.path());
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_EQ(snapshot_files(dir.path()), settled);
  }
  store.reset();
  auto reopened = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->ids(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ((*reopened)->hnsw_ef_search(), 77U);
}

TEST(StoreFlushTest, CheckpointsCommitTheTextBeforeTheyEmptyTheLog) {
  for (const bool has_vec_file : {false, true}) {
    SCOPED_TRACE(has_vec_file);
    auto store = memory_store();
    auto backend = std::make_shared<BackendJournal>();
    backend->has_vec_file = has_vec_file;
    store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
    auto journal = attach_text(*store);
    std::vector<std::size_t> commit_at;
    journal->on_commit = [&] { commit_at.push_back(backend->calls.size()); };
    store->set_checkpoint_threshold_for_testing(2);

    ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
    ASSERT_TRUE(store->set_with_text("b", vec({2, 1}), "banana", Json::object()).has_value());
    // The automatic checkpoint committed both documents, the second queued
    // after its own record, before the checkpoint.
    EXPECT_EQ(journal->committed, (std::map<std::string, std::string>{{"a", "apple"}, {"b", "banana"}}));
    const auto checkpoint = std::find_if(backend->calls.begin(), backend->calls.end(),
                                         [](const std::string& call) { return call.starts_with("checkpoint"); });
    ASSERT_NE(checkpoint, backend->calls.end());
    ASSERT_EQ(commit_at.size(), 1U);
    EXPECT_LE(commit_at[0], static_cast<std::size_t>(checkpoint - backend->calls.begin()));
  }
}

// A checkpoint left due by a failed one runs before the next text write
// takes the text lock (the checkpoint commits the text under that lock).
TEST(StoreFlushTest, AnOverdueCheckpointFailsATextWriteBeforeAnythingIsWritten) {
  auto store = memory_store();
  auto backend = std::make_shared<BackendJournal>();
  backend->has_vec_file = true;
  store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
  auto journal = attach_text(*store);
  store->set_checkpoint_threshold_for_testing(2);
  backend->fail_checkpoint = true;
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  // Its own checkpoint fails after the write; the write stands.
  ASSERT_TRUE(store->set_with_text("b", vec({2, 1}), "banana", Json::object()).has_value());
  auto refused = store->set_with_text("c", vec({3, 3}), "cherry", Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "checkpoint failed");
  EXPECT_FALSE(store->contains("c"));
  backend->fail_checkpoint = false;
  ASSERT_TRUE(store->set_with_text("c", vec({3, 3}), "cherry", Json::object()).has_value());
  // The overdue checkpoint committed the first two; the third waits for the next.
  EXPECT_EQ(journal->committed, (std::map<std::string, std::string>{{"a", "apple"}, {"b", "banana"}}));
}

TEST(StoreFlushTest, AFailedTextCommitSkipsTheCheckpointAndKeepsEverythingPending) {
  auto store = memory_store();
  auto backend = std::make_shared<BackendJournal>();
  store->set_storage_backend_for_testing(std::make_unique<FakeBackend>(backend));
  auto journal = attach_text(*store);
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  journal->fail_commit = true;
  auto failed = store->flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "commit failed");
  EXPECT_EQ(std::count_if(backend->calls.begin(), backend->calls.end(),
                          [](const std::string& call) { return call.starts_with("checkpoint"); }),
            0);
  journal->fail_commit = false;
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(journal->commits, 1);
  ASSERT_EQ(backend->checkpoint_dirty.size(), 1U);
  EXPECT_EQ(backend->checkpoint_dirty[0], (std::vector<std::uint32_t>{0}));
}

TEST(StoreFlushTest, ATextIndexOfAStoreNamedByItsStorageFileLivesBesideIt) {
  TempDir dir;
  const fs::path path = dir.path() / "x.vask";
  EXPECT_EQ(text_index_dir_for(path), dir.path() / "x.vask.text_index");
  EXPECT_EQ(text_index_dir_for(dir.path() / "x"), dir.path() / "x" / "text_index");
  // No directory can be made inside the storage file; beside it, one can.
  auto store = VectorStore::open(path, engine_text());
  ASSERT_TRUE(store.has_value());
  auto enabled = (*store)->enable_text_search();
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_TRUE(fs::is_directory(dir.path() / "x.vask.text_index"));
}

// The store with the text engine's own index, on disk and in memory.

TEST(StoreTextIndexTest, EnabledIndexesKeepTheirDocumentsAcrossAReopen) {
  TempDir dir;
  for (const fs::path& path : {dir.path() / "db", dir.path() / "x.vask"}) {
    SCOPED_TRACE(path.string());
    {
      auto store = VectorStore::open(path, engine_text());
      ASSERT_TRUE(store.has_value()) << store.error().message();
      auto enabled = (*store)->enable_text_search();
      ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
      EXPECT_TRUE(fs::is_directory(text_index_dir_for(path)));
      ASSERT_TRUE((*store)->set_with_text("a", vec({1, 2}), "apple pie", Json::object()).has_value());
      ASSERT_TRUE((*store)->set_with_text("b", vec({2, 1}), "banana", Json::object()).has_value());
      EXPECT_TRUE(text_ids(**store, "apple").empty());
      ASSERT_TRUE((*store)->flush().has_value());
      EXPECT_EQ(text_ids(**store, "apple"), std::vector<std::string>{"a"});
      const std::string gone[] = {"b"};
      ASSERT_EQ((*store)->delete_batch(gone).value(), 1U);
      ASSERT_TRUE((*store)->flush().has_value());
    }
    auto reopened = VectorStore::open(path, engine_text());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_TRUE((*reopened)->has_text_search());
    EXPECT_EQ(text_ids(**reopened, "apple"), std::vector<std::string>{"a"});
    EXPECT_TRUE(text_ids(**reopened, "banana").empty());
    // Enabling again keeps the index and its documents.
    ASSERT_TRUE((*reopened)->enable_text_search_with_config(TextSearchConfig{14}).has_value());
    EXPECT_EQ(text_ids(**reopened, "apple"), std::vector<std::string>{"a"});
  }
}

TEST(StoreTextIndexTest, RefusedBudgetsInstallNothingAndMemoryStoresWriteNoDirectory) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  auto store = VectorStore::open(path, engine_text());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto low = (*store)->enable_text_search_with_config(TextSearchConfig{14});
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().message(), "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'");
  EXPECT_FALSE((*store)->has_text_search());
  // A budget whose byte count would wrap is refused as too large, not taken as small.
  auto huge = (*store)->enable_text_search_with_config(TextSearchConfig{~std::uint64_t{0}});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("cannot exceed"), std::string::npos) << huge.error().message();
  EXPECT_FALSE((*store)->has_text_search());
  ASSERT_TRUE((*store)->enable_text_search_with_config(TextSearchConfig{20}).has_value());
  EXPECT_TRUE((*store)->has_text_search());

  const auto entries = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
  const auto before = entries();
  auto memory = with_engine_text().build();
  ASSERT_TRUE(memory.has_value());
  ASSERT_TRUE((*memory)->enable_text_search().has_value());
  ASSERT_TRUE((*memory)->set_with_text("m", vec({1, 1}), "melon", Json::object()).has_value());
  ASSERT_TRUE((*memory)->flush().has_value());
  EXPECT_EQ(text_ids(**memory, "melon"), std::vector<std::string>{"m"});
  EXPECT_EQ(entries(), before);
}

// A store given no text index factory works as usual until it needs a
// text index; each way of needing one is then a clear error that leaves the
// store, and the files on disk, as they were.
TEST(StoreTextIndexTest, WithoutAFactoryEveryNeedOfATextIndexIsAClearError) {
  const std::string unavailable = "Text search is unavailable: the store was opened without a text index factory";
  TempDir dir;
  const fs::path with_text = dir.path() / "with_text";
  {
    auto store = VectorStore::open_with_options(with_text, with_engine_text());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->enable_text_search().has_value());
    ASSERT_TRUE((*store)->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  }
  VectorStoreOptions text_config;
  text_config.text_search_config = TextSearchConfig{};
  const auto outcome = [](const auto& result) -> StoreResult<void> {
    if (!result) return make_error(result.error());
    return {};
  };
  struct Case {
    std::string name;
    std::function<StoreResult<void>()> need;
  };
  const std::vector<Case> cases = {
      {"an in-memory store built with a text configuration", [&] { return outcome(text_config.build()); }},
      {"a new store on disk with a text configuration",
       [&] { return outcome(VectorStore::open_with_options(dir.path() / "new", text_config)); }},
      {"text search enabled in memory",
       [&]() -> StoreResult<void> {
         auto store = VectorStoreOptions{}.build();
         EXPECT_TRUE(store.has_value());
         EXPECT_TRUE((*store)->set("v", vec({1, 1}), Json::object()).has_value());
         auto enabled = (*store)->enable_text_search();
         EXPECT_FALSE((*store)->has_text_search());
         EXPECT_EQ((*store)->knn_search(vec({1, 1}), 1).value().size(), 1U);
         return enabled;
       }},
      {"text search enabled on disk",
       [&]() -> StoreResult<void> {
         auto store = VectorStore::open(dir.path() / "plain");
         EXPECT_TRUE(store.has_value());
         return (*store)->enable_text_search();
       }},
      {"an existing store with a text index reopened", [&] { return outcome(VectorStore::open(with_text)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreResult<void> needed = c.need();
    ASSERT_FALSE(needed.has_value());
    EXPECT_EQ(needed.error().message(), unavailable);
  }
  EXPECT_FALSE(fs::exists(storage_paths(dir.path() / "new").storage_file));
  EXPECT_FALSE(fs::exists(dir.path() / "plain" / "text_index"));
  // The refused open released the store: with the factory it opens, texts and all.
  auto reopened = VectorStore::open(with_text, engine_text());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(text_ids(**reopened, "apple"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quorvex::store
