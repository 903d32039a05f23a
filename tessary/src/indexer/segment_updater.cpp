#include "tessary/src/indexer/segment_updater.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "tessary/src/directory/sync_batch.h"
#include "tessary/src/indexer/delete_application.h"
#include "tessary/src/indexer/garbage_collection.h"
#include "tessary/src/indexer/log_merge_policy.h"
#include "tessary/src/indexer/parallel_deletes.h"

namespace tessary::indexer {

struct SegmentUpdater::Inner {
  Inner(std::shared_ptr<const IndexMeta> active, Index index_, const std::vector<SegmentMeta>& committed,
        const DeleteCursor& cursor, Stamper stamper_)
      : active_index_meta(std::move(active)),
        index(std::move(index_)),
        segment_manager(committed, cursor),
        stamper(std::move(stamper_)) {}

  // Normally the owner has shut both pools down already. Otherwise, on a
  // pool thread (a task or job held the last handle) no pool is joined: both
  // are released and their threads end on their own.
  ~Inner() {
    const bool on_pool_thread = (pool && pool->runs_on_this_thread()) ||
                                (merge_thread_pool && merge_thread_pool->runs_on_this_thread());
    for (std::optional<ThreadPool>* p : {&pool, &merge_thread_pool}) {
      if (!p->has_value()) continue;
      if (on_pool_thread) {
        (*p)->release();
      } else {
        (*p)->shutdown();
      }
    }
  }

  std::atomic<std::shared_ptr<const IndexMeta>> active_index_meta;
  // The meta.json the file holds while a newer one is held in memory: its
  // segment metas stay alive, so garbage collection keeps the files a
  // crash would reopen. None when the file holds the active meta.
  std::shared_ptr<const IndexMeta> saved_index_meta;
  std::atomic<bool> commits_durably{true};
  Index index;
  SegmentManager segment_manager;
  std::atomic<bool> killed{false};
  Stamper stamper;
  std::optional<ThreadPool> pool;
  std::optional<ThreadPool> merge_thread_pool;
  // Guards the policy and the hooks, which are copied out, never used under it.
  mutable std::shared_mutex policy_mutex;
  std::shared_ptr<MergePolicy> merge_policy = std::make_shared<LogMergePolicy>();
  std::shared_ptr<const MergeHooks> merge_hooks;
  MergeOperationInventory merge_operations;
  // Set by kill: running merges give up.
  std::shared_ptr<std::atomic<bool>> merge_stop = std::make_shared<std::atomic<bool>>(false);
};

TessaryResult<SegmentUpdater> SegmentUpdater::create(Index index, Stamper stamper, const DeleteCursor& delete_cursor,
                                                     const ThreadPool::ThreadSpawner& spawner) {
  ASSIGN_OR_RETURN(IndexMeta committed, index.load_metas());
  auto pool = ThreadPool::create(ThreadPool::Options{"segment_updater", 1, nullptr}, spawner);
  if (!pool) return quorvex::make_error(TessaryError::system_error("Failed to spawn segment updater thread"));
  // A merge job that throws is dropped; its thread stays in the pool.
  auto merge_pool = ThreadPool::create(
      ThreadPool::Options{"merge_thread_", NUM_MERGE_THREADS, [](std::exception_ptr) {}}, spawner);
  if (!merge_pool) return quorvex::make_error(TessaryError::system_error("Failed to spawn segment merging thread"));
  ASSIGN_OR_RETURN(IndexMeta active, index.load_metas());
  // A writer started over a commit held in memory (an earlier writer's)
  // keeps the file's commit alive as well.
  std::shared_ptr<const IndexMeta> saved;
  if (index.directory().holds_meta()) {
    auto bytes = index.directory().read_saved_meta();
    if (!bytes) return quorvex::make_error(TessaryError(std::move(bytes).error()));
    ASSIGN_OR_RETURN(IndexMeta on_disk, parse_metas(*bytes, index.inventory()));
    saved = std::make_shared<const IndexMeta>(std::move(on_disk));
  }
  auto inner = std::make_shared<Inner>(std::make_shared<const IndexMeta>(std::move(active)), std::move(index),
                                       committed.segments, delete_cursor, std::move(stamper));
  inner->saved_index_meta = std::move(saved);
  inner->pool.emplace(std::move(*pool));
  inner->merge_thread_pool.emplace(std::move(*merge_pool));
  return SegmentUpdater(std::move(inner));
}

bool SegmentUpdater::submit_to_updater(Job job) const { return inner_->pool->submit(std::move(job)); }

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>([self = *this, entry = std::move(entry)]() mutable -> TessaryResult<void> {
    self.inner_->segment_manager.add_segment(std::move(entry));
    self.consider_merge_options();
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload,
                                                      bool durable) const {
  return schedule_task<Opstamp>(
      [self = *this, opstamp, payload = std::move(payload), durable]() -> TessaryResult<Opstamp> {
    std::vector<SegmentEntry> entries;
    {
      // A commit that only makes documents visible leaves the deletions
      // files it writes unsynced, as it leaves its segments' files.
      const LeaveSegmentsUnsynced unsynced(!durable);
      ASSIGN_OR_RETURN(entries, self.purge_deletes(opstamp));
    }
    self.inner_->segment_manager.commit(std::move(entries));
    TRY(self.save_metas(opstamp, payload, durable));
    // A failed collection is repeated by the next one; the commit stands.
    // A commit that only makes documents visible leaves the collection, and
    // the syncs of the file registry and folder it costs, to the next
    // durable commit or merge: a text write and a search that replaces a
    // document's deletions each round would pay them every round.
    if (durable) (void)garbage_collect_files(self);
    self.consider_merge_options();
    return opstamp;
  });
}

TessaryResult<std::vector<SegmentEntry>> SegmentUpdater::purge_deletes(Opstamp target) const {
  std::vector<SegmentEntry> entries = inner_->segment_manager.segment_entries();
  TRY(advance_deletes_of_segments(inner_->index, entries, target, delete_application_threads()));
  return entries;
}

TessaryResult<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload,
                                               bool durable) const {
  if (!is_alive()) return {};
  std::vector<SegmentMeta> metas = inner_->segment_manager.committed_segment_metas();
  std::stable_sort(metas.begin(), metas.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = inner_->index.settings();
  meta->segments = std::move(metas);
  meta->schema = inner_->index.schema();
  meta->opstamp = opstamp;
  meta->payload = std::move(payload);
  const ManagedDirectory& directory = inner_->index.directory();
  if (!durable) {
    ASSIGN_OR_RETURN(const std::string text, serialize_index_meta(*meta));
    // The file's commit stays what a crash reopens; its files stay alive.
    if (!directory.holds_meta()) inner_->saved_index_meta = load_meta();
    directory.hold_meta(std::vector<std::uint8_t>(text.begin(), text.end()));
    store_meta(std::move(meta));
    return {};
  }
  if (auto synced = directory.sync_unsynced_files(); !synced) {
    return quorvex::make_error(TessaryError(std::move(synced).error()));
  }
  TRY(tessary::save_metas(*meta, directory));
  inner_->saved_index_meta.reset();
  store_meta(std::move(meta));
  return {};
}

void SegmentUpdater::set_commits_durably(bool durable) const noexcept { inner_->commits_durably.store(durable); }

bool SegmentUpdater::commits_durably() const noexcept { return inner_->commits_durably.load(); }

void SegmentUpdater::consider_merge_options() const {
  auto [committed, uncommitted] = get_mergeable_segments();
  // A lone segment without deletions has nothing to gain from a merge.
  for (std::vector<SegmentMeta>* metas : {&committed, &uncommitted}) {
    if (metas->size() == 1 && metas->front().num_deleted_docs() == 0) metas->clear();
  }
  std::shared_ptr<MergePolicy> policy = get_merge_policy();
  // One opstamp per search, whether or not it finds anything to merge.
  const Opstamp current_opstamp = inner_->stamper.stamp();
  if (!is_alive()) return;

  std::vector<MergeOperation> operations;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(uncommitted)) {
    operations.emplace_back(inner_->merge_operations, current_opstamp, std::move(candidate.segment_ids));
  }
  // Committed segments are merged as of the last commit, so the merged
  // segment can replace them in meta.json under that commit's opstamp.
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(committed)) {
    operations.emplace_back(inner_->merge_operations, commit_opstamp, std::move(candidate.segment_ids));
  }
  // A merge that cannot start is simply not run.
  for (MergeOperation& op : operations) (void)start_merge(std::move(op));
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentUpdater::get_mergeable_segments() const {
  return inner_->segment_manager.get_mergeable_segments(inner_->merge_operations.segment_in_merge());
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) const {
  if (op.segment_ids().empty()) return TessaryError::invalid_argument("Segment_ids cannot be empty.");
  if (!is_alive()) return TessaryError::system_error(SEGMENT_UPDATER_KILLED);
  auto entries = inner_->segment_manager.start_merge(op.segment_ids());
  if (!entries) return std::move(entries).error();
  auto [result, sender] = FutureResult<std::optional<SegmentMeta>>::create(MERGE_OPERATION_FAILED);
  // A refused job is dropped with its sender, which fails the result.
  (void)inner_->merge_thread_pool->submit(
      Job([self = *this, entries = std::move(*entries), op = std::move(op), sender = std::move(sender)]() mutable {
        self.run_merge_job(std::move(entries), op, sender);
      }));
  return std::move(result);
}

void SegmentUpdater::run_merge_job(std::vector<SegmentEntry> entries, const MergeOperation& op,
                                   FutureSender<std::optional<SegmentMeta>>& sender) const {
  // Queued before the writer went away: never started.
  if (!is_alive()) {
    sender.send(quorvex::make_error(TessaryError::system_error(SEGMENT_UPDATER_KILLED)));
    return;
  }
  std::shared_ptr<const MergeHooks> hooks;
  {
    std::shared_lock lock(inner_->policy_mutex);
    hooks = inner_->merge_hooks;
  }
  std::optional<std::string> panic;
  try {
    auto merged = run_merge(inner_->index, std::move(entries), op.target_opstamp(), inner_->merge_stop, hooks.get());
    if (!merged) {
      sender.send(quorvex::make_error(std::move(merged).error()));
      return;
    }
    if (hooks && hooks->before_end_merge) hooks->before_end_merge();
    sender.send(end_merge(op, std::move(*merged)));
    return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "UNKNOWN";
  }
  sender.send(quorvex::make_error(TessaryError::system_error(fmt::format("Merge thread panicked: {}", *panic))));
  // The merge pool discards it; the thread stays.
  throw std::runtime_error("Panic caught in merge thread");
}

TessaryResult<std::optional<SegmentMeta>> SegmentUpdater::end_merge(const MergeOperation& op,
                                                                    std::optional<SegmentEntry> merged) const {
  std::optional<SegmentMeta> meta;
  if (merged) meta = merged->meta;
  auto done = schedule_task<void>([self = *this, op, merged = std::move(merged)]() mutable -> TessaryResult<void> {
                return self.finish_merge(op, std::move(merged));
              }).wait();
  if (!done) {
    // A task refused by a shut-down updater ends without a result.
    if (!is_alive()) return quorvex::make_error(TessaryError::system_error(SEGMENT_UPDATER_KILLED));
    return quorvex::make_error(std::move(done).error());
  }
  return meta;
}

TessaryResult<void> SegmentUpdater::finish_merge(const MergeOperation& op, std::optional<SegmentEntry> merged) const {
  // Once the writer is gone no merge result is registered.
  if (!is_alive()) return quorvex::make_error(TessaryError::system_error(SEGMENT_UPDATER_KILLED));
  if (merged) {
    // Deletions committed while the merge ran must reach the merged segment.
    const Opstamp committed_opstamp = load_meta()->opstamp;
    const DeleteOperation* next = merged->delete_cursor.get();
    if (next != nullptr && next->opstamp < committed_opstamp) {
      TRY(advance_deletes(inner_->index.segment(merged->meta), *merged, committed_opstamp));
    }
  }
  std::shared_ptr<const IndexMeta> previous = load_meta();
  ASSIGN_OR_RETURN(SegmentsStatus status, inner_->segment_manager.end_merge(op.segment_ids(), std::move(merged)));
  // While a commit is held in memory the merged segment joins it there:
  // the file keeps the last durable commit until the next durable one.
  if (status == SegmentsStatus::Committed) {
    TRY(save_metas(previous->opstamp, previous->payload, !inner_->index.directory().holds_meta()));
  }
  consider_merge_options();
  previous.reset();
  // A failed collection is repeated by the next one.
  (void)garbage_collect_files(*this);
  return {};
}

std::shared_ptr<MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->policy_mutex);
  return inner_->merge_policy;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<MergePolicy> policy) const {
  std::unique_lock lock(inner_->policy_mutex);
  inner_->merge_policy = std::move(policy);
}

void SegmentUpdater::set_merge_hooks(MergeHooks hooks) const {
  auto shared = std::make_shared<const MergeHooks>(std::move(hooks));
  std::unique_lock lock(inner_->policy_mutex);
  inner_->merge_hooks = std::move(shared);
}

MergeOperationInventory& SegmentUpdater::merge_operations() const noexcept { return inner_->merge_operations; }

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const { return inner_->active_index_meta.load(); }

void SegmentUpdater::store_meta(std::shared_ptr<const IndexMeta> meta) const {
  inner_->active_index_meta.store(std::move(meta));
}

absl::flat_hash_set<std::string> SegmentUpdater::list_files() const {
  absl::flat_hash_set<std::string> files;
  for (const SegmentMeta& meta : inner_->index.list_all_segment_metas()) {
    for (const std::string& path : meta.list_files()) files.insert(path);
  }
  files.insert("meta.json");
  return files;
}

void SegmentUpdater::kill() const noexcept {
  inner_->killed.store(true);
  inner_->merge_stop->store(true);
}

bool SegmentUpdater::is_alive() const noexcept { return !inner_->killed.load(); }

void SegmentUpdater::shutdown() const {
  // Queued updater tasks may still hand work to the merge pool, so the
  // updater pool is drained first.
  inner_->pool->shutdown();
  inner_->merge_thread_pool->shutdown();
}

const Index& SegmentUpdater::index() const noexcept { return inner_->index; }

const SegmentManager& SegmentUpdater::segment_manager() const noexcept { return inner_->segment_manager; }

}  // namespace tessary::indexer
