// The segment updater: creation and its pools, and commits: the meta.json
// text, the order of segments, removal of segments without documents, and
// the failures of the metas save.
#include "tessary/src/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "tests/cpp/tessary/indexer/segment_updater_fixture.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::backend_name;
using testing::make_index;
using testing::numbered_docs;
using testing::TestIndex;
using testing::write_segment;
using updater_testing::make_updater;
using updater_testing::settled_count_threads_named;
using updater_testing::threads_named;

// Checks the updater from its creation through its commits, the latter on both a RAM and a disk
// directory. A test writes segments directly, registers them with schedule_add_segment and
// publishes them with schedule_commit, waiting for each future before the next step. It then
// compares up to three views: the raw meta.json, the metas loaded by a reopened index, and the
// register the updater keeps in memory. The index's faults object records directory calls and can
// make a sync or a write fail.
SegmentEntry entry_of(const Segment& segment) {
  DeleteQueue queue;
  return SegmentEntry(segment.meta(), queue.cursor(), std::nullopt);
}

// Returns the file as saved, unparsed, so that tests can compare the exact text, layout included.
std::string meta_json(const TestIndex& t) {
  auto bytes = t.index.directory().atomic_read("meta.json");
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

// Keeps the order of the metas, so comparing two results checks the order of segments as well as
// their identity.
std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentId> ids;
  for (const SegmentMeta& meta : metas) ids.push_back(meta.id());
  return ids;
}

// Loads the metas through the index and not through the updater, so it shows what was saved even
// where the updater's memory has moved ahead.
std::vector<SegmentId> committed_ids(const Index& index) {
  auto metas = index.load_metas();
  EXPECT_TRUE(metas.has_value());
  return ids_of(metas->segments);
}

TEST(SegmentUpdaterCreate, LoadsTheCommittedSegmentsAndStartsNamedPools) {
  TestIndex t = make_index(Backend::Ram);
  const Segment a = write_segment(t.index, numbered_docs(3));
  const Segment b = write_segment(t.index, numbered_docs(1));
  IndexMeta meta = IndexMeta::with_schema(t.index.schema());
  meta.segments = {a.meta(), b.meta()};
  meta.opstamp = 12;
  // The metas are saved without an updater, before one exists, so the segments and opstamp 12 seen
  // below can only have been loaded by create.
  ASSERT_TRUE(save_metas(meta, t.index.directory()).has_value());

  {
    SegmentUpdater updater = make_updater(t.index);
    std::vector<SegmentMeta> registered;
    for (const SegmentEntry& entry : updater.segment_manager().segment_entries()) {
      registered.push_back(entry.meta);
      // Neither segment has deletes, so its entry carries no bitset.
      EXPECT_FALSE(entry.alive_bitset.has_value());
    }
    EXPECT_EQ(ids_of(registered), (std::vector<SegmentId>{a.id(), b.id()}));
    EXPECT_TRUE(updater.segment_manager().uncommitted_segment_metas().empty());
    EXPECT_EQ(updater.load_meta()->opstamp, 12u);
    EXPECT_EQ(threads_named("segment_updater"), std::vector<std::string>{"segment_updater"});
    EXPECT_EQ(threads_named("merge_thread_"),
              (std::vector<std::string>{"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"}));
    updater.kill();
    updater.shutdown();
    // A joined thread stays listed for a moment after the join returns.
    EXPECT_EQ(settled_count_threads_named("segment_updater"), 0u);
    EXPECT_EQ(settled_count_threads_named("merge_thread_"), 0u);
  }
}

TEST(SegmentUpdaterCreate, ASpawnFailureIsASystemErrorAndLeavesNoThread) {
  TestIndex t = make_index(Backend::Ram);
  struct Case {
    int fail_at;  // threads started before the failure
    const char* text;
  };
  // The updater's own thread is spawned first, then the four merge threads. Failing at 0 hits the
  // former and at 1 the first merge thread; failing at 4 hits the last merge thread, when four
  // threads are already running and have to be ended.
  const std::vector<Case> cases = {
      {0, "Failed to spawn segment updater thread"},
      {1, "Failed to spawn segment merging thread"},
      {4, "Failed to spawn segment merging thread"},
  };
  for (const Case& c : cases) {
    int spawned = 0;
    ThreadPool::ThreadSpawner spawner = [&](std::function<void()> body) {
      // This is the exception type std::thread itself throws when the system cannot start a
      // thread. It is thrown before the count goes up, so exactly fail_at threads have been
      // started.
      if (spawned == c.fail_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++spawned;
      return std::thread(std::move(body));
    };
    DeleteQueue queue;
    auto updater = SegmentUpdater::create(t.index, Stamper(0), queue.cursor(), spawner);
    ASSERT_FALSE(updater.has_value()) << c.fail_at;
    EXPECT_EQ(updater.error().kind(), TessaryError::Kind::SystemError);
    EXPECT_EQ(*updater.error().text(), c.text);
    // A joined thread stays listed for a moment after the join returns.
    EXPECT_EQ(settled_count_threads_named("segment_updater"), 0u);
    EXPECT_EQ(settled_count_threads_named("merge_thread_"), 0u);
  }
}

TEST(SegmentUpdaterCreate, AnUnreadableMetaJsonIsReturned) {
  TestIndex t = make_index(Backend::Ram);
  // Creation has to load the committed metas; with the file gone, the read error must come back
  // with its own kind and not as the SystemError used for spawn failures.
  ASSERT_TRUE(t.index.directory().delete_file("meta.json").has_value());
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(t.index, Stamper(0), queue.cursor());
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().kind(), TessaryError::Kind::OpenReadError);
}

// The parameter selects the directory behind the index; the suite is instantiated for both
// backends at the end.
class Commit : public ::testing::TestWithParam<Backend> {};

TEST_P(Commit, MetaJsonListsSegmentsLargestFirstInRegistrationOrder) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index, Stamper(3));
  // Two pairs of equal size, registered out of id order.
  const Segment a = write_segment(t.index, numbered_docs(2, "a"));
  const Segment b = write_segment(t.index, numbered_docs(5, "b"));
  const Segment c = write_segment(t.index, numbered_docs(2, "c"));
  const Segment d = write_segment(t.index, numbered_docs(5, "d"));
  const Segment e = write_segment(t.index, numbered_docs(1, "e"));
  // Waiting for each registration before the next fixes the order as a, b, c, d, e, on which the
  // order of equal sizes below depends.
  for (const Segment* s : {&a, &b, &c, &d, &e}) {
    ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(*s))).wait().has_value());
  }
  // The key max_doc occurs only in segment entries, so its absence shows that registering alone
  // does not publish a segment.
  EXPECT_EQ(meta_json(t).find("\"max_doc\""), std::string::npos) << "nothing committed yet";
  auto committed = std::move(updater.schedule_commit(9, std::string("first"))).wait();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(*committed, 9u);

  std::string segments;
  // Sizes in registration order are a 2, b 5, c 2, d 5, e 1. Largest first, with ties left in
  // registration order, gives b, d, a, c, e.
  for (const Segment* s : {&b, &d, &a, &c, &e}) {
    if (!segments.empty()) segments += ",\n";
    segments += "    {\n      \"segment_id\": \"" + s->id().hyphenated() + "\",\n      \"max_doc\": " +
                std::to_string(s->meta().max_doc()) + ",\n      \"deletes\": null\n    }";
  }
  // The expected text stops after the crc key. The checksum's value is not pinned; only the text
  // before it and the closing lines are checked.
  const std::string expected = std::string(R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [
)") + segments + R"(
  ],
  "schema": [
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 9,
  "payload": "first",
  "crc": )";
  const std::string written = meta_json(t);
  EXPECT_EQ(written.substr(0, std::min(written.size(), expected.size())), expected) << backend_name(GetParam());
  EXPECT_TRUE(written.ends_with("\n}\n")) << written;
  // The third group must start with 4, the version digit of a random UUID.
  EXPECT_TRUE(std::regex_match(a.id().hyphenated(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(updater.load_meta()->opstamp, 9u);
  EXPECT_EQ(updater.load_meta()->payload, std::optional<std::string>("first"));
  // The order has to survive a load as well, not just appear in the text.
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<SegmentId>{b.id(), d.id(), a.id(), c.id(), e.id()}));
  EXPECT_TRUE(updater.segment_manager().uncommitted_segment_metas().empty());
  updater.kill();
  updater.shutdown();
}

TEST_P(Commit, AnEmptyCommitRewritesTheSameSegmentsUnderTheNewOpstamp) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  const Segment a = write_segment(t.index, numbered_docs(2));
  ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(a))).wait().has_value());
  ASSERT_TRUE(std::move(updater.schedule_commit(4, std::nullopt)).wait().has_value());
  const std::string first = meta_json(t);
  // Empties the record of calls, so that the comparison below sees those of the second commit
  // alone.
  t.faults->take_calls();
  ASSERT_TRUE(std::move(updater.schedule_commit(6, std::nullopt)).wait().has_value());
  const std::string second = meta_json(t);
  // With no payload the crc key follows the opstamp directly; the key is left out and not written
  // as null.
  EXPECT_NE(first.find("\"opstamp\": 4,\n  \"crc\": "), std::string::npos);
  EXPECT_NE(second.find("\"opstamp\": 6,\n  \"crc\": "), std::string::npos);
  // Cutting both texts at the opstamp compares settings, segments and schema, and leaves out the
  // two values that follow from the new opstamp.
  EXPECT_EQ(first.substr(0, first.find("\"opstamp\": 4")), second.substr(0, second.find("\"opstamp\": 6")));
  EXPECT_EQ(second.find("payload"), std::string::npos);
  // The folder is synced before meta.json is replaced, and the commit
  // answers only after the replacement (whose own folder sync follows the
  // rename on disk) returned. Nothing else is written.
  EXPECT_EQ(t.faults->take_calls(),
            (std::vector<std::string>{"sync_directory", "atomic_write meta.json", "written meta.json"}));
  updater.kill();
  updater.shutdown();
}

TEST_P(Commit, SegmentsWithoutAliveDocumentsLeaveTheRegisterAndMetaJson) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  const Segment kept = write_segment(t.index, numbered_docs(3, "k"));
  // Two of three documents are deleted, which leaves one alive, so this segment must stay. The
  // next one loses both of its two and must go. entry_of passes no alive bitset, so the counts in
  // the meta alone decide.
  const Segment partly = write_segment(t.index, numbered_docs(3, "p")).with_delete_meta(2, 1);
  const Segment emptied = write_segment(t.index, numbered_docs(2, "e")).with_delete_meta(2, 1);
  for (const Segment* s : {&kept, &partly, &emptied}) {
    ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(*s))).wait().has_value());
  }
  ASSERT_TRUE(std::move(updater.schedule_commit(5, std::nullopt)).wait().has_value());
  EXPECT_EQ(committed_ids(t.reopen()), (std::vector<SegmentId>{kept.id(), partly.id()}));
  // The emptied segment must be gone from the updater's loaded meta and from its register too;
  // were it left in the register, a later commit could list it again.
  EXPECT_EQ(ids_of(updater.load_meta()->segments), (std::vector<SegmentId>{kept.id(), partly.id()}));
  std::vector<SegmentId> registered;
  for (const SegmentEntry& entry : updater.segment_manager().segment_entries()) registered.push_back(entry.segment_id());
  EXPECT_EQ(registered, (std::vector<SegmentId>{kept.id(), partly.id()}));
  updater.kill();
  updater.shutdown();
}

TEST_P(Commit, AFailedMetasSaveKeepsTheOldFileAndTheNextCommitWritesEverything) {
  struct Case {
    const char* name;
    bool fail_sync;
    const char* fail_atomic_write;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"directory sync", true, "", "no sync"},
      {"meta.json write", false, "meta.json", "disk full"},
  };
  // Each case gets its own index and updater, so a failure in one leaves nothing behind for the
  // next.
  for (const Case& c : cases) {
    TestIndex t = make_index(GetParam());
    SegmentUpdater updater = make_updater(t.index);
    const Segment a = write_segment(t.index, numbered_docs(2, "a"));
    ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(a))).wait().has_value());
    ASSERT_TRUE(std::move(updater.schedule_commit(2, std::nullopt)).wait().has_value());
    const std::string before = meta_json(t);

    const Segment b = write_segment(t.index, numbered_docs(4, "b"));
    ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(b))).wait().has_value());
    // The faults are set only after the first commit and both registrations, so they hit the
    // second commit alone.
    t.faults->fail_sync = c.fail_sync;
    t.faults->fail_atomic_write = c.fail_atomic_write;
    auto failed = std::move(updater.schedule_commit(5, std::nullopt)).wait();
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().kind(), TessaryError::Kind::IoError) << c.name;
    EXPECT_EQ((*failed.error().io_error())->message(), c.message) << c.name;
    EXPECT_EQ(meta_json(t), before) << c.name;
    EXPECT_EQ(committed_ids(t.reopen()), std::vector<SegmentId>{a.id()}) << c.name;
    // The updater's meta stays at the last commit that was saved, opstamp 2, in step with the
    // file.
    EXPECT_EQ(updater.load_meta()->opstamp, 2u) << c.name;
    // In memory both segments are committed now.
    EXPECT_TRUE(updater.segment_manager().uncommitted_segment_metas().empty()) << c.name;
    // The register is ahead of the file at this point: it already holds b as committed, although
    // meta.json lists only a. That is why the next commit needs no new registration to write both.
    EXPECT_EQ(updater.segment_manager().segment_entries().size(), 2u) << c.name;

    t.faults->fail_sync = false;
    t.faults->fail_atomic_write.clear();
    ASSERT_TRUE(std::move(updater.schedule_commit(7, std::nullopt)).wait().has_value()) << c.name;
    const Index reopened = t.reopen();
    // b has 4 documents and a has 2, so b comes first although it was registered later.
    EXPECT_EQ(committed_ids(reopened), (std::vector<SegmentId>{b.id(), a.id()})) << c.name;
    EXPECT_EQ(reopened.load_metas()->opstamp, 7u) << c.name;
    updater.kill();
    updater.shutdown();
  }
}

TEST_P(Commit, AKilledUpdaterSavesNothing) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  const std::string before = meta_json(t);
  updater.kill();
  // Called directly, because schedule_commit is refused after a kill and would never reach the
  // save. A killed updater answers with success and skips the work, so success here does not mean
  // that anything was written.
  EXPECT_TRUE(updater.save_metas(3, std::nullopt).has_value());
  EXPECT_EQ(meta_json(t), before);
  // Not even a directory sync may be recorded. The record is not emptied earlier in this test, so
  // making the updater must not have added to it either.
  EXPECT_TRUE(t.faults->take_calls().empty());
  updater.shutdown();
}

TEST_P(Commit, EveryCommitAndSegmentRegistrationTakesOneMergeSearchStamp) {
  TestIndex t = make_index(GetParam());
  Stamper stamper(10);
  // The updater gets a copy of the stamper, and both copies draw from one counter, so the test can
  // tell from its own next stamp how many the updater took.
  SegmentUpdater updater = make_updater(t.index, stamper);
  const Segment a = write_segment(t.index, numbered_docs(1));
  ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(a))).wait().has_value());
  // The counter starts at 10: the registration takes 10 and this call gets 11. The commit then
  // takes 12, which leaves 13 for the last check. The 12 passed to schedule_commit is chosen by
  // the caller and does not move the counter.
  EXPECT_EQ(stamper.stamp(), 11u);
  ASSERT_TRUE(std::move(updater.schedule_commit(12, std::nullopt)).wait().has_value());
  EXPECT_EQ(stamper.stamp(), 13u);
  updater.kill();
  updater.shutdown();
}

// Runs every Commit test once per backend and puts the backend's name in the test name, so a
// failure shows which directory it came from.
INSTANTIATE_TEST_SUITE_P(Backends, Commit, ::testing::Values(Backend::Ram, Backend::Disk),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace tessary::indexer
