// Searches on eight threads while one thread commits and reloads, with the
// directory watch reloading at the same time: after each commit's reload a
// new searcher sees the commit, searchers never go back to an older
// generation, and one generation id always names one set of segments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/tessary/reader/reader_test_util.h"

namespace tessary {
namespace {

using reader_testing::count_hits;
using search_testing::body_schema;
using search_testing::commit;
using search_testing::write_segment;

constexpr int NUM_COMMITS = 200;
constexpr int NUM_SEARCHERS = 8;
// Segments are written once; the commits list three of them at a time, so
// that the commits and reloads, not segment writing, fill the test.
constexpr int NUM_SEGMENTS = 20;
constexpr int WINDOW = 3;

TEST(ReaderStress, CommitsAreVisibleAfterReloadWhileSearchesRun) {
  const Index index = Index::create_in_ram(body_schema());
  auto built = index.reader_builder().reload_policy(ReloadPolicy::OnCommitWithDelay).try_into();
  ASSERT_TRUE(built.has_value());
  const IndexReader reader = std::move(*built);

  std::atomic<bool> done{false};
  std::mutex seen_mutex;
  std::map<std::uint64_t, SearcherGeneration::SegmentMap> seen;
  std::atomic<int> failures{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < NUM_SEARCHERS; ++t) {
    searchers.emplace_back([&] {
      std::uint64_t last_id = 0;
      while (!done.load()) {
        const Searcher searcher = reader.searcher();
        const SearcherGeneration& generation = searcher.generation();
        if (generation.generation_id() < last_id) ++failures;
        last_id = generation.generation_id();
        // Two of each segment's three documents say "common".
        if (count_hits(searcher, "common") != 2 * searcher.segment_readers().size()) ++failures;
        {
          const std::lock_guard lock(seen_mutex);
          const auto [it, inserted] = seen.emplace(generation.generation_id(), generation.segments());
          if (!inserted && it->second != generation.segments()) ++failures;
        }
      }
    });
  }

  // Commit i lists segments i, i + 1 and i + 2 (modulo their number), so
  // that each commit adds one segment and drops the oldest of the last.
  std::vector<SegmentMeta> written;
  for (int s = 0; s < NUM_SEGMENTS; ++s) {
    written.push_back(write_segment(index, {fmt::format("common g{}", s), "common", "other"}));
  }
  for (int i = 0; i < NUM_COMMITS; ++i) {
    std::vector<SegmentMeta> segments;
    for (int w = 0; w < WINDOW; ++w) segments.push_back(written[(i + w) % NUM_SEGMENTS]);
    commit(index, segments, static_cast<Opstamp>(i + 1));
    ASSERT_TRUE(reader.reload().has_value());
    const Searcher searcher = reader.searcher();
    EXPECT_EQ(count_hits(searcher, fmt::format("g{}", (i + WINDOW - 1) % NUM_SEGMENTS)), 1u) << "commit " << i;
    if (i > 0) {
      EXPECT_EQ(count_hits(searcher, fmt::format("g{}", (i - 1) % NUM_SEGMENTS)), 0u) << "commit " << i;
    }
  }
  done = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(seen.size(), 2u);
}

}  // namespace
}  // namespace tessary
