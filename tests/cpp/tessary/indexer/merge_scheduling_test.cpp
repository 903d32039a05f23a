// Merge scheduling in the segment updater: what the merge search offers the
// policy, merges of uncommitted and committed segments with the deletions
// that arrive meanwhile, and failed merges that change nothing.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/scheduling_fixture.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::numbered_docs;
using scheduling_testing::Gate;
using scheduling_testing::MergeAllPolicy;
using scheduling_testing::RecordingPolicy;
using scheduling_testing::Writer;
using scheduling_testing::count_threads_named;
using scheduling_testing::ids_of;
using scheduling_testing::stored_ids;

// The policy is called even when a segment is withheld, so a segment that is not offered shows up
// as an empty list and not as a missing call.
TEST(MergeSearch, OffersThePolicyEverySegmentButALoneOneWithoutDeletes) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> deleted;  // one uncommitted segment of 3 documents each
    bool offered;
  };
  const std::vector<Case> cases = {
      {"lone segment without deletes", {0}, false},
      {"lone segment with one delete", {1}, true},
      {"two segments without deletes", {0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<RecordingPolicy>();
    Writer w(Backend::Ram, policy);
    std::vector<SegmentId> ids;
    for (std::size_t i = 0; i < c.deleted.size(); ++i) {
      std::string prefix = "s";
      prefix.append(std::to_string(i)).append("-");
      Segment s = w.write(numbered_docs(3, prefix));
      if (c.deleted[i] > 0) s = s.with_delete_meta(c.deleted[i], 1);
      ids.push_back(s.id());
      w.add(s);
    }
    // The stamps are consecutive: if this one is 7, the search takes 8 and the next call below
    // returns 9, hence before + 2. A search that took none, or two, would shift it.
    const Opstamp before = w.stamper.stamp();
    w.consider_merges();
    // One stamp per search, even when nothing is merged.
    EXPECT_EQ(w.stamper.stamp(), before + 2);
    const auto offered = policy->offered();
    // Adding segments may have set off searches of its own, so the number of lists is only bounded
    // from below and the last two are read from the end.
    ASSERT_GE(offered.size(), 2u);
    // The last search offered the uncommitted list, then the (empty) committed one.
    std::vector<SegmentId> last_uncommitted = offered[offered.size() - 2];
    // Both sides are sorted because the ids are random and the order of the offered list is not
    // what is tested.
    std::sort(last_uncommitted.begin(), last_uncommitted.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(last_uncommitted, c.offered ? ids : std::vector<SegmentId>{});
    EXPECT_TRUE(offered.back().empty());
  }
}

TEST(MergeSearch, SegmentsInALiveOperationAreNotMergeable) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  const Segment a = w.write(numbered_docs(2, "a"));
  const Segment b = w.write(numbered_docs(2, "b"));
  w.add(a);
  w.add(b);
  {
    // The operation marks `a` as being merged for as long as the object lives. The block ends that
    // life, after which both segments are mergeable again. Both were added without a commit, so
    // they are in the second, uncommitted, list.
    MergeOperation op(w.updater->merge_operations(), 0, {a.id()});
    EXPECT_EQ(ids_of(w.updater->get_mergeable_segments().second), std::vector<SegmentId>{b.id()});
  }
  EXPECT_EQ(w.updater->get_mergeable_segments().second.size(), 2u);
}

TEST(MergeScheduling, UncommittedSegmentsMergeIntoOneThatACommitPublishes) {
  for (const Backend backend : {Backend::Ram, Backend::Disk}) {
    SCOPED_TRACE(testing::backend_name(backend));
    Writer w(backend, std::make_shared<MergeAllPolicy>());
    std::vector<std::string> expected;
    std::vector<Segment> inputs;
    // The segments hold 3, 4 and 5 documents, which gives the 12 expected of the merged one.
    for (std::size_t i = 0; i < 3; ++i) {
      std::string prefix = "s";
      prefix.append(std::to_string(i)).append("-");
      inputs.push_back(w.write(numbered_docs(3 + i, prefix)));
      for (std::size_t d = 0; d < 3 + i; ++d) expected.push_back(prefix + std::to_string(d));
      w.add(inputs.back());
    }
    std::sort(expected.begin(), expected.end());
    // No search is asked for here: adding segments sets the merges off. Two inputs may merge first
    // and their result with the third later, so the test waits until nothing is left to merge
    // before it counts.
    ASSERT_TRUE(w.quiesce());
    const std::vector<SegmentMeta> merged = w.uncommitted();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].num_docs(), 12u);
    EXPECT_EQ(stored_ids(w.t.index, merged[0]), expected);

    // Held segments keep their files; the inputs are let go.
    const auto input_files = inputs[0].meta().list_files();
    inputs.clear();
    ASSERT_TRUE(w.commit().has_value());
    auto metas = w.t.reopen().load_metas();
    ASSERT_TRUE(metas.has_value());
    EXPECT_EQ(ids_of(metas->segments), std::vector<SegmentId>{merged[0].id()});
    // The inputs' files were collected by the commit.
    for (const std::string& path : input_files) {
      // A failed existence check counts as "still there", so an error cannot pass for a collected
      // file.
      EXPECT_FALSE(w.t.index.directory().exists(path).value_or(true)) << path;
    }
  }
}

TEST(MergeScheduling, InputsWithoutLiveDocumentsLeaveTheRegisterAndNothingIsWritten) {
  Writer w(Backend::Ram, std::make_shared<MergeAllPolicy>());
  // Both segments are registered with as many deletes as documents, so the merge can tell from the
  // metas alone that there is nothing to write.
  const Segment a = w.write(numbered_docs(2, "a")).with_delete_meta(2, 1);
  const Segment b = w.write(numbered_docs(3, "b")).with_delete_meta(3, 1);
  // Drops the calls recorded while the two inputs were written; the loop at the end must see only
  // those made from here on.
  w.t.faults->take_calls();
  w.add(a);
  w.add(b);
  ASSERT_TRUE(w.quiesce());
  EXPECT_TRUE(w.uncommitted().empty());
  for (const std::string& call : w.t.faults->take_calls()) EXPECT_FALSE(call.starts_with("open_write")) << call;
}

TEST(MergeScheduling, CommittedInputsTakeTheDeletesCommittedDuringTheMergeAndMetaJsonIsRewritten) {
  Writer w(Backend::Disk, std::make_shared<RecordingPolicy>());
  const Segment a = w.write(numbered_docs(3, "a"));  // texts w0 w1 w2
  const Segment b = w.write(numbered_docs(2, "b"));  // texts w0 w1
  w.add(a);
  w.add(b);
  ASSERT_TRUE(w.commit().has_value());

  Gate gate;
  // The pause is after the merge has applied the deletes it knew of, so the deletion of "w2" below
  // comes too late for that step and has to be caught up at the end.
  w.updater->set_merge_hooks(MergeHooks{[&] { gate.arrive_and_wait(); }, nullptr, nullptr});
  w.updater->set_merge_policy(std::make_shared<MergeAllPolicy>());
  w.consider_merges();
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  // Committed while the merge runs: applied in the end-merge task.
  w.delete_word("w2");
  auto committed = w.commit();
  ASSERT_TRUE(committed.has_value());
  // Not committed: the merged segment stays untouched by it.
  w.delete_word("w0");
  gate.open();
  ASSERT_TRUE(w.quiesce());

  auto metas = w.t.reopen().load_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->segments.size(), 1u);
  const SegmentMeta& merged = metas->segments[0];
  EXPECT_NE(merged.id(), a.id());
  EXPECT_NE(merged.id(), b.id());
  // All 3 + 2 documents were written, since no deletion existed when the merge applied its
  // deletes. Only "w2" is then marked, and it occurs in `a` alone, so one is deleted. Applying
  // "w0" too would have marked a0 and b0 and given three.
  EXPECT_EQ(merged.max_doc(), 5u);
  EXPECT_EQ(merged.num_deleted_docs(), 1u);
  // Rewriting meta.json for the merge keeps the opstamp of the last commit; a newer one would
  // claim that the deletion of "w0" was committed.
  EXPECT_EQ(metas->opstamp, *committed);
  EXPECT_EQ(stored_ids(w.t.reopen(), merged), (std::vector<std::string>{"a0", "a1", "b0", "b1"}));
}

TEST(MergeScheduling, UncommittedInputsCommittedDuringTheMergeAreReplacedInMetaJson) {
  Writer w(Backend::Disk, std::make_shared<MergeAllPolicy>());
  Gate gate;
  // Set before the segments are added, because the merging policy is already in place and adding
  // the second segment starts the merge.
  w.updater->set_merge_hooks(MergeHooks{nullptr, [&] { gate.arrive_and_wait(); }, nullptr});
  const Segment a = w.write(numbered_docs(3, "a"));
  const Segment b = w.write(numbered_docs(2, "b"));
  w.add(a);
  w.add(b);
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  // The inputs move to the committed register while their merge is paused after its write, so the
  // merged segment has to replace them where they are at the end, not where they were at the
  // start.
  auto committed = w.commit();
  ASSERT_TRUE(committed.has_value());
  gate.open();
  ASSERT_TRUE(w.quiesce());
  EXPECT_TRUE(w.uncommitted().empty());
  auto metas = w.t.reopen().load_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->segments.size(), 1u);
  EXPECT_EQ(metas->segments[0].num_docs(), 5u);
  EXPECT_NE(metas->segments[0].id(), a.id());
  EXPECT_EQ(metas->opstamp, *committed);
}

TEST(MergeScheduling, InputsEmptiedByTheDeletesAtTheStartGiveARegisteredEmptySegment) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  w.add(w.write(numbered_docs(2, "a")));
  w.add(w.write(numbered_docs(3, "b")));
  // The word is in all five documents. Unlike deletes already counted in the metas, this one is
  // still pending when the merge is chosen, so the inputs look alive, the merge runs, and its
  // result is a segment with max_doc 0.
  w.delete_word("common");
  w.updater->set_merge_policy(std::make_shared<MergeAllPolicy>());
  w.consider_merges();
  ASSERT_TRUE(w.quiesce());
  const std::vector<SegmentMeta> merged = w.uncommitted();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].max_doc(), 0u);
  // The next commit drops it: it holds no document.
  ASSERT_TRUE(w.commit().has_value());
  EXPECT_TRUE(w.t.reopen().load_metas()->segments.empty());
}

TEST(MergeScheduling, SegmentsNotAllInOneRegisterAreRefused) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  const Segment committed = w.write(numbered_docs(2, "c"));
  w.add(committed);
  ASSERT_TRUE(w.commit().has_value());
  const Segment fresh = w.write(numbered_docs(2, "f"));
  w.add(fresh);
  const Segment unknown = w.write(numbered_docs(2, "u"));
  // Two ways to miss a common register: one committed and one uncommitted segment together, and a
  // segment that was written but never added.
  for (const auto& ids : {std::vector<SegmentId>{committed.id(), fresh.id()}, std::vector<SegmentId>{unknown.id()}}) {
    auto result = std::move(w.start(ids)).wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              TessaryError::invalid_argument(MERGE_SEGMENTS_NOT_IN_ONE_REGISTER).to_string());
  }
  // A refused start must leave no operation behind, since a segment listed in one is not
  // mergeable.
  EXPECT_TRUE(w.updater->merge_operations().list().empty());
}

TEST(MergeScheduling, AFailedMergeChangesNothingAndItsSegmentsStayMergeable) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> arrange;
    std::string error;
  };
  // The first two throw from a hook on the merge thread, at different stages. A std::runtime_error
  // carries a text to report; an int has none, so the message falls back to UNKNOWN. The third
  // makes reads of the ".term" files fail.
  const std::vector<Case> cases = {
      {"abort with a message",
       [](Writer& w) { w.updater->set_merge_hooks(MergeHooks{[] { throw std::runtime_error("boom"); }, nullptr, nullptr}); },
       TessaryError::system_error("Merge thread panicked: boom").to_string()},
      {"abort without a message",
       [](Writer& w) { w.updater->set_merge_hooks(MergeHooks{nullptr, [] { throw 7; }, nullptr}); },
       TessaryError::system_error("Merge thread panicked: UNKNOWN").to_string()},
      {"unreadable input", [](Writer& w) { w.t.faults->fail_read_suffix = ".term"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
    const Segment a = w.write(numbered_docs(2, "a"));
    const Segment b = w.write(numbered_docs(2, "b"));
    w.add(a);
    w.add(b);
    // Arranged only after both inputs are written and added, so the failure hits the merge and not
    // the setup.
    c.arrange(w);
    auto result = std::move(w.start({a.id(), b.id()})).wait();
    ASSERT_FALSE(result.has_value());
    // The exact text is compared where a case gives one; otherwise it is enough that the merge
    // failed.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    ASSERT_TRUE(w.quiesce());
    EXPECT_EQ(w.uncommitted().size(), 2u);
    // Both inputs can be offered again, which shows that the failed merge also gave up its
    // operation and did not just leave the register as it was.
    EXPECT_EQ(w.updater->get_mergeable_segments().second.size(), 2u);
    // An exception that escaped a merge would cost its thread; the full count shows that the pool
    // outlives the failure.
    EXPECT_EQ(count_threads_named("merge_thread_"), NUM_MERGE_THREADS);
  }
}

}  // namespace
}  // namespace tessary::indexer
