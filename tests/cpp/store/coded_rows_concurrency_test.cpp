// Searches of a kept filter answer on several threads while one of them
// replaces the coded block with its grouped copy; kept apart from the other
// coded-rows tests so that the ThreadSanitizer build compiles only this one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/coded_rows.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/search.h"
#include "tests/cpp/store/coded_rows_fixtures.h"

namespace quorvex::store {
namespace {

using coded_fixtures::KeptMatches;
using coded_fixtures::kept_matches;

TEST(FilterMatchesTest, ConcurrentSearchesWhileTheCodedBlockIsGroupedGetTheExactAnswer) {
  // Searches on four threads load the block (for a scan and for an outlook
  // of one) while one of them replaces it with its grouped copy.
  const std::unique_ptr<KeptMatches> kept = kept_matches();
  std::vector<Candidates> want;
  for (const auto& query : kept->queries) {
    want.push_back(exact_scan_slots(kept->records, query, 10, Metric::L2, kept->slots));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < FilterMatches::GROUP_AFTER_SCANS / 2; ++i) {
        const std::size_t q = (i + static_cast<std::uint32_t>(t)) % kept->queries.size();
        if (kept->matches.exact_top_k(kept->records, kept->queries[q], 10, Metric::L2, true) != want[q]) ++wrong;
        // The groups are read for an outlook while the block may be replaced.
        const std::optional<CodedRows::Outlook> outlook = kept->matches.scan_outlook(kept->queries[q], 10);
        if (outlook.has_value() && outlook->rows_read > kept->slots.size()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(kept->matches.gathered->coded.load()->group_count(), 0u);
}

}  // namespace
}  // namespace quorvex::store
