// A merge policy that merges every segment it is offered once there are at
// least two, for tests that need a merge to start at the next chance.
#pragma once

#include <string>
#include <vector>

#include "tessary/src/indexer/merge_policy.h"

namespace tessary::indexer::testing {

class MergeAllPolicy final : public MergePolicy {
 public:
  std::string fmt() const override { return "MergeAllPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override {
    if (segments.size() < 2) return {};
    MergeCandidate candidate;
    for (const SegmentMeta& meta : segments) candidate.segment_ids.push_back(meta.id());
    return {candidate};
  }
};

}  // namespace tessary::indexer::testing
