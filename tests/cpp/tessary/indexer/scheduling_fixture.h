// A writer's bookkeeping around a segment updater, merge policies that record
// or merge all, and a gate for merge hooks: shared by the merge scheduling
// tests and their concurrent tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/indexer/merge_all_policy.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer::scheduling_testing {

using testing::Backend;
using testing::Doc;
using testing::make_index;
using testing::TestIndex;
using testing::write_segment;

using quorvex::test_support::count_threads_named;

inline std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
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

using testing::MergeAllPolicy;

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
inline std::vector<std::string> stored_ids(const Index& index, const SegmentMeta& meta) {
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

}  // namespace tessary::indexer::scheduling_testing
