// Searches beside writes and commits, and writers of one id on several
// threads; kept apart from the other text search tests so that the
// ThreadSanitizer build compiles only these.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/text/engine/engine_text_index.h"
#include "tests/cpp/text/text_index_fixture.h"

namespace quorvex::text::test {
namespace {

using ::testing::ElementsAre;

// Searches running while documents are written and committed each see one
// whole commit: every id found is one that was committed, and the count
// never goes down.
TEST(TextSearchConcurrencyTest, SearchesDuringWritesAndCommitsSeeWholeCommits) {
  auto opened = EngineTextIndex::open_in_memory_with_config(TextSearchConfig{15});
  ASSERT_TRUE(opened.has_value());
  EngineTextIndex& index = **opened;
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      std::size_t seen = 0;
      while (!done.load()) {
        const int floor = committed.load();
        auto hits = index.search("common", 1000);
        if (!hits || hits->size() < seen || hits->size() < static_cast<std::size_t>(floor)) {
          failures.fetch_add(1);
          return;
        }
        seen = hits->size();
      }
    });
  }
  bool written = true;
  for (int round = 0; round < 15 && written; ++round) {
    written = index.index_document("d" + std::to_string(round), "common").has_value() && index.commit().has_value();
    if (written) committed.store(round + 1);
  }
  done.store(true);
  for (std::thread& t : searchers) t.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids_of(index, "common", 1000).size(), 15u);
}

// Two threads replacing the document of one id at once: after each commit
// exactly one document of the id is left, whichever thread wrote last.
TEST(TextSearchConcurrencyTest, ConcurrentWritersOfOneIdLeaveOneDocument) {
  auto opened = EngineTextIndex::open_in_memory_with_config(TextSearchConfig{50});
  ASSERT_TRUE(opened.has_value());
  EngineTextIndex& index = **opened;
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string text = fmt::format("shared t{} r{}", t, round);
          if (!index.index_document("same", text).has_value()) failures.fetch_add(1);
          if (!index.index_document(fmt::format("own{}x{}", t, i), "own").has_value()) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(index.commit().has_value());
    ASSERT_THAT(ids_of(index, "id:same"), ElementsAre("same")) << round;
    ASSERT_EQ(ids_of(index, "own", 100).size(), 40u) << round;
  }
}

}  // namespace
}  // namespace quorvex::text::test
