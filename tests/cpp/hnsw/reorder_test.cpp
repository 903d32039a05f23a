/*
 * Checks that renumbering a graph's nodes for locality changes only their ids, not what the graph
 * holds or finds. A ten-node graph with known links pins the exact new order and shows that slots,
 * vectors, norms and links on both levels move together. Larger built graphs, with and without
 * SQ8, are searched before and after the call and must give the same hits. The remaining cases
 * cover an index without an entry point, one with a single node, and an SQ8 graph that is refused
 * and must stay as it was.
 */
#include "src/vector/hnsw/reorder.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/parallel_build.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

HNSWIndex make_index(std::size_t d, bool sq8 = false, std::uint8_t max_level = 8) {
  HNSWParams params;
  params.max_level = max_level;
  auto index = HNSWIndex::create(d, params, Metric::L2, sq8);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Ten nodes at x = 0 … 9 with hand-made links: 5 → {3, 7}, 3 → {1}, 7 → {5},
// 1 → {}, and node 9 reachable only through an upper level of node 5.
HNSWIndex hand_made_graph() {
  HNSWIndex index = make_index(1, false, /*max_level=*/1);  // every drawn level is 0
  for (int i = 0; i < 10; ++i) {
    // Creates the node without linking it. Nodes that get no list below, such as node 1, keep an
    // empty one.
    const auto created = store_and_create_node(index, std::vector<float>{static_cast<float>(i)});
    EXPECT_TRUE(created.has_value());
    // Slots start at 100 so that they differ from the node ids. A reorder that recomputed slots
    // from ids, instead of moving them, would show.
    index.storage().set_slot(created->first, 100 + static_cast<std::uint32_t>(i));
  }
  index.storage().set_level(5, 1);
  // Node 5 gets its level and the room for its upper list before the level-1 list is written.
  index.storage().allocate_upper_levels(5, 1);
  index.storage().set_neighbors_at_level(5, 1, std::vector<std::uint32_t>{9});
  index.storage().set_neighbors(5, std::vector<std::uint32_t>{3, 7});
  index.storage().set_neighbors(3, std::vector<std::uint32_t>{1});
  index.storage().set_neighbors(7, std::vector<std::uint32_t>{5});
  index.set_entry_point(5);
  return index;
}

TEST(Reorder, BreadthFirstFromTheEntryPointThenUnreachedInIdOrder) {
  HNSWIndex index = hand_made_graph();
  // A copy, because the reorder rewrites the index's own norms in place.
  const std::vector<float> norms_before(index.storage().norms().begin(),
                                        index.storage().norms().end());
  const auto old_to_new = optimize_cache_locality(index);
  ASSERT_TRUE(old_to_new.has_value()) << old_to_new.error().to_string();
  // Visit order 5, 3, 7, 1, then 0, 2, 4, 6, 8, 9.
  const std::vector<std::uint32_t> new_to_old{5, 3, 7, 1, 0, 2, 4, 6, 8, 9};
  // The two lists are inverses: new_to_old[2] is 7, so old_to_new[7] must be 2. Node 9 comes last,
  // after the unreached 8, which shows that the walk does not follow node 5's level-1 link.
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_EQ((*old_to_new)[new_to_old[n]], n);
  EXPECT_EQ(index.entry_point(), std::optional<std::uint32_t>(0));

  const NodeStorage& s = index.storage();
  for (std::uint32_t n = 0; n < 10; ++n) {
    // New node 0 is old node 5, so it must carry slot 105, vector value 5 and the old norm of node
    // 5.
    EXPECT_EQ(s.slot(n), 100 + new_to_old[n]);
    EXPECT_EQ(s.vector(n)[0], static_cast<float>(new_to_old[n]));
    EXPECT_EQ(s.norms()[n], norms_before[new_to_old[n]]);
  }
  // Links are translated as well as moved: old node 5 pointed to 3 and 7, which are now 1 and 2.
  EXPECT_EQ(std::vector<std::uint32_t>(s.neighbors(0).begin(), s.neighbors(0).end()),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(s.neighbors(1).begin(), s.neighbors(1).end()),
            (std::vector<std::uint32_t>{3}));
  // The upper list moved from owner 5 to owner 0. Its target still reads 9 because old node 9
  // happens to keep its id.
  const NeighborsCow upper = s.neighbors_at_level_cow(0, 1);
  EXPECT_EQ(std::vector<std::uint32_t>(upper.begin(), upper.end()),
            (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(s.level(0), 1);
  EXPECT_EQ(s.upper_neighbors().upper_level_count(0), 1u);
  EXPECT_EQ(s.upper_neighbors().upper_level_count(9), 0u);
}

TEST(Reorder, TrivialIndexes) {
  HNSWIndex empty = make_index(2);
  EXPECT_EQ(optimize_cache_locality(empty).error().to_string(), "Index is empty (no entry point)");

  HNSWIndex one = make_index(2);
  ASSERT_TRUE(insert(one, std::vector<float>{1, 2}).has_value());
  const auto mapping = optimize_cache_locality(one);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(*mapping, std::vector<std::uint32_t>{0});
  EXPECT_EQ(one.storage().vector(0)[1], 2.0f);
}

TEST(Reorder, SearchResultsSurviveUpToTies) {
  const auto data = testing::clustered_vectors(3000, 16, 41);
  const auto queries = testing::clustered_vectors(40, 16, 42);
  for (const bool sq8 : {false, true}) {
    HNSWParams params;
    params.m = 8;
    params.ef_construction = 64;
    const auto spans = testing::as_spans(data);
    auto index = build_parallel_from_refs(16, params, Metric::L2, sq8, spans);
    ASSERT_TRUE(index.has_value());
    std::vector<std::vector<SearchResult>> before;
    // Taken before the reorder, which changes this same index in place.
    for (const auto& q : queries) before.push_back(*search(*index, q, 10, 80));
    ASSERT_TRUE(optimize_cache_locality(*index).has_value());
    EXPECT_EQ(index->entry_point(), std::optional<std::uint32_t>(0));
    EXPECT_EQ(testing::check_graph_invariants(*index), "");
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // Hit ids can be compared across the reorder because they are slots, which travel with their
      // nodes, and not node ids.
      auto after = *search(*index, queries[i], 10, 80);
      auto expected = before[i];
      // Equal distances may come out in another order once ids change.
      auto by_distance_then_slot = [](const SearchResult& a, const SearchResult& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
      };
      std::sort(after.begin(), after.end(), by_distance_then_slot);
      std::sort(expected.begin(), expected.end(), by_distance_then_slot);
      EXPECT_EQ(after, expected) << "query " << i << " sq8=" << sq8;
    }
  }
}

TEST(Reorder, RefusesAnSq8GraphStillBufferingAndLeavesItUnchanged) {
  HNSWIndex index = make_index(4, /*sq8=*/true);
  const auto data = testing::clustered_vectors(20, 4, 5);
  for (const auto& v : data) ASSERT_TRUE(insert(index, v).has_value());
  // Precondition of the test: twenty vectors are too few to train the quantizer, so the graph is
  // still buffering.
  ASSERT_FALSE(index.storage().sq8_trained());
  const std::vector<std::uint8_t> records(index.storage().record_bytes().begin(),
                                          index.storage().record_bytes().end());
  const auto entry = index.entry_point();
  const auto r = optimize_cache_locality(index);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<HNSWError::Storage>());
  EXPECT_EQ(index.entry_point(), entry);
  // The form of std::equal with four iterators also fails when the lengths differ, so grown or
  // shortened records are caught too.
  EXPECT_TRUE(std::equal(records.begin(), records.end(), index.storage().record_bytes().begin(),
                         index.storage().record_bytes().end()));
  // Exact equality with the input shows that the vector is still held unquantized after the
  // refusal.
  EXPECT_EQ(index.storage().get_dequantized(7), data[7]);
}

}  // namespace
}  // namespace quorvex::hnsw
