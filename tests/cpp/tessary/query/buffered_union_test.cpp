// The buffered union: its window across edges, seeks inside and beyond
// it, probes, the block and count walks, both combiners, term scorer
// members, and random walks against a set model.
#include "tessary/src/query/buffered_union.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tessary/src/query/intersect_scorers.h"
#include "tests/cpp/tessary/docset/docset_test_util.h"
#include "tests/cpp/tessary/query/term_postings_fixture.h"
#include "tests/cpp/tessary/query/vec_scorer.h"

namespace tessary::query {
namespace {

using docset::SeekDangerResult;
using testing::drain_scored;
using testing::vec_scorer;
using Scored = std::vector<std::pair<DocId, Score>>;
using SumUnion = BufferedUnionScorer<std::unique_ptr<Scorer>, SumCombiner>;
using CountUnion = BufferedUnionScorer<std::unique_ptr<Scorer>, DoNothingCombiner>;

template <ScoreCombiner C = SumCombiner>
BufferedUnionScorer<std::unique_ptr<Scorer>, C> union_of(const std::vector<std::vector<DocId>>& lists,
                                                         std::uint32_t num_docs = 100000) {
  std::vector<std::unique_ptr<Scorer>> members;
  Score score = 1.0f;
  for (const auto& list : lists) {
    members.push_back(vec_scorer(list, score));
    score *= 2.0f;  // member i scores 2^i, so a sum names its members
  }
  return BufferedUnionScorer<std::unique_ptr<Scorer>, C>::build(std::move(members), score_combiner_fn<C>(), num_docs);
}

TEST(BufferedUnion, EmptyMembersGiveAnExhaustedUnion) {
  SumUnion none = union_of({});
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.size_hint(), 0u);
  SumUnion empties = union_of({{}, {}});
  EXPECT_EQ(empties.doc(), TERMINATED);
  EXPECT_EQ(empties.size_hint(), 0u);  // no member left
  EXPECT_EQ(empties.advance(), TERMINATED);
  EXPECT_EQ(empties.count_including_deleted(), 0u);
  docset::CollectBlock block{};
  EXPECT_EQ(empties.fill_buffer(block), 0u);
}

TEST(BufferedUnion, SharedDocumentsAreHandedOutOnceAcrossWindows) {
  // Members more than 4096 apart: the window restarts at the smallest
  // remaining document each time.
  const std::vector<std::vector<DocId>> sorted = {{3, 5000, 5001, 20000}, {5, 4098, 5001, 9000}, {4099, 20000}};
  SumUnion u = union_of(sorted);
  EXPECT_EQ(drain_scored(u), (Scored{{3, 1.0f},
                                     {5, 2.0f},
                                     {4098, 2.0f},
                                     {4099, 4.0f},
                                     {5000, 1.0f},
                                     {5001, 3.0f},
                                     {9000, 2.0f},
                                     {20000, 5.0f}}));
  EXPECT_EQ(u.advance(), TERMINATED);
  CountUnion c = union_of<DoNothingCombiner>(sorted);
  EXPECT_EQ(drain_scored(c), (Scored{{3, 1.0f},
                                     {5, 1.0f},
                                     {4098, 1.0f},
                                     {4099, 1.0f},
                                     {5000, 1.0f},
                                     {5001, 1.0f},
                                     {9000, 1.0f},
                                     {20000, 1.0f}}));
  EXPECT_EQ(union_of(sorted).count_including_deleted(), 8u);
  // Sizes and costs from the members not yet drained.
  SumUnion sized = union_of({{1, 5000}, {3, 4, 6000}}, 10000);
  EXPECT_EQ(sized.cost(), 5u);
  EXPECT_EQ(sized.size_hint(), docset::estimate_union(std::vector<std::uint32_t>{2, 3}, 10000));
  EXPECT_EQ(union_of({{1, 2}, {3, 4, 5}}, 10).cost(), 0u);
}

TEST(BufferedUnion, SeekInsideAndBeyondTheWindow) {
  struct Case {
    const char* name;
    DocId advance_to;  // advance until at or past this first
    DocId target;
    DocId want;
    Scored rest;  // what follows, with scores
  };
  const std::vector<std::vector<DocId>> lists = {{0, 10, 64, 200, 4095, 9000}, {10, 130, 4095, 4096, 12000}};
  const Case cases[] = {
      {"at the current document", 10, 10, 10, {{64, 1}, {130, 2}, {200, 1}, {4095, 3}, {4096, 2}, {9000, 1}, {12000, 2}}},
      {"below it", 64, 5, 64, {{130, 2}, {200, 1}, {4095, 3}, {4096, 2}, {9000, 1}, {12000, 2}}},
      {"same word", 0, 11, 64, {{130, 2}, {200, 1}, {4095, 3}, {4096, 2}, {9000, 1}, {12000, 2}}},
      {"later word, skipping scores", 0, 131, 200, {{4095, 3}, {4096, 2}, {9000, 1}, {12000, 2}}},
      {"last slot of the window", 0, 4095, 4095, {{4096, 2}, {9000, 1}, {12000, 2}}},
      {"just beyond", 0, 4096, 4096, {{9000, 1}, {12000, 2}}},
      {"far beyond", 0, 8000, 9000, {{12000, 2}}},
      {"past every member", 0, 50000, TERMINATED, {}},
      {"to the end", 0, TERMINATED, TERMINATED, {}},
  };
  for (const Case& c : cases) {
    SumUnion u = union_of(lists);
    while (u.doc() < c.advance_to) u.advance();
    EXPECT_EQ(u.seek(c.target), c.want) << c.name;
    if (c.want != TERMINATED) {
      u.advance();
    }
    EXPECT_EQ(drain_scored(u), c.rest) << c.name;
  }
}

TEST(BufferedUnion, SeekDangerBeyondTheWindowAnswersTheSmallestBound) {
  struct Case {
    DocId target;
    SeekDangerResult want;
    DocId doc_after;  // the union's document after the answer
  };
  const Case cases[] = {
      {3, SeekDangerResult::found(), 3},                       // inside the window
      {4, SeekDangerResult::seek_lower_bound(5000), 5000},     // inside: positioned like seek
      {6000, SeekDangerResult::seek_lower_bound(7000), 3},     // beyond: window untouched
      {7000, SeekDangerResult::found(), 7000},                 // beyond, a member holds it
      {TERMINATED, SeekDangerResult::seek_lower_bound(TERMINATED), 3},
      {9000, SeekDangerResult::seek_lower_bound(TERMINATED), 3},
  };
  for (const Case& c : cases) {
    SumUnion u = union_of({{3, 5000, 8000}, {7000}});
    ASSERT_EQ(u.doc(), 3u);
    EXPECT_EQ(u.seek_danger(c.target), c.want) << c.target;
    EXPECT_EQ(u.doc(), c.doc_after) << c.target;
  }
  // After a missed probe the caller seeks to the bound, and the walk goes on
  // from there.
  SumUnion u = union_of({{3, 5000, 8000}, {7000}});
  ASSERT_EQ(u.seek_danger(6000), SeekDangerResult::seek_lower_bound(7000));
  EXPECT_EQ(u.seek(7000), 7000u);
  EXPECT_EQ(u.score(), 2.0f);
  EXPECT_EQ(drain_scored(u), (Scored{{7000, 2.0f}, {8000, 1.0f}}));
}

// A missed probe may leave an intersection member with only its driver on
// a document; the union must not take that document for a match.
TEST(BufferedUnion, ProbedIntersectionMembersAreNotMistakenForMatches) {
  std::vector<std::unique_ptr<Scorer>> pair;
  pair.push_back(vec_scorer({5000, 5100, 5200}, 1.0f));
  pair.push_back(vec_scorer({5000, 5150, 5200, 5300}, 1.0f));
  std::vector<std::unique_ptr<Scorer>> members;
  members.push_back(intersect_scorers(std::move(pair), 10000));
  members.push_back(vec_scorer({0, 5050}, 10.0f));
  SumUnion u = SumUnion::build(std::move(members), score_combiner_fn<SumCombiner>(), 10000);
  ASSERT_EQ(u.doc(), 0u);
  // 5001 is beyond the window [0, 4096): the intersection's driver moves to
  // 5100 and its other member misses it; the other member answers 5050.
  EXPECT_EQ(u.seek_danger(5001), SeekDangerResult::seek_lower_bound(5050));
  EXPECT_EQ(u.seek(5050), 5050u);
  EXPECT_EQ(drain_scored(u), (Scored{{5050, 10.0f}, {5200, 2.0f}}));

  // The same with a member that holds the target: the others are
  // repositioned before the window is rebuilt there.
  std::vector<std::unique_ptr<Scorer>> pair2;
  pair2.push_back(vec_scorer({5000, 5100, 5200}, 1.0f));
  pair2.push_back(vec_scorer({5000, 5150, 5200, 5300}, 1.0f));
  std::vector<std::unique_ptr<Scorer>> members2;
  members2.push_back(intersect_scorers(std::move(pair2), 10000));
  members2.push_back(vec_scorer({0, 5100}, 10.0f));
  SumUnion v = SumUnion::build(std::move(members2), score_combiner_fn<SumCombiner>(), 10000);
  EXPECT_EQ(v.seek_danger(5100), SeekDangerResult::found());
  EXPECT_EQ(v.doc(), 5100u);
  EXPECT_EQ(v.score(), 10.0f);
  EXPECT_EQ(drain_scored(v), (Scored{{5100, 10.0f}, {5200, 2.0f}}));
}

TEST(BufferedUnion, FillBufferAndCountMatchTheDefaultLoops) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<DocId>> lists(1 + rng() % 4);
    for (auto& list : lists) {
      const unsigned spread = 1 + static_cast<unsigned>(rng() % 300);
      for (DocId d = static_cast<DocId>(rng() % 50); d < 20000; d += 1 + static_cast<DocId>(rng() % spread)) {
        list.push_back(d);
      }
    }
    SumUnion fast = union_of(lists);
    SumUnion slow = union_of(lists);
    const DocId start = static_cast<DocId>(rng() % 10000);
    fast.seek(start);
    slow.seek(start);
    for (;;) {
      docset::CollectBlock a{};
      docset::CollectBlock b{};
      const std::size_t got = fast.fill_buffer(a);
      const std::size_t want = docset::default_fill_buffer(slow, b);
      ASSERT_EQ(got, want) << round;
      ASSERT_EQ(a, b) << round;
      ASSERT_EQ(fast.doc(), slow.doc()) << round;
      // Whatever came before, the scores handed out stay right.
      if (fast.doc() != TERMINATED) {
        ASSERT_EQ(fast.score(), slow.score()) << round;
      }
      if (got == 0) break;
      if (rng() % 3 == 0 && fast.doc() != TERMINATED) {
        ASSERT_EQ(fast.advance(), slow.advance());
        if (fast.doc() != TERMINATED) {
          ASSERT_EQ(fast.score(), slow.score());
        }
      }
    }
    SumUnion counted = union_of(lists);
    SumUnion walked = union_of(lists);
    const DocId from = static_cast<DocId>(rng() % 20000);
    counted.seek(from);
    walked.seek(from);
    EXPECT_EQ(counted.count_including_deleted(), docset::default_count_including_deleted(walked)) << round;
    EXPECT_EQ(counted.doc(), TERMINATED);
  }
}

// Term scorers held by value: the same documents and scores as the
// union through the scorer interface, and the f32 sums of their scores.
TEST(BufferedUnion, TermScorerMembers) {
  std::mt19937_64 rng(5);
  std::vector<testing::TermPostings> terms(3);
  std::vector<std::uint8_t> norms(12000);
  for (auto& id : norms) id = static_cast<std::uint8_t>(rng() % 60);
  for (auto& t : terms) {
    for (DocId d = 0; d < 12000; ++d) {
      if (rng() % 4 == 0) {
        t.docs.push_back(d);
        t.tfs.push_back(1 + static_cast<std::uint32_t>(rng() % 4));
      }
    }
  }
  const testing::TermPostingsFixture fx(terms, norms);
  std::vector<scoring::Bm25Weight> weights;
  for (std::size_t i = 0; i < 3; ++i) weights.push_back(fx.weight(i, 12.0f));
  std::vector<TermScorer> by_value;
  std::vector<std::unique_ptr<Scorer>> boxed;
  for (std::size_t i = 0; i < 3; ++i) {
    by_value.push_back(fx.scorer(i, weights[i]));
    boxed.push_back(std::make_unique<TermScorer>(fx.scorer(i, weights[i])));
  }
  auto direct = BufferedUnionScorer<TermScorer, SumCombiner>::build(std::move(by_value),
                                                                    score_combiner_fn<SumCombiner>(), 12000);
  auto generic = SumUnion::build(std::move(boxed), score_combiner_fn<SumCombiner>(), 12000);
  EXPECT_EQ(direct.cost(), terms[0].docs.size() + terms[1].docs.size() + terms[2].docs.size());
  // The model: member scores added in member order (no member runs out
  // before the last window, so the order never changes).
  std::map<DocId, Score> model;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < terms[i].docs.size(); ++j) model[terms[i].docs[j]] += fx.score(i, j, weights[i]);
  }
  const Scored got = drain_scored(direct);
  EXPECT_EQ(got, drain_scored(generic));
  ASSERT_EQ(got.size(), model.size());
  std::size_t i = 0;
  for (const auto& [doc, score] : model) {
    ASSERT_EQ(got[i].first, doc);
    ASSERT_NEAR(got[i].second, score, 1e-5f * score) << doc;
    ++i;
  }
}

// Random walks with advance, seek and probes: every position is the next
// document of the model, and each score the sum of the members there.
TEST(BufferedUnion, RandomWalksMatchTheSetModel) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<DocId>> lists(1 + rng() % 5);
    std::map<DocId, Score> model;
    const DocId max_doc = 100 + static_cast<DocId>(rng() % 30000);
    Score member_score = 1.0f;
    for (auto& list : lists) {
      const unsigned spread = 1 + static_cast<unsigned>(rng() % 2000);
      for (DocId d = static_cast<DocId>(rng() % 100); d < max_doc; d += 1 + static_cast<DocId>(rng() % spread)) {
        list.push_back(d);
        model[d] += member_score;
      }
      member_score *= 2.0f;
    }
    SumUnion u = union_of(lists, max_doc);
    const auto next = [&](DocId t) {
      const auto it = model.lower_bound(t);
      return it == model.end() ? TERMINATED : it->first;
    };
    DocId doc = u.doc();
    ASSERT_EQ(doc, next(0));
    while (doc != TERMINATED) {
      ASSERT_EQ(u.score(), model.at(doc)) << round << " doc " << doc;
      const DocId target = doc + 1 + static_cast<DocId>(rng() % 6000);
      const DocId previous = doc;
      switch (rng() % 3) {
        case 0:
          doc = u.advance();
          ASSERT_EQ(doc, next(previous + 1)) << round;
          break;
        case 1:
          doc = u.seek(target);
          ASSERT_EQ(doc, next(target)) << round;
          break;
        default: {
          const SeekDangerResult r = u.seek_danger(target);
          if (next(target) == target) {
            ASSERT_TRUE(r.is_found()) << round;
            doc = u.doc();
            ASSERT_EQ(doc, target);
          } else {
            ASSERT_FALSE(r.is_found()) << round;
            ASSERT_GT(r.lower_bound(), target);
            ASSERT_LE(r.lower_bound(), next(target));
            doc = u.seek(r.lower_bound());
            ASSERT_EQ(doc, next(target)) << round;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessary::query
