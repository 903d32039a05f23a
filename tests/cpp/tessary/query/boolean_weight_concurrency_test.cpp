// One boolean weight serving several segments from several threads at once,
// as a searcher's executor runs it: every thread sees what a lone walk sees.
#include <gtest/gtest.h>

#include <thread>

#include "tests/cpp/tessary/query/boolean_test_util.h"

namespace tessary::query {
namespace {

using testing::Clauses;
using testing::TextCorpus;

// Walks each segment once on the main thread for reference, then lets four threads share the same
// weight and readers. Results are compared only after the joins.
TEST(BooleanWeightConcurrency, SegmentsFromSeveralThreads) {
  TextCorpus corpus;
  for (int s = 0; s < 4; ++s) {
    std::vector<std::string> texts;
    // Only the "a b" texts survive the exclusion of "c": 200, 134, 100 and 80 documents in the
    // four segments. The differing results make a mix-up between segments visible.
    for (int d = 0; d < 400; ++d) texts.push_back(d % (s + 2) == 0 ? "a b" : d % 3 == 0 ? "b c" : "c a");
    corpus.add_segment(texts, {1, 7});
  }
  Clauses clauses;
  clauses.emplace_back(Occur::Should, corpus.term_weight("a"));
  clauses.emplace_back(Occur::Should, corpus.term_weight("b"));
  clauses.emplace_back(Occur::MustNot, corpus.term_weight("c"));
  const auto weight = testing::boolean(std::move(clauses), 1);
  std::vector<std::vector<std::pair<DocId, Score>>> alone(corpus.num_segments());
  for (std::size_t s = 0; s < corpus.num_segments(); ++s) {
    auto scored = testing::scored(*weight, corpus.reader(s));
    ASSERT_TRUE(scored.has_value());
    alone[s] = *scored;
  }
  std::vector<std::vector<std::vector<std::pair<DocId, Score>>>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // `t` is copied because the loop changes it while threads run; the rest outlives the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t s = 0; s < corpus.num_segments(); ++s) {
          auto scored = testing::scored(*weight, corpus.reader((s + t) % corpus.num_segments()));
          // Each thread appends to its own `seen[t]`, and the outer vector is already sized, so no
          // lock is needed. A failed walk leaves an empty list, which cannot equal the reference.
          seen[t].push_back(scored ? *scored : std::vector<std::pair<DocId, Score>>{});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      // Undoes the thread's starting offset: for t = 1, i = 3 the segment walked was (3 + 1) % 4 =
      // 0.
      EXPECT_EQ(seen[t][i], alone[(i % corpus.num_segments() + t) % corpus.num_segments()]) << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace tessary::query
