// The store's thin search entry points answer exactly what the search they
// stand for answers: the same ids, distances and metadata, in the same
// order, and the same errors.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_fixtures.h"

namespace quorvex::store {
namespace {

using F = metadata::MetadataFilter;
using Results = StoreResult<std::vector<SearchResult>>;

void expect_same(const Results& got, const Results& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want.has_value()) {
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < want->size(); ++i) {
    EXPECT_EQ((*got)[i].id, (*want)[i].id);
    EXPECT_EQ((*got)[i].distance, (*want)[i].distance);
    EXPECT_EQ((*got)[i].metadata, (*want)[i].metadata);
  }
}

TEST(SearchSurfaceTest, ThinSearchesAnswerAsTheSearchTheyStandFor) {
  constexpr std::size_t DIMS = 8;
  // Below and above the record count at which a search builds the index.
  for (const std::size_t count : {std::size_t{40}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    auto store = testing::memory_store(DIMS);
    ASSERT_TRUE(store->set_batch(testing::make_items(0, count, DIMS, 7)).has_value());
    ASSERT_TRUE(store->ensure_index_ready().has_value());
    const F filter(F::Eq{"cat", Json(std::uint64_t{1})});
    struct Query {
      std::vector<float> vector;
      std::size_t k;
    };
    const std::vector<Query> queries = {
        {std::vector<float>(DIMS, 0.25f), 5},
        {std::vector<float>(DIMS, -1.0f), 1000},
        {std::vector<float>(DIMS, 0.5f), 0},     // refused: k = 0
        {std::vector<float>(DIMS + 1, 0.0f), 3},  // refused: wrong length
    };
    for (const Query& q : queries) {
      const Vector query{q.vector};
      expect_same(store->knn_search(query, q.k),
                  store->search_with_options(query, q.k, std::nullopt, std::nullopt, std::nullopt));
      expect_same(store->knn_search_with_ef(query, q.k, 12),
                  store->search_with_options(query, q.k, std::nullopt, 12, std::nullopt));
      expect_same(store->knn_search_with_filter(query, q.k, filter),
                  store->search_with_options(query, q.k, filter, std::nullopt, std::nullopt));
    }
  }
}

}  // namespace
}  // namespace quorvex::store
