// A merge the segment updater has decided on, and the inventory of those
// still alive.
//
// A segment is "in a merge" exactly while a `MergeOperation` listing it is
// alive: the handle is held by the merge job until the job ends, so the
// merge search never offers its segments twice, and releasing the handle
// (success, failure or a job that never ran) makes them mergeable again.
//
// Thread safety: handles may be copied and dropped on any thread; the
// inventory's mutex is held only while tracking or listing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "tessary/src/index/segment_id.h"
#include "tessary/src/indexer/delete_queue.h"

namespace tessary::indexer {

struct InnerMergeOperation {
  Opstamp target_opstamp = 0;
  std::vector<SegmentId> segment_ids;
};

class MergeOperationInventory {
 public:
  // Keeps a weak reference to `op`.
  void track(const std::shared_ptr<const InnerMergeOperation>& op) {
    std::lock_guard lock(mutex_);
    std::erase_if(ops_, [](const auto& weak) { return weak.expired(); });
    ops_.push_back(op);
  }
  // Strong handles on the operations still alive.
  [[nodiscard]] std::vector<std::shared_ptr<const InnerMergeOperation>> list() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const InnerMergeOperation>> out;
    for (const auto& weak : ops_) {
      if (auto op = weak.lock()) out.push_back(std::move(op));
    }
    return out;
  }
  // The ids of every live operation.
  [[nodiscard]] absl::flat_hash_set<SegmentId> segment_in_merge() const {
    absl::flat_hash_set<SegmentId> ids;
    for (const auto& op : list()) ids.insert(op->segment_ids.begin(), op->segment_ids.end());
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<const InnerMergeOperation>> ops_;
};

class MergeOperation {
 public:
  MergeOperation(MergeOperationInventory& inventory, Opstamp target_opstamp, std::vector<SegmentId> segment_ids)
      : inner_(std::make_shared<const InnerMergeOperation>(InnerMergeOperation{target_opstamp, std::move(segment_ids)})) {
    inventory.track(inner_);
  }

  [[nodiscard]] Opstamp target_opstamp() const noexcept { return inner_->target_opstamp; }
  [[nodiscard]] const std::vector<SegmentId>& segment_ids() const noexcept { return inner_->segment_ids; }

 private:
  std::shared_ptr<const InnerMergeOperation> inner_;
};

}  // namespace tessary::indexer
