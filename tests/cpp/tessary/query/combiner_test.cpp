// Score combiners, and their factories called from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tessary/src/query/score_combiner.h"

namespace tessary::query {
namespace {

// Checks that the summing combiner adds scores in f32 in update order, and that the do-nothing one
// answers 1 without reading the scorer. FixedScorer feeds both a known score and counts the calls
// to score(), so a combiner's reads show from outside. The last test shares one factory of each
// kind between threads, while each thread builds its own combiners and scorers.
class FixedScorer final : public Scorer {
 public:
  explicit FixedScorer(Score score) : score_(score) {}
  DocId advance() override { return TERMINATED; }
  [[nodiscard]] DocId doc() const override { return 0; }
  [[nodiscard]] std::uint32_t size_hint() const override { return 1; }
  [[nodiscard]] Score score() override {
    ++asked;
    return score_;
  }
  int asked = 0;

 private:
  Score score_;
};

TEST(ScoreCombiner, SumAddsInUpdateOrder) {
  struct Case {
    std::vector<Score> scores;
    Score expected;
  };
  const Case cases[] = {
      {{}, 0.0f},
      {{0.1f, 0.2f, 0.3f}, (0.1f + 0.2f) + 0.3f},
      {{0.3f, 0.2f, 0.1f}, (0.3f + 0.2f) + 0.1f},
      // The order decides the result: 1 is lost beside 1e8 but not after
      // the two cancel.
      {{1e8f, 1.0f, -1e8f}, 0.0f},
      {{1e8f, -1e8f, 1.0f}, 1.0f},
  };
  for (const Case& c : cases) {
    SumCombiner combiner;
    for (const Score s : c.scores) {
      FixedScorer scorer(s);
      combiner.update(scorer);
    }
    EXPECT_EQ(combiner.score(), c.expected);
    // Clearing has to bring back the empty sum, so that one combiner can serve one document after
    // another.
    combiner.clear();
    EXPECT_EQ(combiner.score(), 0.0f);
  }
}

TEST(ScoreCombiner, DoNothingNeverAsksAndScoresOne) {
  DoNothingCombiner combiner;
  EXPECT_EQ(combiner.score(), 1.0f);
  FixedScorer scorer(5.0f);
  combiner.update(scorer);
  combiner.update(scorer);
  EXPECT_EQ(scorer.asked, 0);
  EXPECT_EQ(combiner.score(), 1.0f);
  combiner.clear();
  EXPECT_EQ(combiner.score(), 1.0f);
}

TEST(ScoreCombinerConcurrency, FactoriesServeSeveralThreads) {
  const ScoreCombinerFn<SumCombiner> sum_fn = score_combiner_fn<SumCombiner>();
  const ScoreCombinerFn<DoNothingCombiner> nothing_fn = score_combiner_fn<DoNothingCombiner>();
  constexpr int THREADS = 4;
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own element of wrong, so no lock is needed, and the joins come before the read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        SumCombiner sum = sum_fn();
        if (sum.score() != 0.0f) ++wrong[t];
        FixedScorer scorer(static_cast<Score>(i));
        sum.update(scorer);
        if (sum.score() != static_cast<Score>(i)) ++wrong[t];
        if (nothing_fn().score() != 1.0f) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
}

}  // namespace
}  // namespace tessary::query
