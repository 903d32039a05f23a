// A graph whose vectors live in rows outside its node records must be the
// graph that keeps them inline: the same lists, the same search hits to the
// bit, the same saved segment bytes, whichever way it was built.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "src/common/invariant.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/merge_build.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/reorder.h"
#include "src/vector/hnsw/segment_file.h"
#include "tests/cpp/hnsw/segment_file_test_util.h"

namespace quorvex::hnsw::external_rows {
namespace {

using testing::TempDir;

// n rows of d floats in one block, as a row container holds them, with
// their owner.
struct Rows {
  std::shared_ptr<std::vector<float>> block;
  std::size_t d = 0;
  std::vector<std::span<const float>> spans() const {
    std::vector<std::span<const float>> out;
    for (std::size_t i = 0; i < block->size() / d; ++i) out.emplace_back(block->data() + i * d, d);
    return out;
  }
};

Rows make_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  const auto data = testing::clustered_vectors(n, d, seed, 8);
  auto block = std::make_shared<std::vector<float>>();
  for (const auto& v : data) block->insert(block->end(), v.begin(), v.end());
  return {std::move(block), d};
}

HNSWParams params_for_test() {
  HNSWParams params;
  params.m = 6;
  params.ef_construction = 40;
  return params;
}

enum class Build { SingleInsert, PlannedInsert, Parallel, ParallelReordered, Merge };

// The graph `build` makes over `rows`; external when `owner` is given.
HNSWIndex build_graph_here(Build build, Metric metric, const Rows& rows,
                           const std::shared_ptr<const void>& owner) {
  const std::vector<std::span<const float>> spans = rows.spans();
  const HNSWParams params = params_for_test();
  switch (build) {
    case Build::SingleInsert:
    case Build::PlannedInsert: {
      HNSWIndex index = HNSWIndex::create(rows.d, params, metric).value();
      if (owner) index.storage().use_external_rows(owner);
      for (const std::span<const float> v : spans) {
        if (build == Build::SingleInsert) {
          EXPECT_TRUE(insert(index, v).has_value());
          continue;
        }
        auto plan = plan_insert(index, v);
        EXPECT_TRUE(plan.has_value() && plan->has_value());
        EXPECT_TRUE(apply_insert_plan(index, v, **plan).has_value());
      }
      return index;
    }
    case Build::Parallel:
    case Build::ParallelReordered: {
      HNSWIndex index = build_parallel_from_refs(rows.d, params, metric, false, spans, nullptr, owner).value();
      if (build == Build::ParallelReordered) {
        EXPECT_TRUE(optimize_cache_locality(index).has_value());
      }
      return index;
    }
    case Build::Merge: {
      // Two frozen segments over halves of the rows, merged as the manager merges.
      const std::size_t half = spans.size() / 2;
      const std::vector<std::span<const float>> first(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(half));
      const std::vector<std::span<const float>> second(spans.begin() + static_cast<std::ptrdiff_t>(half), spans.end());
      FrozenList segments;
      std::uint32_t slot = 500;
      for (const auto& part : {first, second}) {
        HNSWIndex index = build_parallel_from_refs(rows.d, params, metric, false, part, nullptr, owner).value();
        for (std::uint32_t i = 0; i < index.len(); ++i) index.storage().set_slot(i, slot++);
        segments.push_back(std::make_shared<const FrozenSegment>(std::move(index), segments.size() + 1));
      }
      CollectedVectors collected = collect_from_segments(segments).value();
      EXPECT_EQ(collected.vectors.empty(), owner != nullptr);
      SegmentConfig config = SegmentConfig::create(rows.d);
      config.params = params;
      config.distance_fn = metric;
      return build_merged_index(config, collected.rows, collected.slots, nullptr, collected.row_owners)
          .value()
          .index;
    }
  }
  return HNSWIndex::create(rows.d, params, metric).value();
}

// The same on one pool thread, where a parallel build is deterministic: two
// builds of it can then be compared.
HNSWIndex build_graph(Build build, Metric metric, const Rows& rows,
                      const std::shared_ptr<const void>& owner) {
  tbb::task_arena one_thread(1);
  std::optional<HNSWIndex> index;
  one_thread.execute([&] { index.emplace(build_graph_here(build, metric, rows, owner)); });
  return std::move(*index);
}

// Everything a reader of the graph sees, as text: per node its slot, level,
// norms and every list; then each query's hits with their distance bits,
// unfiltered, filtered through the graph and by the exhaustive scan.
std::string describe(const HNSWIndex& index, std::span<const std::vector<float>> queries) {
  const NodeStorage& s = index.storage();
  std::string out = fmt::format("entry {} rng {} len {}\n", index.entry_point().value_or(~0u),
                                index.rng_state(), s.len());
  for (std::uint32_t id = 0; id < s.len(); ++id) {
    out += fmt::format("{} slot {} level {} norm {:08x}", id, s.slot(id), s.level(id),
                       std::bit_cast<std::uint32_t>(s.get_norm(id).value_or(-1.0f)));
    if (id < s.cosine_norms().size()) {
      out += fmt::format(" cos {:08x}", std::bit_cast<std::uint32_t>(s.cosine_norms()[id]));
    }
    for (std::size_t level = 0; level <= s.level(id); ++level) {
      out += fmt::format(" | {}", fmt::join(s.neighbors_at_level_cow(id, level).ids(), ","));
    }
    out += "\n";
  }
  const auto every_fifth = [](std::uint32_t slot) { return slot % 5 == 0; };
  const auto hits_text = [](const std::vector<SearchResult>& hits) {
    std::string text;
    for (const SearchResult& hit : hits) {
      text += fmt::format(" {}:{:08x}", hit.id, std::bit_cast<std::uint32_t>(hit.distance));
    }
    return text + "\n";
  };
  const auto layer_text = [](const std::vector<LayerHit>& hits) {
    std::string text;
    for (const auto& [id, d] : hits) text += fmt::format(" {}:{:08x}", id, std::bit_cast<std::uint32_t>(d));
    return text + "\n";
  };
  const std::vector<std::uint32_t> entry(index.entry_point().has_value() ? 1 : 0, index.entry_point().value_or(0));
  for (const std::vector<float>& q : queries) {
    // Level 0 straight from the entry point, as a store's own descent would
    // call it: the traversal distances themselves, unfiltered and filtered.
    out += "layer" + layer_text(search_layer(index, q, entry, 48, 0, 10).value());
    out += "filtered layer" +
           layer_text(search_layer_with_filter(index, q, entry, 48, 0, 10, NodePredicate(every_fifth)).value());
    out += "search" + hits_text(search(index, q, 10, 48).value());
    out += "filtered" + hits_text(search_with_filter(index, q, 10, 48, NodePredicate(every_fifth)).value());
    out += "scan" + hits_text(exhaustive_filtered_scan(index, q, 10, NodePredicate(every_fifth)).value());
  }
  return out;
}

std::vector<std::uint8_t> saved_bytes(HNSWIndex index, const std::filesystem::path& path) {
  const FrozenSegment segment(std::move(index), 9);
  EXPECT_TRUE(segment_persistence::save(segment, path).has_value());
  return testing::read_file(path);
}

TEST(ExternalRows, SameGraphSearchesAndFileAsInline) {
  struct Case {
    const char* name;
    Build build;
    std::size_t n;
  };
  // The parallel builds cross both the serial prefix and the size from
  // which the records are filled by the pool.
  const std::size_t inserts = testing::SANITIZED_BUILD ? 250 : 700;
  const Case cases[] = {
      {"single inserts", Build::SingleInsert, inserts},
      {"planned inserts", Build::PlannedInsert, inserts},
      {"parallel build", Build::Parallel, 4200},
      {"parallel build, reordered", Build::ParallelReordered, 4200},
      {"merge of two segments", Build::Merge, 2600},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
      for (const std::size_t d : {16u, 128u}) {
        const std::string name = fmt::format("{}, metric {}, {} dims", c.name, static_cast<int>(metric), d);
        const Rows rows = make_rows(c.n, d, 31 + d);
        const auto queries = testing::clustered_vectors(6, d, 77 + d, 8);
        HNSWIndex inline_graph = build_graph(c.build, metric, rows, nullptr);
        HNSWIndex external = build_graph(c.build, metric, rows, rows.block);
        ASSERT_FALSE(inline_graph.storage().has_external_rows()) << name;
        ASSERT_TRUE(external.storage().has_external_rows()) << name;
        EXPECT_LT(external.storage().record_stride(), inline_graph.storage().record_stride()) << name;
        EXPECT_EQ(describe(external, queries), describe(inline_graph, queries)) << name;
        EXPECT_EQ(saved_bytes(std::move(external), dir.path() / "external.bin"),
                  saved_bytes(std::move(inline_graph), dir.path() / "inline.bin"))
            << name;
      }
    }
  }
}

// On every pool thread the build links the same nodes it would inline and
// leaves each node pointing at its own input row.
TEST(ExternalRows, ParallelBuildOnManyThreadsReadsEachNodesRow) {
  const Rows rows = make_rows(4200, 16, 12);
  const std::vector<std::span<const float>> spans = rows.spans();
  const HNSWIndex index = build_graph_here(Build::Parallel, Metric::L2, rows, rows.block);
  ASSERT_TRUE(index.storage().has_external_rows());
  EXPECT_EQ(testing::check_graph_invariants(index), "");
  for (std::uint32_t id = 0; id < index.len(); ++id) {
    ASSERT_EQ(index.storage().vector(id).data(), spans[id].data()) << id;
  }
  for (std::uint32_t id = 0; id < index.len(); id += 97) {
    const auto hits = search(index, spans[id], 1, 64);
    ASSERT_TRUE(hits.has_value() && !hits->empty()) << id;
    EXPECT_EQ(hits->front().distance, 0.0f) << id;
  }
}

TEST(ExternalRows, GraphAloneKeepsItsRowsAlive) {
  Rows rows = make_rows(600, 16, 5);
  const auto queries = testing::clustered_vectors(3, 16, 6, 8);
  const HNSWIndex inline_graph = build_graph(Build::Parallel, Metric::L2, rows, nullptr);
  const std::string expected = describe(inline_graph, queries);
  std::weak_ptr<const void> watched = rows.block;
  std::optional<HNSWIndex> external = build_graph(Build::Parallel, Metric::L2, rows, rows.block);
  rows.block.reset();
  ASSERT_FALSE(watched.expired());
  // Under the address sanitizer a row read after its block was freed fails here.
  EXPECT_EQ(describe(*external, queries), expected);
  external.reset();
  EXPECT_TRUE(watched.expired());
}

// The record bytes of one node written field by field, with the node's
// vector never set, set and replaced, or the node removed and allocated anew.
TEST(ExternalRows, ComposedRecordsMatchInlineForEveryWrite) {
  const std::size_t d = 5;
  auto block = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, -1, -2, -3, -4, -5});
  NodeStorage inline_storage = NodeStorage::create(d, 3, 4);
  NodeStorage external = NodeStorage::create(d, 3, 4);
  external.use_external_rows(block);
  const auto both = [&](auto&& write) {
    write(inline_storage);
    write(external);
  };
  both([](NodeStorage& s) {
    for (int i = 0; i < 3; ++i) (void)s.allocate_node();
    const std::uint32_t six[] = {1, 2, 0, 2, 1, 0};
    const std::uint32_t two[] = {0, 2};
    s.set_neighbors(0, six);
    s.set_neighbors(0, two);  // ids past the count keep their old bytes
    s.set_slot(1, 0xA1B2C3D4u);
    s.set_level(2, 3);
  });
  ASSERT_TRUE(inline_storage.set_vector(0, {block->data(), d}).has_value());
  ASSERT_TRUE(external.set_vector_row(0, block->data()).has_value());
  ASSERT_TRUE(inline_storage.set_vector(0, {block->data() + d, d}).has_value());
  ASSERT_TRUE(external.set_vector_row(0, block->data() + d).has_value());
  ASSERT_TRUE(inline_storage.set_vector(2, {block->data(), d}).has_value());
  ASSERT_TRUE(external.set_vector_row(2, block->data()).has_value());
  both([](NodeStorage& s) {
    s.remove_last_node();
    (void)s.allocate_node();
  });
  const auto composed = [](const NodeStorage& s) {
    std::vector<std::uint8_t> out(s.len() * s.node_size());
    s.compose_file_records(0, s.len(), out);
    return out;
  };
  EXPECT_EQ(composed(external), composed(inline_storage));
  EXPECT_TRUE(std::ranges::equal(composed(inline_storage), inline_storage.record_bytes()));
  for (std::uint32_t id = 0; id < 3; ++id) {
    EXPECT_TRUE(std::ranges::equal(external.vector(id), inline_storage.vector(id))) << id;
    EXPECT_EQ(external.get_norm(id), inline_storage.get_norm(id)) << id;
  }
  EXPECT_EQ(external.node_size(), inline_storage.node_size());
  EXPECT_EQ(external.vector_offset(), inline_storage.vector_offset());
  EXPECT_EQ(external.metadata_offset(), inline_storage.metadata_offset());
}

TEST(ExternalRows, MemoryUsageCountsNoVectorBytes) {
  const Rows rows = make_rows(700, 128, 8);
  const HNSWIndex inline_graph = build_graph(Build::Parallel, Metric::L2, rows, nullptr);
  const HNSWIndex external = build_graph(Build::Parallel, Metric::L2, rows, rows.block);
  const NodeStorage& a = inline_graph.storage();
  const NodeStorage& b = external.storage();
  ASSERT_EQ(a.capacity(), b.capacity());
  // Records shorter by at least the vector area; a row pointer per node and
  // one row of zeros in their place.
  EXPECT_GE(a.node_size() - b.record_stride(), 4 * a.dimensions());
  EXPECT_EQ(a.memory_usage() - a.capacity() * a.node_size(),
            b.memory_usage() - b.capacity() * b.record_stride() - sizeof(float*) * b.capacity() -
                4 * b.dimensions());
}

TEST(ExternalRows, RefusedWhereRecordsMustHoldTheirVectors) {
  auto owner = std::make_shared<int>(0);
  NodeStorage sq8 = NodeStorage::new_sq8(4, 2, 4);
  NodeStorage filled = NodeStorage::create(4, 2, 4);
  (void)filled.allocate_node();
  NodeStorage no_owner = NodeStorage::create(4, 2, 4);
  for (auto [name, storage, given] : {std::tuple{"sq8", &sq8, std::shared_ptr<const void>(owner)},
                                      std::tuple{"not empty", &filled, std::shared_ptr<const void>(owner)},
                                      std::tuple{"no owner", &no_owner, std::shared_ptr<const void>()}}) {
    EXPECT_THROW(storage->use_external_rows(given), InvariantViolation) << name;
    EXPECT_FALSE(storage->has_external_rows()) << name;
  }
  // A second owner joins the first, once.
  NodeStorage storage = NodeStorage::create(4, 2, 4);
  auto other = std::make_shared<int>(1);
  storage.use_external_rows(owner);
  storage.use_external_rows(other);
  storage.use_external_rows(owner);
  EXPECT_EQ(storage.row_owners().size(), 2u);
}

}  // namespace
}  // namespace quorvex::hnsw::external_rows
