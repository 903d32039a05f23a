// Merge scheduling in the segment updater: what the merge search offers the
// policy, merges of uncommitted and committed segments with the deletions
// that arrive meanwhile, failed merges that change nothing, and merges that
// never outlive a killed updater.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::Doc;
using testing::make_index;
using testing::numbered_docs;
using testing::TestIndex;
using testing::write_segment;

std::size_t count_threads_named(const std::string& prefix) {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentId> ids;
  for (const SegmentMeta& meta : metas) ids.push_back(meta.id());
  return ids;
}

// Records the lists it is offered and proposes nothing.
class RecordingPolicy final : public MergePolicy {
 public:
  std::string fmt() const override { return "RecordingPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override {
    std::lock_guard lock(mutex_);
    offered_.push_back(ids_of(segments));
    return {};
  }
  std::vector<std::vector<SegmentId>> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<SegmentId>> offered_;
};

// Merges everything offered once there are at least two segments.
class MergeAllPolicy final : public MergePolicy {
 public:
  std::string fmt() const override { return "MergeAllPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override {
    if (segments.size() < 2) return {};
    return {MergeCandidate{ids_of(segments)}};
  }
};

// A gate merge hooks wait at until the test opens it.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_arrivals(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

// A writer's bookkeeping without its workers: a stamper, a delete queue and
// an updater, with segments registered by hand as a worker registers them.
class Writer {
 public:
  explicit Writer(Backend backend, std::shared_ptr<MergePolicy> policy) : t(make_index(backend)), stamper(1) {
    auto created = SegmentUpdater::create(t.index, stamper, queue.cursor());
    EXPECT_TRUE(created.has_value());
    updater.emplace(std::move(*created));
    updater->set_merge_policy(std::move(policy));
  }
  ~Writer() { stop(); }

  void stop() {
    updater->kill();
    updater->shutdown();
  }

  Segment write(const std::vector<Doc>& docs) {
    const Opstamp first = stamper.stamp();
    for (std::size_t i = 1; i < docs.size(); ++i) (void)stamper.stamp();
    return write_segment(t.index, docs, first);
  }

  // Registers `segment` with a cursor at the queue's end.
  void add(const Segment& segment) {
    DeleteCursor cursor = queue.cursor();
    cursor.skip_to(stamper.stamp());
    EXPECT_TRUE(std::move(updater->schedule_add_segment(SegmentEntry(segment.meta(), cursor, std::nullopt)))
                    .wait()
                    .has_value());
  }

  Opstamp delete_word(const std::string& word) {
    const Term term = Term::from_field_text(testing::text_schema().text, word);
    auto weight = query::TermQuery(term, IndexRecordOption::Basic)
                      .weight(query::EnableScoring::disabled_from_schema(t.index.schema()));
    EXPECT_TRUE(weight.has_value());
    return queue.push_stamped(stamper, std::shared_ptr<const query::Weight>(std::move(*weight)));
  }

  TessaryResult<Opstamp> commit() { return std::move(updater->schedule_commit(stamper.stamp(), std::nullopt)).wait(); }

  void consider_merges() {
    EXPECT_TRUE(std::move(updater->schedule_task<void>([u = *updater]() -> TessaryResult<void> {
                  u.consider_merge_options();
                  return {};
                })).wait().has_value());
  }

  // Waits until no merge is running or queued and the updater is idle.
  bool quiesce() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (updater->merge_operations().list().empty()) {
        consider_nothing();
        if (updater->merge_operations().list().empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  [[nodiscard]] std::vector<SegmentMeta> uncommitted() const {
    return updater->segment_manager().uncommitted_segment_metas();
  }

  FutureResult<std::optional<SegmentMeta>> start(const std::vector<SegmentId>& ids) {
    return updater->start_merge(MergeOperation(updater->merge_operations(), stamper.stamp(), ids));
  }

  TestIndex t;
  DeleteQueue queue;
  Stamper stamper;
  std::optional<SegmentUpdater> updater;

 private:
  void consider_nothing() {
    EXPECT_TRUE(std::move(updater->schedule_task<void>([]() -> TessaryResult<void> { return {}; })).wait().has_value());
  }
};

// Alive document ids ("id" field) of a segment, read back from its files.
std::vector<std::string> stored_ids(const Index& index, const SegmentMeta& meta) {
  auto reader = SegmentReader::open(index.segment(meta));
  EXPECT_TRUE(reader.has_value());
  std::vector<std::string> out;
  if (!reader) return out;
  auto store = reader->get_store_reader(0);
  EXPECT_TRUE(store.has_value());
  for (const DocId doc : reader->doc_ids_alive()) {
    auto stored = store->get(doc);
    EXPECT_TRUE(stored.has_value());
    if (!stored) continue;
    const auto id = stored->get_first(testing::text_schema().id);
    EXPECT_TRUE(id.has_value());
    if (id) out.emplace_back(id->as_value().as_str().value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
    const Opstamp before = w.stamper.stamp();
    w.consider_merges();
    // One stamp per search, even when nothing is merged.
    EXPECT_EQ(w.stamper.stamp(), before + 2);
    const auto offered = policy->offered();
    ASSERT_GE(offered.size(), 2u);
    // The last search offered the uncommitted list, then the (empty) committed one.
    std::vector<SegmentId> last_uncommitted = offered[offered.size() - 2];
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
    for (std::size_t i = 0; i < 3; ++i) {
      std::string prefix = "s";
      prefix.append(std::to_string(i)).append("-");
      inputs.push_back(w.write(numbered_docs(3 + i, prefix)));
      for (std::size_t d = 0; d < 3 + i; ++d) expected.push_back(prefix + std::to_string(d));
      w.add(inputs.back());
    }
    std::sort(expected.begin(), expected.end());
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
      EXPECT_FALSE(w.t.index.directory().exists(path).value_or(true)) << path;
    }
  }
}

TEST(MergeScheduling, InputsWithoutLiveDocumentsLeaveTheRegisterAndNothingIsWritten) {
  Writer w(Backend::Ram, std::make_shared<MergeAllPolicy>());
  const Segment a = w.write(numbered_docs(2, "a")).with_delete_meta(2, 1);
  const Segment b = w.write(numbered_docs(3, "b")).with_delete_meta(3, 1);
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
  EXPECT_EQ(merged.max_doc(), 5u);
  EXPECT_EQ(merged.num_deleted_docs(), 1u);
  EXPECT_EQ(metas->opstamp, *committed);
  EXPECT_EQ(stored_ids(w.t.reopen(), merged), (std::vector<std::string>{"a0", "a1", "b0", "b1"}));
}

TEST(MergeScheduling, UncommittedInputsCommittedDuringTheMergeAreReplacedInMetaJson) {
  Writer w(Backend::Disk, std::make_shared<MergeAllPolicy>());
  Gate gate;
  w.updater->set_merge_hooks(MergeHooks{nullptr, [&] { gate.arrive_and_wait(); }, nullptr});
  const Segment a = w.write(numbered_docs(3, "a"));
  const Segment b = w.write(numbered_docs(2, "b"));
  w.add(a);
  w.add(b);
  ASSERT_TRUE(gate.wait_for_arrivals(1));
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
  for (const auto& ids : {std::vector<SegmentId>{committed.id(), fresh.id()}, std::vector<SegmentId>{unknown.id()}}) {
    auto result = std::move(w.start(ids)).wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              TessaryError::invalid_argument(MERGE_SEGMENTS_NOT_IN_ONE_REGISTER).to_string());
  }
  EXPECT_TRUE(w.updater->merge_operations().list().empty());
}

TEST(MergeScheduling, AFailedMergeChangesNothingAndItsSegmentsStayMergeable) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> arrange;
    std::string error;
  };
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
    c.arrange(w);
    auto result = std::move(w.start({a.id(), b.id()})).wait();
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    ASSERT_TRUE(w.quiesce());
    EXPECT_EQ(w.uncommitted().size(), 2u);
    EXPECT_EQ(w.updater->get_mergeable_segments().second.size(), 2u);
    EXPECT_EQ(count_threads_named("merge_thread_"), NUM_MERGE_THREADS);
  }
}

TEST(MergeSchedulingConcurrency, AKilledUpdaterStopsRunningAndQueuedMergesAndRegistersNothing) {
  Writer w(Backend::Ram, std::make_shared<RecordingPolicy>());
  std::vector<std::vector<SegmentId>> groups;
  for (std::size_t g = 0; g < NUM_MERGE_THREADS + 1; ++g) {
    const std::string number = std::to_string(g);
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
  ASSERT_TRUE(gate.wait_for_arrivals(NUM_MERGE_THREADS));
  w.updater->kill();
  gate.open();
  for (auto& result : results) {
    auto outcome = std::move(result).wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), TessaryError::system_error(SEGMENT_UPDATER_KILLED).to_string());
  }
  w.updater->shutdown();
  EXPECT_EQ(count_threads_named("merge_thread_"), 0u);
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
  ASSERT_TRUE(busy.wait_for_arrivals(1));
  std::atomic<bool> proceed{false};
  w.updater->set_merge_hooks(MergeHooks{nullptr, nullptr, [&] {
                                          proceed.store(true);
                                        }});
  auto result = w.start({a.id(), b.id()});
  while (!proceed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w.updater->kill();
  busy.open();
  ASSERT_TRUE(std::move(blocker).wait().has_value());
  auto outcome = std::move(result).wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), TessaryError::system_error(SEGMENT_UPDATER_KILLED).to_string());
  w.updater->shutdown();
  EXPECT_EQ(count_threads_named("merge_thread_"), 0u);
  EXPECT_EQ(w.uncommitted().size(), 2u);
}

// Where a scripted race pauses the merge.
enum class Pause { AfterAdvanceDeletes, AfterWrite, BeforeEndMerge };
// What lands while it is paused.
enum class Event { Commit, Deletes, Destruction };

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
  return {};
}

// The documents of the race fixture: "a<i>" and "b<i>" hold the word "w<i>".
// Deleting "w<i>" kills both; the model is the set of deleted words.
std::vector<std::string> alive_ids(const std::set<std::string>& deleted_words) {
  std::vector<std::string> out;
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
  if (!metas) return {ids, listed_twice};
  for (const SegmentMeta& meta : metas->segments) {
    listed_twice |= !seen.insert(meta.id()).second;
    for (std::string& id : stored_ids(index, meta)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return {ids, listed_twice};
}

bool register_lists_a_segment_twice(const SegmentUpdater& updater) {
  std::set<SegmentId> seen;
  for (const SegmentEntry& entry : updater.segment_manager().segment_entries()) {
    if (!seen.insert(entry.meta.id()).second) return true;
  }
  return false;
}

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
        w.updater->set_merge_policy(std::make_shared<MergeAllPolicy>());
        w.consider_merges();
        ASSERT_TRUE(gate.wait_for_arrivals(1));

        w.delete_word("w1");
        deleted.insert("w1");
        if (event == Event::Commit) {
          ASSERT_TRUE(w.commit().has_value());
          deleted_committed = deleted;
        }
        if (event == Event::Destruction) {
          w.updater->kill();
          gate.open();
          w.updater->shutdown();
          EXPECT_EQ(count_threads_named("merge_thread_"), 0u);
          // Nothing of the merge is registered: the inputs stay.
          EXPECT_FALSE(register_lists_a_segment_twice(*w.updater));
          EXPECT_EQ(w.updater->segment_manager().segment_entries().size(), 2u);
          auto [ids, listed_twice] = committed_alive_ids(w.t.reopen());
          EXPECT_FALSE(listed_twice);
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
        EXPECT_EQ(metas->segments[0].max_doc() - metas->segments[0].num_deleted_docs(), alive_ids(deleted).size());
      }
    }
  }
}

}  // namespace
}  // namespace tessary::indexer
