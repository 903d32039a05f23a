// A batch search whose queries are handed over from the pool's threads as
// they are written; kept apart from the other search tests so that the
// ThreadSanitizer build compiles only this one.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/invariant.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_with.h"

namespace quorvex::store {
namespace {

using search_fixtures::store_with;

TEST(VectorStoreSearchTest, ConcurrentBatchSearchHandsOverEachQueryOnceAfterWritingIt) {
  auto store = store_with(0, Metric::L2, false);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), Vector{{float(i), 0}}, Json::object()).has_value());
  }
  std::vector<Vector> queries;
  for (int i = 0; i < 300; ++i) queries.push_back(Vector{{float(i % 200), 0}});
  queries[150] = Vector{{1, 2, 3}};
  std::vector<StoreResult<std::vector<SearchResult>>> outcomes(queries.size(),
                                                               std::vector<SearchResult>{});
  std::mutex mutex;
  std::vector<int> handed(queries.size(), 0);
  bool written_before_handed = true;
  store->search_batch_into(queries, 1, std::nullopt, std::nullopt, std::nullopt, outcomes,
                           [&](std::size_t begin, std::size_t end) {
                             std::lock_guard guard(mutex);
                             for (std::size_t i = begin; i < end; ++i) {
                               ++handed[i];
                               written_before_handed &= !outcomes[i].has_value() || outcomes[i]->size() == 1;
                             }
                           });
  // The pool's join is invisible to ThreadSanitizer (the pool library is not
  // instrumented); taking the callbacks' mutex orders their writes, and the
  // outcomes written before each call, before the reads below.
  std::lock_guard guard(mutex);
  EXPECT_TRUE(written_before_handed);
  EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(queries.size()));
  const auto plain = store->search_batch_with_filter(queries, 1, std::nullopt, std::nullopt, std::nullopt);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ASSERT_EQ(outcomes[i].has_value(), i != 150) << i;
    if (i == 150) {
      EXPECT_EQ(outcomes[i].error().message(), "Query dimension mismatch: expected 2, got 3");
      continue;
    }
    ASSERT_EQ(outcomes[i]->size(), 1u);
    EXPECT_EQ((*outcomes[i])[0].id, fmt::format("id{}", i % 200));
    EXPECT_EQ((*outcomes[i])[0].id, (*plain[i])[0].id);
  }
  std::vector<StoreResult<std::vector<SearchResult>>> too_few(2, std::vector<SearchResult>{});
  EXPECT_THROW(store->search_batch_into(queries, 1, std::nullopt, std::nullopt, std::nullopt, too_few, nullptr),
               InvariantViolation);
}

}  // namespace
}  // namespace quorvex::store
