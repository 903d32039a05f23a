#include "tessary/src/indexer/segment_updater.h"

#include <algorithm>

#include "tessary/src/indexer/delete_application.h"
#include "tessary/src/indexer/garbage_collection.h"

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
  Index index;
  SegmentManager segment_manager;
  std::atomic<bool> killed{false};
  Stamper stamper;
  std::optional<ThreadPool> pool;
  std::optional<ThreadPool> merge_thread_pool;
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
  auto inner = std::make_shared<Inner>(std::make_shared<const IndexMeta>(std::move(active)), std::move(index),
                                       committed.segments, delete_cursor, std::move(stamper));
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

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([self = *this, opstamp, payload = std::move(payload)]() -> TessaryResult<Opstamp> {
    ASSIGN_OR_RETURN(std::vector<SegmentEntry> entries, self.purge_deletes(opstamp));
    self.inner_->segment_manager.commit(std::move(entries));
    TRY(self.save_metas(opstamp, payload));
    // A failed collection is repeated by the next one; the commit stands.
    (void)garbage_collect_files(self);
    self.consider_merge_options();
    return opstamp;
  });
}

TessaryResult<std::vector<SegmentEntry>> SegmentUpdater::purge_deletes(Opstamp target) const {
  std::vector<SegmentEntry> entries = inner_->segment_manager.segment_entries();
  for (SegmentEntry& entry : entries) {
    TRY(advance_deletes(inner_->index.segment(entry.meta), entry, target));
  }
  return entries;
}

TessaryResult<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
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
  TRY(tessary::save_metas(*meta, inner_->index.directory()));
  store_meta(std::move(meta));
  return {};
}

void SegmentUpdater::consider_merge_options() const {
  // The merge search consumes one opstamp per call, whether or not it
  // finds anything to merge, so the stamps stay the same once it does.
  (void)inner_->stamper.stamp();
}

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

void SegmentUpdater::kill() const noexcept { inner_->killed.store(true); }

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
