// Merges that never outlive a killed updater, and scripted races of a paused
// merge against commits, deletions and destruction; kept apart from the
// other merge scheduling tests so that the ThreadSanitizer build compiles
// only these.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/indexer/segment_updater.h"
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
using scheduling_testing::stored_ids;

// One merge more than there are merge threads is started, so while every thread is held in the
// hook one merge is still waiting for a thread, and the kill meets both kinds at once.
TEST(MergeSchedulingConcurrency, AKilledUpdaterStopsRunningAndQueuedMergesAndRegistersNothing) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  std::vector<std::vector<SegmentId>> groups;
  for (std::size_t g = 0; g < NUM_MERGE_THREADS + 1; ++g) {
    const std::string number = std::to_string(g);
    // The group number and the dash keep ids apart between groups: without the dash, document 12
    // of group 1 and document 2 of group 11 would both be "a112".
    std::string a_prefix = "a";
    std::string b_prefix = "b";
    const Segment a = w.write(numbered_docs(20, a_prefix.append(number).append("-")));
    const Segment b = w.write(numbered_docs(20, b_prefix.append(number).append("-")));
    w.add(a);
    w.add(b);
    groups.push_back({a.id(), b.id()});
  }
  Gate gate;
  w.updater->set_merge_hooks(MergeHooks{[&] { gate.arrive_and_wait(); }, nullptr, nullptr});
  std::vector<FutureResult<std::optional<SegmentMeta>>> results;
  for (const auto& ids : groups) results.push_back(w.start(ids));
  // Waiting for one arrival more would never succeed here: the last merge gets no thread until the
  // gate lets another one go.
  ASSERT_TRUE(gate.wait_for_arrivals(NUM_MERGE_THREADS));
  // The kill has to come before the gate opens; the other way round a released merge could finish
  // and register its segment, and its result would hold a value.
  w.updater->kill();
  gate.open();
  for (auto& result : results) {
    auto outcome = std::move(result).wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), TessaryError::system_error(SEGMENT_UPDATER_KILLED).to_string());
  }
  w.updater->shutdown();
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("merge_thread_"), 0u);
  // Each group still counts its two inputs. A registered merge would have put one segment in the
  // place of two and lowered the sum.
  EXPECT_EQ(w.uncommitted().size(), 2 * groups.size());
}

TEST(MergeSchedulingConcurrency, AMergeWaitingForItsEndTaskNeverBlocksShutdownAndIsNotRegistered) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  const Segment a = w.write(numbered_docs(5, "a"));
  const Segment b = w.write(numbered_docs(5, "b"));
  w.add(a);
  w.add(b);
  // The updater thread is busy until the gate opens.
  Gate busy;
  FutureResult<void> blocker = w.updater->schedule_task<void>([&]() -> TessaryResult<void> {
    busy.arrive_and_wait();
    return {};
  });
  // The blocker must be executing, not just queued, before the merge starts; otherwise the kill
  // could reach it first and its own result, checked below, would not be a success.
  ASSERT_TRUE(busy.wait_for_arrivals(1));
  std::atomic<bool> proceed{false};
  // This hook only raises a flag and returns, unlike a gate, so the merge goes on to hand over its
  // end task while the updater thread is still held by the blocker.
  w.updater->set_merge_hooks(MergeHooks{nullptr, nullptr, [&] {
                                          proceed.store(true);
                                        }});
  auto result = w.start({a.id(), b.id()});
  while (!proceed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag is set just before the end task is handed over, so it does not yet show that the
  // merge is waiting; the short sleep gives it time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Killed while the end task cannot run yet. If the blocker were released first, that task could
  // run and register the merged segment.
  w.updater->kill();
  busy.open();
  ASSERT_TRUE(std::move(blocker).wait().has_value());
  auto outcome = std::move(result).wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), TessaryError::system_error(SEGMENT_UPDATER_KILLED).to_string());
  w.updater->shutdown();
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("merge_thread_"), 0u);
  EXPECT_EQ(w.uncommitted().size(), 2u);
}

// Where a scripted race pauses the merge.
enum class Pause { AfterAdvanceDeletes, AfterWrite, BeforeEndMerge };
// What lands while it is paused.
enum class Event { Commit, Deletes, Destruction };

// The three hook slots are positional: after advance_deletes, after the write, before the
// end-merge task. One slot gets the wait and the others stay null. The lambda holds the gate by
// reference, so the gate must live until no merge can call the hook.
MergeHooks pause_at(Pause pause, Gate& gate) {
  auto wait = [&gate] { gate.arrive_and_wait(); };
  switch (pause) {
    case Pause::AfterAdvanceDeletes:
      return MergeHooks{wait, nullptr, nullptr};
    case Pause::AfterWrite:
      return MergeHooks{nullptr, wait, nullptr};
    case Pause::BeforeEndMerge:
      return MergeHooks{nullptr, nullptr, wait};
  }
  // Each enumerator returns inside the switch; this line only gives the function a result for a
  // value outside the enum.
  return {};
}

// The documents of the race fixture: "a<i>" and "b<i>" hold the word "w<i>".
// Deleting "w<i>" kills both; the model is the set of deleted words.
std::vector<std::string> alive_ids(const std::set<std::string>& deleted_words) {
  std::vector<std::string> out;
  // The counts must match the numbered_docs calls of the race test, 4 for "a" and 3 for "b". With
  // {w0, w1} deleted, a2, a3 and b2 remain.
  for (const auto& [prefix, count] : {std::pair{"a", 4}, std::pair{"b", 3}}) {
    for (int i = 0; i < count; ++i) {
      if (deleted_words.contains("w" + std::to_string(i))) continue;
      out.push_back(prefix + std::to_string(i));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ids alive in meta.json's segments (repeated ids kept), and whether a
// segment is listed twice.
std::pair<std::vector<std::string>, bool> committed_alive_ids(const Index& index) {
  auto metas = index.load_metas();
  EXPECT_TRUE(metas.has_value());
  std::vector<std::string> ids;
  std::set<SegmentId> seen;
  bool listed_twice = false;
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
  // above and an empty result is returned before metas is dereferenced.
  if (!metas) return {ids, listed_twice};
  for (const SegmentMeta& meta : metas->segments) {
    // insert reports false for an id already seen, and the flag stays set from then on. Ids are
    // collected even so, so a document listed through both an input and the merged segment appears
    // twice and fails the comparison with the model.
    listed_twice |= !seen.insert(meta.id()).second;
    for (std::string& id : stored_ids(index, meta)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return {ids, listed_twice};
}

// The same check on the updater's in-memory register, which can be wrong while meta.json is still
// right.
bool register_lists_a_segment_twice(const SegmentUpdater& updater) {
  std::set<SegmentId> seen;
  for (const SegmentEntry& entry : updater.segment_manager().segment_entries()) {
    if (!seen.insert(entry.meta.id()).second) return true;
  }
  return false;
}

// Runs 2 x 3 x 3 = 18 combinations, each with its own writer. "w0" is deleted before the merge and
// "w1" during the pause; `deleted` models both, while `deleted_committed` is a copy taken at the
// last commit and so models what meta.json may show.
TEST(MergeRaceConcurrency, EventsDuringAPausedMergeKeepTheAliveSetOfTheModel) {
  const std::vector<std::pair<Pause, std::string>> pauses = {{Pause::AfterAdvanceDeletes, "after advance_deletes"},
                                                             {Pause::AfterWrite, "after write"},
                                                             {Pause::BeforeEndMerge, "before the end-merge task"}};
  const std::vector<std::pair<Event, std::string>> events = {
      {Event::Commit, "a commit"}, {Event::Deletes, "uncommitted deletes"}, {Event::Destruction, "destruction"}};
  for (const bool committed_inputs : {false, true}) {
    for (const auto& [pause, pause_name] : pauses) {
      for (const auto& [event, event_name] : events) {
        SCOPED_TRACE((committed_inputs ? "committed inputs, " : "uncommitted inputs, ") + event_name + " " +
                     pause_name);
        Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
        const Segment a = w.write(numbered_docs(4, "a"));
        const Segment b = w.write(numbered_docs(3, "b"));
        w.add(a);
        w.add(b);
        std::set<std::string> deleted;
        std::set<std::string> deleted_committed;
        // Deleted before the merge starts: its own advance_deletes applies
        // it to uncommitted inputs, the commit to committed ones.
        w.delete_word("w0");
        deleted.insert("w0");
        if (committed_inputs) {
          ASSERT_TRUE(w.commit().has_value());
          deleted_committed = deleted;
        }

        Gate gate;
        w.updater->set_merge_hooks(pause_at(pause, gate));
        // The merging policy comes after the hooks, so that the merge started by consider_merges
        // cannot run past the chosen pause point.
        w.updater->set_merge_policy(std::make_shared<MergeAllPolicy>());
        w.consider_merges();
        ASSERT_TRUE(gate.wait_for_arrivals(1));

        // Deleted in all three events. Only Event::Commit commits it during the pause; for the
        // other two it must not show in meta.json yet.
        w.delete_word("w1");
        deleted.insert("w1");
        if (event == Event::Commit) {
          ASSERT_TRUE(w.commit().has_value());
          deleted_committed = deleted;
        }
        if (event == Event::Destruction) {
          // The order matters: killed first, the released merge can no longer register its result;
          // and the gate opens before shutdown because a thread held in the hook cannot end.
          w.updater->kill();
          gate.open();
          w.updater->shutdown();
          EXPECT_EQ(quorvex::test_support::settled_count_threads_named("merge_thread_"), 0u);
          // Nothing of the merge is registered: the inputs stay.
          EXPECT_FALSE(register_lists_a_segment_twice(*w.updater));
          EXPECT_EQ(w.updater->segment_manager().segment_entries().size(), 2u);
          auto [ids, listed_twice] = committed_alive_ids(w.t.reopen());
          EXPECT_FALSE(listed_twice);
          // Committed inputs show the state without "w0" only: a1, a2, a3, b1, b2. Uncommitted
          // inputs were never published, so no id is found.
          EXPECT_EQ(ids, committed_inputs ? alive_ids(deleted_committed) : std::vector<std::string>{});
          continue;
        }
        gate.open();
        ASSERT_TRUE(w.quiesce());
        EXPECT_FALSE(register_lists_a_segment_twice(*w.updater));
        {
          // meta.json, rewritten by the merge when its inputs were committed
          // by then, still holds exactly the last commit.
          const bool any_commit = committed_inputs || event == Event::Commit;
          auto [ids, listed_twice] = committed_alive_ids(w.t.reopen());
          EXPECT_FALSE(listed_twice);
          EXPECT_EQ(ids, any_commit ? alive_ids(deleted_committed) : std::vector<std::string>{});
        }
        // This commit publishes the deletions still pending, so whatever the event and the pause,
        // the ids must now be a2, a3 and b2.
        ASSERT_TRUE(w.commit().has_value());
        auto [ids, listed_twice] = committed_alive_ids(w.t.reopen());
        EXPECT_FALSE(listed_twice);
        EXPECT_EQ(ids, alive_ids(deleted));
        // The two inputs became one merged segment.
        auto metas = w.t.reopen().load_metas();
        ASSERT_TRUE(metas.has_value());
        ASSERT_EQ(metas->segments.size(), 1u);
        EXPECT_NE(metas->segments[0].id(), a.id());
        EXPECT_NE(metas->segments[0].id(), b.id());
        // Compares the live count, 3, and not max_doc, so it holds whether a deleted document was
        // left out of the merged segment or is only marked as deleted in it.
        EXPECT_EQ(metas->segments[0].max_doc() - metas->segments[0].num_deleted_docs(), alive_ids(deleted).size());
      }
    }
  }
}

}  // namespace
}  // namespace tessary::indexer
