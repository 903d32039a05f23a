// The loops weights use to walk a segment: buffered blocks, scored walk and
// the pruning walk with its threshold rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/docset_loops.h"
#include "tests/cpp/tessary/docset/docset_test_util.h"

namespace tessary::query {
namespace {

using docset::testing::iota_docs;

// A scorer over given (doc, score) pairs.
class ListScorer final : public Scorer {
 public:
  explicit ListScorer(std::vector<std::pair<DocId, Score>> hits) : hits_(std::move(hits)) {}
  DocId advance() override {
    // The position stops at the size of the list, so advancing an exhausted scorer again still
    // answers TERMINATED.
    if (pos_ < hits_.size()) ++pos_;
    return doc();
  }
  [[nodiscard]] DocId doc() const override { return pos_ < hits_.size() ? hits_[pos_].first : TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(hits_.size()); }
  // Valid only while doc() is not TERMINATED, because the position is then an index into the list.
  [[nodiscard]] Score score() override { return hits_[pos_].second; }

 private:
  std::vector<std::pair<DocId, Score>> hits_;
  std::size_t pos_ = 0;
};

TEST(DocSetLoops, BufferedWalkEndsWithAShortBlock) {
  struct Case {
    std::uint32_t max_doc;
    std::vector<std::size_t> block_sizes;
  };
  // A block with fewer than 64 documents, possibly none, ends the walk. So 65 documents give
  // blocks of 64 and 1, while exactly 64 give a full block followed by an empty one.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {65, {64, 1}}, {128, {64, 64, 0}}, {200, {64, 64, 64, 8}},
  };
  for (const Case& c : cases) {
    AllScorer scorer(c.max_doc);
    docset::CollectBlock buffer{};
    std::vector<std::size_t> sizes;
    std::vector<DocId> seen;
    for_each_docset_buffered(scorer, buffer, [&](std::span<const DocId> docs) {
      sizes.push_back(docs.size());
      // The span does not own its ids, so they are copied out before the callback returns.
      seen.insert(seen.end(), docs.begin(), docs.end());
    });
    EXPECT_EQ(sizes, c.block_sizes) << c.max_doc;
    EXPECT_EQ(seen, iota_docs(0, c.max_doc)) << c.max_doc;
  }
}

TEST(DocSetLoops, ScoredWalkReportsEveryDocument) {
  ListScorer scorer({{2, 0.5f}, {3, std::nanf("")}, {10, -1.0f}});
  std::vector<DocId> docs;
  std::vector<Score> scores;
  for_each_scorer(scorer, [&](DocId d, Score s) {
    docs.push_back(d);
    scores.push_back(s);
  });
  EXPECT_EQ(docs, (std::vector<DocId>{2, 3, 10}));
  EXPECT_EQ(scores[0], 0.5f);
  // NaN is unequal to itself, so this score needs isnan where its neighbours can use plain
  // equality.
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_EQ(scores[2], -1.0f);
}

TEST(DocSetLoops, PruningReportsOnlyStrictlyGreaterScores) {
  // This is the most negative finite float. A score equal to it is not strictly greater, and NaN
  // compares false with everything, so the first case reports only documents 1 and 4.
  const float lowest = std::numeric_limits<float>::lowest();
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    Score threshold;
    std::vector<std::pair<DocId, Score>> hits;
    // What the callback answers, per report; the rest keep the threshold.
    std::vector<Score> answers;
    std::vector<DocId> reported;
  };
  const Case cases[] = {
      {"lowest finite threshold", lowest, {{1, 0.0f}, {2, lowest}, {3, nan}, {4, -1e30f}}, {}, {1, 4}},
      {"equal is not enough", 2.0f, {{1, 2.0f}, {2, 2.5f}, {3, 2.0f}}, {}, {2}},
      {"answers raise the bar", 0.0f, {{1, 1.0f}, {2, 1.5f}, {3, 3.0f}, {4, 4.0f}}, {2.0f, 10.0f}, {1, 3}},
      // Whatever the answer: a lower one lets lower scores through again.
      {"answers may lower it", 5.0f, {{1, 6.0f}, {2, 1.0f}, {3, 0.5f}}, {0.75f}, {1, 2}},
      {"a NaN answer stops every report", 0.0f, {{1, 1.0f}, {2, 5.0f}}, {nan}, {1}},
  };
  // In the raising case, document 1 passes the bar of 0.0 and answers 2.0, which drops 1.5.
  // Document 3 passes with 3.0 and answers 10.0, which drops 4.0.
  for (const Case& c : cases) {
    ListScorer scorer(c.hits);
    std::vector<DocId> reported;
    Score current = c.threshold;
    for_each_pruning_scorer(scorer, c.threshold, [&](DocId d, Score) {
      // The number of reports so far is the index of this report's answer, so it has to be read
      // before the push below. Once the answers run out, the last one stays in force.
      if (reported.size() < c.answers.size()) current = c.answers[reported.size()];
      reported.push_back(d);
      return current;
    });
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace tessary::query
