// The log merge policy: which levels it forms from segment sizes and which
// of them it proposes.
#include "tessary/src/indexer/log_merge_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::indexer {
namespace {

struct Seg {
  std::uint32_t max_doc;
  std::uint32_t deleted = 0;
};

// Metas for `sizes`, and candidates rendered as lists of input positions.
class PolicyCase {
 public:
  explicit PolicyCase(const std::vector<Seg>& sizes) {
    const SegmentMetaInventory inventory;
    for (const Seg& s : sizes) {
      SegmentMeta meta = inventory.new_segment_meta(SegmentId::generate_random(), s.max_doc);
      if (s.deleted > 0) meta = meta.with_delete_meta(s.deleted, 1);
      metas_.push_back(meta);
    }
  }

  std::vector<std::vector<std::size_t>> candidates(const LogMergePolicy& policy = LogMergePolicy()) const {
    std::vector<std::vector<std::size_t>> out;
    for (const MergeCandidate& c : policy.compute_merge_candidates(metas_)) {
      std::vector<std::size_t> positions;
      for (const SegmentId& id : c.segment_ids) {
        for (std::size_t i = 0; i < metas_.size(); ++i) {
          if (metas_[i].id() == id) positions.push_back(i);
        }
      }
      out.push_back(positions);
    }
    return out;
  }

 private:
  std::vector<SegmentMeta> metas_;
};

std::vector<Seg> repeat(std::size_t n, Seg seg) { return std::vector<Seg>(n, seg); }

std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::size_t> range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

using Candidates = std::vector<std::vector<std::size_t>>;

TEST(LogMergePolicy, LevelsAndProposals) {
  struct Case {
    std::string name;
    std::vector<Seg> segments;
    Candidates expected;
  };
  const std::vector<Case> cases = {
      {"no segment", {}, {}},
      {"seven similar", repeat(7, {1'000}), {}},
      {"eight small ones", repeat(8, {1'000}), {range(0, 8)}},
      // Levels {1,000,000; 900,000}, {100,000}, {50,000}, eleven small ones.
      {"worked example",
       concat({{1'000'000}, {900'000}, {100'000}, {50'000}},
              {{10'000}, {9'000}, {8'000}, {7'000}, {6'000}, {5'000}, {4'000}, {3'000}, {2'000}, {1'000}, {1}}),
       {range(4, 15)}},
      {"above the document limit", concat({{10'000'001}}, repeat(7, {10'000'001})), {}},
      {"exactly the document limit", repeat(8, {10'000'000}), {range(0, 8)}},
      // 10,000,001 documents but one deleted: 10,000,000 alive may merge.
      {"limit counts live documents", repeat(8, {10'000'001, 1}), {range(0, 8)}},
      // An all-deleted segment counts as 10,000 documents.
      {"all deleted", concat(repeat(7, {10'000}), {{5, 5}}), {range(0, 8)}},
      // Sorted by max_doc, largest first; equal max_doc keeps input order.
      {"stable order", {{5'000}, {9'000}, {5'000}, {7'000}, {5'000}, {9'000}, {1}, {5'000}},
       {{1, 5, 3, 0, 2, 4, 7, 6}}},
      // The second is sorted first by max_doc; its live count (20,000) opens
      // the level at log2(20,000), which 2^15 - 1 live documents then
      // exceed: they still join, the walk does not re-sort.
      {"order by max_doc, not live count",
       concat({{32'767}, {200'000, 180'000}}, repeat(6, {16'000})), {{1, 0, 2, 3, 4, 5, 6, 7}}},
      // 2^15 is 1.0 above 2^14 in log2: two levels of four.
      {"two levels", concat(repeat(4, {32'768}), repeat(4, {16'384})), {}},
      // 13.29 joins 14 (14 - 0.75 = 13.25): one level of eight.
      {"level width", concat(repeat(4, {16'384}), repeat(4, {10'000})), {range(0, 8)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyCase(c.segments).candidates(), c.expected) << c.name;
  }
}

TEST(LogMergePolicy, DeletedRatioAboveThresholdProposesASmallLevel) {
  LogMergePolicy policy;
  policy.del_docs_ratio_before_merge = 0.5F;
  // One level of three: too few, unless one segment is over half deleted.
  EXPECT_EQ(PolicyCase({{1'000}, {1'000, 500}, {1'000}}).candidates(policy), Candidates{});
  EXPECT_EQ(PolicyCase({{1'000}, {1'000, 501}, {1'000}}).candidates(policy), (Candidates{{0, 1, 2}}));
  // The default 1.0 never fires, even for an all-deleted segment.
  EXPECT_EQ(PolicyCase({{1'000}, {1'000, 1'000}}).candidates(), Candidates{});
}

TEST(LogMergePolicy, DeletesRatio) {
  const SegmentMetaInventory inventory;
  const SegmentMeta empty = inventory.new_segment_meta(SegmentId::generate_random(), 0);
  EXPECT_EQ(deletes_ratio(empty), 0.0F);
  const SegmentMeta quarter = inventory.new_segment_meta(SegmentId::generate_random(), 4).with_delete_meta(1, 3);
  EXPECT_EQ(deletes_ratio(quarter), 0.25F);
}

TEST(LogMergePolicy, DebugText) {
  EXPECT_EQ(LogMergePolicy().fmt(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace tessary::indexer
