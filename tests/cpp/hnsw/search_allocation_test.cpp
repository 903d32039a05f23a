// A warm search allocates only the list it returns. The global allocation
// functions of this test program count calls made by the thread that turned
// counting on; every other thread and every other moment is unaffected.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace {

thread_local bool COUNT_ALLOCATIONS = false;
thread_local std::size_t ALLOCATIONS = 0;

void* counted_alloc(std::size_t size) {
  if (COUNT_ALLOCATIONS) ++ALLOCATIONS;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replace the program's global allocation functions, so malloc and
// free are the matching pair here; GCC, having inlined a replaced delete into
// code that called new, takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// The nothrow forms too (std::stable_sort's buffer comes from them): left to
// the runtime, they would allocate memory that the delete above frees with
// free, a mismatch under the address sanitizer.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (COUNT_ALLOCATIONS) ++ALLOCATIONS;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvex::hnsw {
namespace {

TEST(SearchAllocation, WarmSearchAllocatesOnlyItsResult) {
  const auto data = testing::clustered_vectors(testing::SANITIZED_BUILD ? 500 : 3000, 24, 5);
  const auto queries = testing::clustered_vectors(20, 24, 6);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    HNSWParams params;
    params.ml = 1.0f;  // several upper levels, so the descent is exercised
    auto index = HNSWIndex::create(24, params, metric);
    ASSERT_TRUE(index.has_value());
    for (const auto& v : data) ASSERT_TRUE(insert(*index, v).has_value());
    // Warm this thread's workset on the largest search first.
    for (const auto& q : queries) ASSERT_TRUE(search(*index, q, 10, 200).has_value());
    for (const auto& q : queries) {
      ALLOCATIONS = 0;
      COUNT_ALLOCATIONS = true;
      const auto hits = search(*index, q, 10, 200);
      COUNT_ALLOCATIONS = false;
      ASSERT_TRUE(hits.has_value());
      EXPECT_EQ(hits->size(), 10u);
      EXPECT_EQ(ALLOCATIONS, 1u) << distance::metric_name(metric);
    }
  }
}

}  // namespace
}  // namespace quorvex::hnsw
