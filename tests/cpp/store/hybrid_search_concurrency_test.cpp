// Hybrid and text searches (the text ones after a commit of the pending
// texts) on several threads beside a writer of texts and flushes; kept apart from the other hybrid search tests so that the
// ThreadSanitizer build compiles only this one.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_text_index.h"
#include "tests/cpp/store/hybrid_store_fixture.h"
#include "tests/cpp/support/engine_text.h"

namespace quorvex::store {
namespace {

using testing::TextJournal;
using testing::store_with_text;

void run_searches_beside_text_writes(bool engine_index);

// Searches beside a writer that alternates text writes and flushes. Each
// reader runs a fixed number of searches: the store's reader-writer locks
// prefer readers, so readers that never paused could keep the writer out.
TEST(StoreHybridSearchTest, ConcurrentSearchesBesideTextWritesAndFlushes) {
  for (const bool engine_index : {false, true}) {
    SCOPED_TRACE(engine_index ? "engine index" : "fake index");
    run_searches_beside_text_writes(engine_index);
  }
}

void run_searches_beside_text_writes(bool engine_index) {
  auto text = std::make_shared<TextJournal>();
  auto store = store_with_text(text, engine_index ? test_support::with_engine_text() : VectorStoreOptions{});
  if (engine_index) {
    store->set_text_index_for_testing(nullptr);
    ASSERT_TRUE(store->enable_text_search().has_value());
    ASSERT_TRUE(store->set_with_text("r0", Vector{{0, 1, 0.5F}}, "apple pie", Json{{"even", true}}).has_value());
    ASSERT_TRUE(store->flush().has_value());
  }
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // The text searchers make the pending texts visible first, as the
        // database layer does, beside the writer's own commits, and read what
        // the Python layer reads beside a text search: whether a commit is
        // due, and the hits' metadata in place.
        (void)store->has_pending_text();
        const bool ok = t % 2 == 0
                            ? store->commit_text().has_value() && store->search_text("apple", 5).has_value()
                            : store->search_hybrid(Vector{{1, 1, 0.5F}}, "apple", 5,
                                                   MetadataFilter(MetadataFilter::Eq{"even", true}), std::nullopt,
                                                   std::nullopt)
                                  .has_value();
        if (!ok) failures.fetch_add(1);
        const std::string_view ids[] = {"r0", "w1", "w7", "absent"};
        store->records().visit_metadata_by_ids(ids, [&](std::size_t, const std::optional<Json>* metadata) {
          if (metadata != nullptr && metadata->has_value() && !(*metadata)->contains("even")) failures.fetch_add(1);
        });
      }
    });
  }
  // The engine's commits sync and reload: fewer rounds keep the test short under the sanitizers.
  const int writes = engine_index ? 60 : 200;
  for (int i = 0; i < writes; ++i) {
    const std::string id = "w" + std::to_string(i % 20);
    EXPECT_TRUE(store->set_with_text(id, Vector{{static_cast<float>(i), 2, 1}}, "apple", Json{{"even", true}}));
    if (i % 5 == 0) {
      EXPECT_TRUE(store->flush().has_value());
    }
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvex::store
