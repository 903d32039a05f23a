// The store's memory figure: the allocator-block estimates it is built from,
// the record store's own bytes, and `info` counting both copies of the
// vectors (records and graph) and what a storage file's manifest keeps.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "src/common/heap_footprint.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

TEST(HeapFootprint, BlocksFollowTheAllocatorsGranules) {
  struct Case {
    std::size_t request;
    std::size_t block;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 32}, {24, 32}, {25, 48}, {40, 48}, {41, 64}, {512, 528}}) {
    EXPECT_EQ(heap_block_bytes(c.request), c.block) << c.request;
  }
}

TEST(HeapFootprint, StringsAndJsonCountOnlyWhatTheyHoldOnTheHeap) {
  EXPECT_EQ(string_heap_bytes("short id"), 0u);
  EXPECT_EQ(string_heap_bytes(std::string(40, 'x')), heap_block_bytes(41));

  EXPECT_EQ(json_heap_bytes(Json()), 0u);
  EXPECT_EQ(json_heap_bytes(Json(5u)), 0u);
  EXPECT_EQ(json_heap_bytes(Json(2.5)), 0u);
  const std::size_t short_string = json_heap_bytes(Json("ab"));
  EXPECT_GT(short_string, 0u);
  EXPECT_EQ(json_heap_bytes(Json(std::string(100, 'y'))), short_string + heap_block_bytes(101));

  // A nested value holds at least what its parts hold on their own.
  const Json inner = Json::array({1, 2, 3});
  const Json outer = Json{{"tags", inner}, {std::string(30, 'k'), "v"}};
  EXPECT_GT(json_heap_bytes(outer), json_heap_bytes(inner) + string_heap_bytes(std::string(30, 'k')));
}

TEST(RecordStoreMemory, CountsVectorsAndMetadataUntilCompaction) {
  RecordStore store;
  const std::size_t empty = store.memory_usage();
  const std::vector<float> vector(64, 1.0f);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.set("id" + std::to_string(i), vector, std::nullopt).has_value());
  }
  const std::size_t plain = store.memory_usage();
  EXPECT_GE(plain - empty, 10 * 64 * sizeof(float));

  ASSERT_TRUE(store.set("meta", vector, Json{{"text", std::string(200, 'z')}}).has_value());
  EXPECT_GE(store.memory_usage() - plain, 64 * sizeof(float) + 200);

  // A deleted record keeps its memory until compaction drops it.
  const std::size_t before_delete = store.memory_usage();
  ASSERT_TRUE(store.delete_id("meta").has_value());
  EXPECT_EQ(store.memory_usage(), before_delete);
  (void)store.compact();
  EXPECT_LE(store.memory_usage(), before_delete - 64 * sizeof(float) - 200);
}

constexpr std::size_t N = 600;
constexpr std::size_t D = 32;

std::vector<BatchItem> batch(const std::string& id_prefix) {
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < N; ++i) {
    std::vector<float> vector(D);
    for (std::size_t j = 0; j < D; ++j) vector[j] = static_cast<float>((i * 31 + j * 7) % 97) - 48.0f;
    items.push_back(BatchItem{id_prefix + std::to_string(i), Vector{std::move(vector)}, Json::object()});
  }
  return items;
}

TEST(StoreInfoMemory, CountsEachVectorOnceWhileTheGraphReadsTheRecordsRows) {
  VectorStoreOptions options;
  options.dimensions = D;
  auto store = options.build();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->set_batch(batch("")).has_value());
  const std::vector<std::string> gone{"0"};
  ASSERT_EQ((*store)->delete_batch(gone).value_or(0), 1u);

  const StoreInfo shared = (*store)->info();
  EXPECT_EQ(shared.vector_bytes, (N - 1) * D * sizeof(float));
  EXPECT_EQ(shared.total_memory_bytes, shared.vector_bytes + shared.graph_bytes);
  // The vectors once and the graph's links: every node holds at least its
  // 2·m level-0 link ids.
  EXPECT_GE(shared.total_memory_bytes, shared.vector_bytes + N * 32 * sizeof(std::uint32_t));

  // A compaction's graph reads the records' new rows too: no second copy.
  ASSERT_TRUE((*store)->compact().has_value());
  const StoreInfo compacted = (*store)->info();
  ASSERT_EQ(compacted.vector_bytes, shared.vector_bytes);
  const double added =
      static_cast<double>(compacted.total_memory_bytes) - static_cast<double>(shared.total_memory_bytes);
  EXPECT_LT(added, 0.25 * static_cast<double>(compacted.vector_bytes));
}

TEST(StoreInfoMemory, AStoreOnDiskAddsTheIdsItsManifestKeeps) {
  // Ids too long to live inside their string objects: the manifest keeps
  // each twice (id to slot and back) beside the record's own.
  const std::string prefix(40, 'r');
  VectorStoreOptions options;
  options.dimensions = D;
  auto in_memory = options.build();
  ASSERT_TRUE(in_memory.has_value());
  ASSERT_TRUE((*in_memory)->set_batch(batch(prefix)).has_value());

  test_support::TempDir dir;
  auto on_disk = VectorStore::open_with_options(dir.path() / "db", options);
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().message();
  ASSERT_TRUE((*on_disk)->set_batch(batch(prefix)).has_value());
  ASSERT_TRUE((*on_disk)->flush().has_value());

  const StoreInfo memory_info = (*in_memory)->info();
  const StoreInfo disk_info = (*on_disk)->info();
  EXPECT_EQ(disk_info.vector_bytes, memory_info.vector_bytes);
  EXPECT_GE(disk_info.total_memory_bytes, memory_info.total_memory_bytes + 2 * N * string_heap_bytes(prefix + "0"));
}

// The ids and distances of a few searches, for comparing a store before
// and after it is reopened.
std::vector<std::pair<std::string, float>> search_answers(const VectorStore& store) {
  std::vector<std::pair<std::string, float>> out;
  for (std::size_t q = 0; q < 5; ++q) {
    Vector query{std::vector<float>(D)};
    for (std::size_t j = 0; j < D; ++j) query.data[j] = static_cast<float>((q * 13 + j * 5) % 89) - 44.0f;
    auto hits = store.knn_search(query, 10);
    EXPECT_TRUE(hits.has_value());
    if (!hits) continue;
    for (const SearchResult& hit : *hits) out.emplace_back(hit.id, hit.distance);
  }
  return out;
}

// A reopened float graph reads the records' rows as the built one does,
// instead of keeping the floats of its mapped file beside them; an SQ8 one
// maps its codes. Either answers as before.
TEST(StoreInfoMemory, AReopenedStoreHoldsNoMoreThanTheBuiltOne) {
  for (const bool quantization : {false, true}) {
    SCOPED_TRACE(quantization ? "SQ8" : "float");
    test_support::TempDir dir;
    VectorStoreOptions options;
    options.dimensions = D;
    options.quantization = quantization;
    StoreInfo built;
    std::vector<std::pair<std::string, float>> answers;
    {
      auto store = VectorStore::open_with_options(dir.path() / "db", options);
      ASSERT_TRUE(store.has_value()) << store.error().message();
      ASSERT_TRUE((*store)->set_batch(batch("")).has_value());
      ASSERT_TRUE((*store)->flush().has_value());
      built = (*store)->info();
      answers = search_answers(**store);
    }
    auto reopened = VectorStore::open(dir.path() / "db");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    const StoreInfo info = (*reopened)->info();
    ASSERT_EQ(info.vector_count, N);
    EXPECT_EQ(info.frozen_segment_count, built.frozen_segment_count);
    EXPECT_LE(static_cast<double>(info.total_memory_bytes), 1.05 * static_cast<double>(built.total_memory_bytes));
    EXPECT_EQ(search_answers(**reopened), answers);
  }
}

}  // namespace
}  // namespace quorvex::store
