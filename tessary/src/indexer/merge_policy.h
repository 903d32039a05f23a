// What the segment updater asks before it starts merges: given the segments
// that are not being merged already, which groups should become one segment.
//
// A `MergePolicy` must be callable from any thread (the updater keeps one
// shared instance and calls a copy of the pointer from its own thread); it
// only reads the metas it is given and cannot fail.
#pragma once

#include <string>
#include <vector>

#include "tessary/src/index/segment_id.h"
#include "tessary/src/index/segment_meta.h"

namespace tessary::indexer {

// Segments to merge into one, in the order the merge stacks them.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // The policy and its settings, in debug form.
  [[nodiscard]] virtual std::string fmt() const = 0;
  [[nodiscard]] virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

}  // namespace tessary::indexer
