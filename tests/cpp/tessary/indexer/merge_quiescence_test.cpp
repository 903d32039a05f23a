// Merges under a real writer: one worker indexing with commits and deletes
// in rounds, the merges that follow, and what the folder holds once they
// are done; a writer dropped while a merge runs leaves no thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tests/cpp/tessary/indexer/merge_all_policy.h"
#include "tests/cpp/tessary/indexer/writer_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::committed_ids;
using testing::count_threads_named;
using testing::doc_of;
using testing::id_term;
using testing::make_index;
using testing::TestIndex;
using testing::wait_for_merges;

constexpr std::size_t kBudget = 15'000'000;
// Instrumented builds index several times slower: fewer documents there
// keep the test within seconds; the rounds and merges stay the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDocs = 40'000;
#else
constexpr int kDocs = 200'000;
#endif
constexpr int kRounds = 10;

std::string id_of(int n) { return fmt::format("d{}", n); }

std::set<std::string> folder_files(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Documents in rounds, each followed by deletions of every seventh id of
// the round and a commit; the ids alive are returned.
std::vector<std::string> index_in_rounds(IndexWriter& writer, int first, int docs) {
  std::vector<std::string> alive;
  const int per_round = docs / kRounds;
  for (int round = 0; round < kRounds; ++round) {
    const int begin = first + round * per_round;
    for (int n = begin; n < begin + per_round; ++n) {
      EXPECT_TRUE(writer.add_document(doc_of(id_of(n), fmt::format("w{} w{} common", n % 97, n % 13))).has_value());
    }
    for (int n = begin; n < begin + per_round; ++n) {
      if (n % 7 == 0) {
        (void)writer.delete_term(id_term(id_of(n)));
      } else {
        alive.push_back(id_of(n));
      }
    }
    auto committed = writer.commit();
    EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
  }
  return alive;
}

TEST(MergeQuiescence, OneWorkerWithCommitsAndDeletesLeavesOnlyTheLivingFiles) {
  TestIndex t = make_index(Backend::Disk);
  std::vector<std::string> alive;
  {
    auto opened = t.index.writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    IndexWriter writer = std::move(*opened);
    alive = index_in_rounds(writer, 0, kDocs);
    ASSERT_TRUE(wait_for_merges(writer));
    // Collects what the last merges left behind.
    ASSERT_TRUE(writer.commit().has_value());
    ASSERT_TRUE(wait_for_merges(writer));

    const Index reopened = t.reopen();
    auto metas = reopened.load_metas();
    ASSERT_TRUE(metas.has_value());
    // The rounds' segments were merged.
    EXPECT_LT(metas->segments.size(), static_cast<std::size_t>(kRounds));
    const std::string meta_lock(META_LOCK.filepath);
    std::set<std::string> expected = {"meta.json", ".managed.json", std::string(INDEX_WRITER_LOCK.filepath), meta_lock};
    for (const SegmentMeta& meta : metas->segments) {
      for (const std::string& path : meta.list_files()) {
        if (std::filesystem::exists(t.folder->path() / path)) expected.insert(path);
      }
    }
    std::set<std::string> found = folder_files(t.folder->path());
    // The meta lock file exists only once some reader or collection took it.
    if (!found.contains(meta_lock)) expected.erase(meta_lock);
    EXPECT_EQ(found, expected);
  }
  std::sort(alive.begin(), alive.end());
  EXPECT_EQ(committed_ids(t.reopen()), alive);
}

using testing::MergeAllPolicy;

TEST(MergeQuiescence, AWriterDroppedWhileAMergeRunsLeavesNoMergeOrCompressorThread) {
  TestIndex t = make_index(Backend::Disk);
  std::vector<std::string> alive;
  {
    auto opened = t.index.writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    IndexWriter writer = std::move(*opened);
    alive = index_in_rounds(writer, 0, kDocs / 2);
    ASSERT_TRUE(wait_for_merges(writer));
    // The next commit starts one merge of every segment, which is writing
    // (its store compressor running) when the writer goes.
    std::atomic<bool> started{false};
    writer.segment_updater().set_merge_hooks(MergeHooks{[&started] { started = true; }, nullptr, nullptr});
    writer.segment_updater().set_merge_policy(std::make_shared<MergeAllPolicy>());
    ASSERT_TRUE(writer.add_document(doc_of("last")).has_value());
    alive.push_back("last");
    ASSERT_TRUE(writer.commit().has_value());
    for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("merge_thread_"), 0u);
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("docstore-compr"), 0u);
  // The stopped merge registered nothing: the last commit is what the
  // folder holds.
  std::sort(alive.begin(), alive.end());
  EXPECT_EQ(committed_ids(t.reopen()), alive);
}

}  // namespace
}  // namespace tessary::indexer
