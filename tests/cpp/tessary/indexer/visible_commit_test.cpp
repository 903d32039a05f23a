// Commits that only make documents visible: this process's readers see
// them at once, while meta.json and every sync wait for the next durable
// commit, and a crash in between reopens the last durable commit with all
// its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/common/crash_points.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tests/cpp/tessary/indexer/merge_all_policy.h"
#include "tests/cpp/tessary/indexer/writer_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::committed_ids;
using testing::doc_of;
using testing::id_term;
using testing::make_index;
using testing::TestIndex;
using testing::wait_for_merges;

constexpr std::size_t kBudget = 15'000'000;
const std::vector<std::string> kSegmentFileSuffixes = {".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos"};

IndexWriter open_writer(const Index& index) {
  auto writer = index.writer_with_num_threads(1, kBudget);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  return std::move(*writer);
}

std::string saved_meta(const TestIndex& t) {
  auto bytes = t.faults->inner->atomic_read(META_FILEPATH);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The opstamp of meta.json as the file holds it.
Opstamp saved_opstamp(const TestIndex& t) {
  auto metas = t.reopen().load_metas();
  EXPECT_TRUE(metas.has_value());
  return metas ? metas->opstamp : 0;
}

// The paths synced while it lives, through the sync fault hook.
class SyncedPaths {
 public:
  SyncedPaths() {
    quorvex::crash_points::set_fault_handler([this](quorvex::crash_points::FileOp op, const std::string& path) {
      if (op == quorvex::crash_points::FileOp::Sync) {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      return 0;
    });
  }
  ~SyncedPaths() { quorvex::crash_points::set_fault_handler({}); }

  // The synced files of segments (their suffixes) since the last call.
  std::set<std::string> take_segment_files() { return take_files_ending(kSegmentFileSuffixes); }

  // The synced files with one of `suffixes` since the last call.
  std::set<std::string> take_files_ending(const std::vector<std::string>& suffixes) {
    std::lock_guard lock(mutex_);
    std::set<std::string> files;
    for (const std::string& path : paths_) {
      for (const std::string& suffix : suffixes) {
        if (path.ends_with(suffix)) files.insert(std::filesystem::path(path).filename().string());
      }
    }
    paths_.clear();
    return files;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The segment files a meta names.
std::set<std::string> segment_files(const IndexMeta& meta) {
  std::set<std::string> files;
  for (const SegmentMeta& segment : meta.segments) {
    for (const std::string& file : segment.list_files()) {
      if (std::any_of(kSegmentFileSuffixes.begin(), kSegmentFileSuffixes.end(),
                      [&](const std::string& suffix) { return file.ends_with(suffix); })) {
        files.insert(file);
      }
    }
  }
  return files;
}

TEST(VisibleCommit, IsSearchedAtOnceAndWrittenAndSyncedOnlyByTheNextDurableCommit) {
  TestIndex t = make_index(Backend::Disk);
  SyncedPaths synced;
  IndexWriter writer = open_writer(t.index);
  ASSERT_TRUE(writer.add_document(doc_of("a")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  const std::string durable = saved_meta(t);
  auto durable_metas = t.reopen().load_metas();
  ASSERT_TRUE(durable_metas.has_value());
  (void)synced.take_segment_files();

  ASSERT_TRUE(writer.add_document(doc_of("b")).has_value());
  ASSERT_TRUE(writer.commit(false).has_value());
  EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(saved_meta(t), durable);
  EXPECT_EQ(synced.take_segment_files(), std::set<std::string>{});
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<std::string>{"a"}));

  // The durable commit queues nothing new, yet writes both documents and
  // syncs the files the visible one left.
  ASSERT_TRUE(writer.commit().has_value());
  auto metas = t.reopen().load_metas();
  ASSERT_TRUE(metas.has_value());
  std::set<std::string> visible_only = segment_files(*metas);
  for (const std::string& file : segment_files(*durable_metas)) visible_only.erase(file);
  EXPECT_EQ(visible_only.size(), kSegmentFileSuffixes.size());
  EXPECT_EQ(synced.take_segment_files(), visible_only);
  EXPECT_NE(saved_meta(t), durable);
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<std::string>{"a", "b"}));
}

// The names of the files in the index's folder with one of `suffixes`.
std::set<std::string> files_on_disk(const TestIndex& t, const std::vector<std::string>& suffixes) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(t.folder->path())) {
    const std::string name = entry.path().filename().string();
    for (const std::string& suffix : suffixes) {
      if (name.ends_with(suffix)) files.insert(name);
    }
  }
  return files;
}

// Visible commits that replace segments' deletions neither sync the
// deletions files they write nor collect garbage: the next durable commit
// syncs them, then removes those no commit names. With many deletions for
// several segments, helper threads write the files.
TEST(VisibleCommit, LeavesDeletionsFilesUnsyncedAndReplacedOnesToTheNextDurableCommit) {
  struct Case {
    const char* what;
    int segments;
    int docs_per_segment;
    int deleted_per_commit;
  };
  const Case cases[] = {
      {"one segment, one deletion a commit", 1, 4, 1},
      {"three segments, more deletions a commit than a segment applies in place", 3, 100, 3 * 30},
  };
  const std::vector<std::string> deletions = {".del"};
  constexpr int kVisibleCommits = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestIndex t = make_index(Backend::Disk);
    SyncedPaths synced;
    IndexWriter writer = open_writer(t.index);
    const auto id_of = [](int segment, int i) {
      return "s" + std::to_string(segment) + "-" + std::to_string(1000 + i);
    };
    std::vector<std::string> all;
    for (int segment = 0; segment < c.segments; ++segment) {
      for (int i = 0; i < c.docs_per_segment; ++i) {
        all.push_back(id_of(segment, i));
        ASSERT_TRUE(writer.add_document(doc_of(all.back())).has_value());
      }
      ASSERT_TRUE(writer.commit().has_value());
    }
    std::sort(all.begin(), all.end());
    // Each commit deletes ids from every segment alike.
    for (int commit = 0; commit < kVisibleCommits; ++commit) {
      for (int d = 0; d < c.deleted_per_commit; ++d) {
        (void)writer.delete_term(
            id_term(id_of(d % c.segments, commit * (c.deleted_per_commit / c.segments) + d / c.segments)));
      }
      ASSERT_TRUE(writer.commit(false).has_value());
    }
    const std::size_t deleted = static_cast<std::size_t>(kVisibleCommits * c.deleted_per_commit);
    const std::set<std::string> written = files_on_disk(t, deletions);
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kVisibleCommits * c.segments));
    EXPECT_EQ(committed_ids(t.index).size(), all.size() - deleted);
    EXPECT_EQ(synced.take_files_ending(deletions), std::set<std::string>{});
    EXPECT_EQ(committed_ids(t.reopen()), all);

    ASSERT_TRUE(writer.commit().has_value());
    EXPECT_EQ(synced.take_files_ending(deletions), written);
    auto metas = t.reopen().load_metas();
    ASSERT_TRUE(metas.has_value());
    std::set<std::string> named;
    for (const SegmentMeta& segment : metas->segments) {
      for (const std::string& file : segment.list_files()) {
        if (file.ends_with(".del")) named.insert(file);
      }
    }
    EXPECT_EQ(named.size(), static_cast<std::size_t>(c.segments));
    EXPECT_EQ(files_on_disk(t, deletions), named);
    EXPECT_EQ(committed_ids(t.reopen()).size(), all.size() - deleted);
  }
}

// What a crash leaves after visible commits that replaced a segment's
// deletions and merged segments away: the last durable commit, every file
// it names still there. The next durable commit of a new writer removes
// what only the visible commits named.
TEST(VisibleCommit, ACrashBeforeTheDurableCommitReopensTheLastDurableOneWithItsFiles) {
  for (const Backend backend : {Backend::Ram, Backend::Disk}) {
    SCOPED_TRACE(testing::backend_name(backend));
    TestIndex t = make_index(backend);
    {
      IndexWriter writer = open_writer(t.index);
      for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(writer.add_document(doc_of(id)).has_value());
      ASSERT_TRUE(writer.commit().has_value());
      ASSERT_TRUE(writer.add_document(doc_of("d")).has_value());
      (void)writer.delete_term(id_term("a"));
      ASSERT_TRUE(writer.commit().has_value());
      const Opstamp durable = saved_opstamp(t);

      // The deletion of "b" replaces the first segment's deletions file,
      // and the merge of every segment replaces both segments.
      writer.segment_updater().set_merge_policy(std::make_shared<testing::MergeAllPolicy>());
      (void)writer.delete_term(id_term("b"));
      ASSERT_TRUE(writer.add_document(doc_of("e")).has_value());
      ASSERT_TRUE(writer.commit(false).has_value());
      ASSERT_TRUE(wait_for_merges(writer));
      ASSERT_TRUE(writer.add_document(doc_of("f")).has_value());
      ASSERT_TRUE(writer.commit(false).has_value());
      ASSERT_TRUE(wait_for_merges(writer));
      EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"c", "d", "e", "f"}));
      // A merge that ended before the first visible commit may have
      // rewritten the file, under the durable commit's opstamp.
      EXPECT_EQ(saved_opstamp(t), durable);
      // The writer goes away without a durable commit, as in a crash.
    }
    const Index reopened = t.reopen();
    EXPECT_EQ(committed_ids(reopened), (std::vector<std::string>{"b", "c", "d"}));

    IndexWriter writer = open_writer(reopened);
    ASSERT_TRUE(writer.add_document(doc_of("g")).has_value());
    ASSERT_TRUE(writer.commit().has_value());
    ASSERT_TRUE(wait_for_merges(writer));
    EXPECT_EQ(committed_ids(t.reopen()), (std::vector<std::string>{"b", "c", "d", "g"}));
    if (backend == Backend::Disk) {
      auto metas = t.reopen().load_metas();
      ASSERT_TRUE(metas.has_value());
      EXPECT_EQ(files_on_disk(t, kSegmentFileSuffixes), segment_files(*metas));
    }
  }
}

// A writer that replaces one lost after visible commits (the store starts
// one when an I/O error killed the old) starts over the held commit, and
// still keeps the file's commit and its files until it commits durably.
TEST(VisibleCommit, AWriterStartedOverAHeldCommitKeepsTheDurableOneUntilItCommitsDurably) {
  TestIndex t = make_index(Backend::Disk);
  {
    IndexWriter writer = open_writer(t.index);
    for (const char* id : {"a", "b"}) ASSERT_TRUE(writer.add_document(doc_of(id)).has_value());
    ASSERT_TRUE(writer.commit().has_value());
    (void)writer.delete_term(id_term("a"));
    ASSERT_TRUE(writer.commit().has_value());
    (void)writer.delete_term(id_term("b"));
    ASSERT_TRUE(writer.add_document(doc_of("c")).has_value());
    ASSERT_TRUE(writer.commit(false).has_value());
  }
  const Opstamp durable = saved_opstamp(t);
  IndexWriter writer = open_writer(t.index);
  EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(writer.add_document(doc_of("d")).has_value());
  ASSERT_TRUE(writer.commit(false).has_value());
  EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(saved_opstamp(t), durable);
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<std::string>{"c", "d"}));
}

}  // namespace
}  // namespace tessary::indexer
