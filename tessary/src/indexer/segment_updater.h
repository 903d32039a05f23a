// The writer's view of the index's segments, changed by one thread.
//
// The segment updater owns the two segment registers (segment_manager.h),
// the `IndexMeta` last written to meta.json, a one-thread pool
// "segment_updater" and a four-thread merge pool "merge_thread_0" ..
// "merge_thread_3". Every change of the registers or of meta.json runs as a
// task on the "segment_updater" thread, in submission order: registering a
// segment a worker finished, a commit, and (later) the end of a merge.
//
// Merges: every registration, commit and merge end looks for merges
// (`consider_merge_options`). The merge policy proposes groups among the
// segments in no live merge, committed and uncommitted ones separately; each
// group becomes a `MergeOperation` and a job on the merge pool. The job
// merges copies of the register entries (run_merge.h) and hands the result
// to an end-merge task on the updater thread, which replaces the inputs by
// the merged segment in their register, rewrites meta.json when they were
// committed, looks for further merges and collects garbage. A failed merge
// changes nothing and its segments become mergeable again.
//
// Merges never outlive the writer: once killed, no merge starts, queued
// merge jobs end unrun, running merges are told to stop, and no merge
// result is registered; `shutdown` returns only after every merge thread
// has ended.
//
// A commit task runs, in this order: apply the deletions up to the commit
// opstamp to every segment (uncommitted first, then committed, the segments
// side by side on helper threads joined before the task goes on, see
// parallel_deletes.h; any failure ends the commit with the registers and
// meta.json untouched), make every
// segment committed, save meta.json (`save_metas`), collect unused files
// (garbage_collection.h; its outcome is ignored), then consider merges.
//
// `SegmentUpdater` is a shared handle; copies are cheap and refer to one
// state. Tasks and jobs hold copies, never a pointer to a handle, so the last
// copy may be dropped on any thread.
//
// Lifecycle: alive until `kill`; then new tasks are refused with
// SystemError "Segment updater killed", and `save_metas` writes nothing.
// Tasks submitted before still run. The owner then calls `shutdown` from
// its own thread (never from a task or a merge job): no new job is accepted,
// queued tasks run, both pools are joined. Dropping the last handle without
// `shutdown` does the same, except on a pool thread, which never joins a
// pool: there both pools are released and their threads end on their own.
//
// Errors (`TessaryError`): `create` returns load_metas' errors and
// SystemError "Failed to spawn segment updater thread" / "Failed to spawn
// segment merging thread"; a waited task gives its own result, or
// SystemError "A segment_updater future did not succeed. This should never
// happen." when it ended without one (it threw; the thread keeps serving).
//
// Thread safety: every method may be called from any thread, except
// `shutdown` (the owner's). The registers have their own reader-writer lock,
// the active meta is an atomically swapped shared pointer, `killed` is an
// atomic flag.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "tessary/common/thread_pool.h"
#include "tessary/src/error/future_result.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/merge_operation.h"
#include "tessary/src/indexer/merge_policy.h"
#include "tessary/src/indexer/run_merge.h"
#include "tessary/src/indexer/segment_manager.h"
#include "tessary/src/indexer/stamper.h"

namespace tessary::indexer {

inline constexpr const char* SEGMENT_UPDATER_KILLED = "Segment updater killed";
inline constexpr const char* SEGMENT_UPDATER_FUTURE_FAILED =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr std::size_t NUM_MERGE_THREADS = 4;
inline constexpr const char* MERGE_OPERATION_FAILED = "Merge operation failed.";

class SegmentUpdater {
 public:
  // Loads meta.json; its segments become the committed register, each with
  // a copy of `delete_cursor`. `spawner` starts the pool threads.
  [[nodiscard]] static TessaryResult<SegmentUpdater> create(
      Index index, Stamper stamper, const DeleteCursor& delete_cursor,
      const ThreadPool::ThreadSpawner& spawner = ThreadPool::default_spawner());

  // Runs `task` (a callable returning TessaryResult<T>) on the updater
  // thread; see the header comment for the errors.
  template <class T, class F>
  [[nodiscard]] FutureResult<T> schedule_task(F task) const;

  // Adds `entry` to the uncommitted register, then considers merges.
  [[nodiscard]] FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // The commit task (header comment); its result is `opstamp`. A commit
  // that is not `durable` makes its segments visible to this process's
  // readers only: meta.json is held in memory (managed_directory.h) and the
  // file keeps the last durable commit, whose files garbage collection
  // keeps until a durable save replaces it.
  [[nodiscard]] FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload,
                                                      bool durable = true) const;

  // Writes meta.json: the committed segments with at least one alive
  // document (the others leave the register), largest `max_doc` first
  // (stable), with `opstamp` and `payload`; then makes it the active meta.
  // A durable save first syncs the files earlier commits left unsynced; a
  // save that is not durable holds the text in memory instead of writing
  // it. Does nothing once killed. Runs on the updater thread.
  [[nodiscard]] TessaryResult<void> save_metas(Opstamp opstamp, std::optional<std::string> payload,
                                               bool durable = true) const;
  // Whether the segments workers finish from now on are synced as they
  // are finished (true) or left to the next durable save; set by the
  // writer before it ends a generation for a commit.
  void set_commits_durably(bool durable) const noexcept;
  [[nodiscard]] bool commits_durably() const noexcept;
  // Applies the deletions up to `target` to copies of every entry
  // (uncommitted, then committed) and returns them.
  [[nodiscard]] TessaryResult<std::vector<SegmentEntry>> purge_deletes(Opstamp target) const;
  // Starts every merge the policy proposes (header comment). Takes one
  // opstamp per call; never fails. Runs on the updater thread.
  void consider_merge_options() const;
  // Metas of the segments in no live merge: committed, then uncommitted.
  [[nodiscard]] std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments() const;
  // Queues the merge of `op`'s segments; the result is the merged meta
  // (none when the inputs had no live document). Fails at once when the
  // segments are not all in one register or the updater is killed.
  [[nodiscard]] FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op) const;
  // Runs the end-merge task on the updater thread and waits for it.
  [[nodiscard]] TessaryResult<std::optional<SegmentMeta>> end_merge(const MergeOperation& op,
                                                                    std::optional<SegmentEntry> merged) const;

  [[nodiscard]] std::shared_ptr<MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<MergePolicy> policy) const;
  [[nodiscard]] MergeOperationInventory& merge_operations() const noexcept;
  // For tests: called by every merge started afterwards.
  void set_merge_hooks(MergeHooks hooks) const;

  // The meta.json content last saved (written or held), or read at creation.
  [[nodiscard]] std::shared_ptr<const IndexMeta> load_meta() const;
  void store_meta(std::shared_ptr<const IndexMeta> meta) const;

  // The files of every segment meta still held anywhere, and "meta.json".
  [[nodiscard]] absl::flat_hash_set<std::string> list_files() const;

  void kill() const noexcept;
  [[nodiscard]] bool is_alive() const noexcept;
  // See the header comment. Idempotent.
  void shutdown() const;

  [[nodiscard]] const Index& index() const noexcept;
  [[nodiscard]] const SegmentManager& segment_manager() const noexcept;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Queues `job` on the updater pool; false once it is shut down.
  bool submit_to_updater(Job job) const;
  // The end-merge task's body (header comment).
  [[nodiscard]] TessaryResult<void> finish_merge(const MergeOperation& op, std::optional<SegmentEntry> merged) const;
  // The merge job's body; sends its outcome on `sender`.
  void run_merge_job(std::vector<SegmentEntry> entries, const MergeOperation& op,
                     FutureSender<std::optional<SegmentMeta>>& sender) const;

  std::shared_ptr<Inner> inner_;
};

template <class T, class F>
FutureResult<T> SegmentUpdater::schedule_task(F task) const {
  if (!is_alive()) return TessaryError::system_error(SEGMENT_UPDATER_KILLED);
  auto [result, sender] = FutureResult<T>::create(SEGMENT_UPDATER_FUTURE_FAILED);
  // A task that throws drops its sender, which the waiter sees as the
  // failure text; a refused job is dropped the same way.
  (void)submit_to_updater(Job([task = std::move(task), sender = std::move(sender)]() mutable {
    sender.send(task());
  }));
  return std::move(result);
}

}  // namespace tessary::indexer
