// The term scorer over postings written by the serializer: scores and
// explanations against BM25 directly, the block operations, and the
// single-term block-max loop against an exhaustive walk.
#include "tessary/src/query/term_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::query {
namespace {

using postings::testing::Bytes;
using postings::testing::TermInput;
using postings::testing::write_field;

struct Fixture {
  std::uint32_t max_doc = 0;
  Bytes norm_ids;
  TermInput term{"t", {}};
  // The field's token count given to the writer: with max_doc, the
  // average length its block pairs are chosen under.
  std::uint64_t tokens = 0;
  postings::testing::WrittenField written;

  fieldnorm::FieldNormReader norms() const { return fieldnorm::FieldNormReader::from_bytes(OwnedBytes(norm_ids)); }
  void write() {
    written = write_field(postings::testing::layouts_schema(), postings::testing::FREQ, {term}, norms(), tokens);
  }
  // Scored as a search under `weight` reads this segment: the block pairs
  // through the bound of the segment's own average.
  TermScorer scorer(const scoring::Bm25Weight& weight, bool with_norms = true) const {
    if (!with_norms) {
      return TermScorer(postings::testing::open_postings(written, 0, IndexRecordOption::WithFreqs),
                        fieldnorm::FieldNormReader::constant(max_doc, 1), weight);
    }
    return TermScorer(postings::testing::open_postings(written, 0, IndexRecordOption::WithFreqs), norms(), weight,
                      BlockMaxBound(weight, static_cast<float>(tokens) / static_cast<float>(max_doc)));
  }
};

// A term in about a third of `max_doc` documents, with varied lengths and
// frequencies (a few very frequent).
Fixture random_fixture(std::uint64_t seed, std::uint32_t max_doc) {
  std::mt19937_64 rng(seed);
  Fixture f;
  f.max_doc = max_doc;
  f.norm_ids.resize(max_doc);
  for (auto& id : f.norm_ids) id = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() % 256 : 5 + rng() % 40);
  for (DocId d = 0; d < max_doc; ++d) {
    if (rng() % 3 != 0) continue;
    f.term.docs.push_back(d);
    f.term.tfs.push_back(rng() % 25 == 0 ? 50 + static_cast<std::uint32_t>(rng() % 400)
                                        : 1 + static_cast<std::uint32_t>(rng() % 5));
  }
  // Segment average 20: searches at 1 and 10 read its pairs below it, 300
  // above it.
  f.tokens = 20ull * max_doc;
  f.write();
  return f;
}

TEST(TermScorer, ScoresAndExplainsEachDocumentWithBm25) {
  const Fixture f = random_fixture(1, 3000);
  const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(f.term.docs.size(), f.max_doc, 17.5f);
  for (const bool with_norms : {true, false}) {
    TermScorer scorer = f.scorer(weight, with_norms);
    EXPECT_EQ(scorer.kind(), ScorerKind::Term);
    EXPECT_EQ(scorer.size_hint(), f.term.docs.size());
    EXPECT_EQ(scorer.cost(), f.term.docs.size());
    std::size_t i = 0;
    for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance(), ++i) {
      ASSERT_EQ(d, f.term.docs[i]);
      // Without a norms section every document counts as length 1.
      const std::uint8_t id = with_norms ? f.norm_ids[d] : 1;
      ASSERT_EQ(scorer.score(), weight.score(id, f.term.tfs[i])) << d;
      if (i % 97 == 0) {
        const scoring::Explanation e = scorer.explain();
        EXPECT_EQ(e.value(), scorer.score());
        EXPECT_EQ((*e.details())[2].details()->at(3).value(),
                  static_cast<float>(fieldnorm::id_to_fieldnorm(id)));
      }
    }
    EXPECT_EQ(i, f.term.docs.size());
  }
}

// The block copy must give exactly what the one-document-at-a-time loop
// gives, from any position, across block edges and at the end.
TEST(TermScorer, FillBufferMatchesTheDefaultLoop) {
  std::mt19937_64 rng(6);
  for (const std::size_t n : {1u, 63u, 64u, 127u, 128u, 129u, 256u, 300u, 1000u}) {
    Fixture f;
    f.max_doc = 5000;
    f.norm_ids.assign(5000, 3);
    DocId doc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      doc += 1 + static_cast<DocId>(rng() % 4);
      f.term.docs.push_back(doc);
      f.term.tfs.push_back(1);
    }
    f.tokens = 3 * 5000;
    f.write();
    const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(n, 5000, 3.0f);
    for (int start = 0; start < 6; ++start) {
      const DocId target = start == 0 ? 0 : static_cast<DocId>(rng() % (doc + 2));
      TermScorer fast = f.scorer(weight);
      TermScorer slow = f.scorer(weight);
      fast.seek(target);
      slow.seek(target);
      for (;;) {
        docset::CollectBlock a{};
        docset::CollectBlock b{};
        const std::size_t got = fast.fill_buffer(a);
        const std::size_t want = docset::default_fill_buffer(slow, b);
        ASSERT_EQ(got, want) << "n " << n << " from " << target;
        ASSERT_EQ(a, b) << "n " << n << " from " << target;
        ASSERT_EQ(fast.doc(), slow.doc());
        if (got == 0) break;
      }
    }
  }
}

TEST(TermScorer, BlockOperationsFollowTheSkipData) {
  // 300 documents: two full blocks and a tail of 44.
  Fixture f;
  f.max_doc = 1000;
  f.norm_ids.assign(1000, 10);
  for (DocId i = 0; i < 300; ++i) {
    f.term.docs.push_back(3 * i);
    f.term.tfs.push_back(1 + i % 3);
  }
  f.tokens = 10 * 1000;
  f.write();
  const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(300, 1000, 10.0f);
  TermScorer scorer = f.scorer(weight);
  EXPECT_EQ(scorer.last_doc_in_block(), 3u * 127);
  // The bound of a full block is its stored pair: length 10, frequency 3.
  EXPECT_EQ(scorer.block_max_score(), weight.score(10, 3));
  scorer.seek_block(3 * 127 + 1);
  EXPECT_EQ(scorer.last_doc_in_block(), 3u * 255);
  // Only the skip data moved: the decoded block still answers.
  EXPECT_EQ(scorer.doc(), 0u);
  // A target the skip position already covers, or one behind it, moves
  // nothing.
  for (const DocId covered : {DocId{0}, DocId{3 * 127 + 1}, DocId{3 * 255}}) {
    scorer.seek_block(covered);
    EXPECT_EQ(scorer.last_doc_in_block(), 3u * 255) << covered;
    EXPECT_EQ(scorer.doc(), 0u) << covered;
  }
  EXPECT_EQ(scorer.seek(3 * 127 + 1), 3u * 128);
  scorer.seek_block(3 * 255 + 1);
  EXPECT_EQ(scorer.last_doc_in_block(), TERMINATED);
  // The tail, not decoded yet: the weight's bound.
  EXPECT_EQ(scorer.block_max_score(), weight.max_score());
  EXPECT_EQ(scorer.seek(3 * 256), 3u * 256);
  EXPECT_EQ(scorer.block_max_score(), weight.score(10, 3));
  EXPECT_FALSE(scorer.corrupted());
}

// Asking for the bound of a far block moves only the skip data: the
// documents of the decoded block and of every block between it and the far
// one must still come, in order and with their frequencies, whichever way
// the cursor moves next.
TEST(TermScorer, MovesAfterAFarBlockBoundVisitEveryDocument) {
  // 1,000 documents: seven full blocks and a tail of 104.
  Fixture f;
  f.max_doc = 3000;
  f.norm_ids.assign(3000, 10);
  for (DocId i = 0; i < 1000; ++i) {
    f.term.docs.push_back(3 * i);
    f.term.tfs.push_back(1 + i % 5);
  }
  f.tokens = 10 * 3000;
  f.write();
  const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(1000, 3000, 10.0f);
  enum class Walk { Advance, FillBuffer };
  struct Case {
    const char* name;
    DocId start;                     // the cursor's document before the bounds are asked
    std::vector<DocId> bounds_at;    // `seek_block` targets, then `block_max_score`
    DocId seek_to;                   // 0: no seek after them
    Walk walk;
  };
  const std::vector<Case> cases = {
      {"advance from the first block past a bound four blocks on", 0, {3 * 500}, 0, Walk::Advance},
      {"advance from the last slot of a block", 3 * 127, {3 * 600}, 0, Walk::Advance},
      {"advance after a bound of the tail", 3 * 5, {3 * 999}, 0, Walk::Advance},
      {"advance after two bounds, each further on", 3 * 130, {3 * 300, 3 * 700}, 0, Walk::Advance},
      {"copy blocks after a far bound", 3 * 40, {3 * 650}, 0, Walk::FillBuffer},
      {"seek within the decoded block", 3 * 10, {3 * 500}, 3 * 100 + 1, Walk::Advance},
      {"seek to a block between the decoded and the far one", 3 * 10, {3 * 700}, 3 * 300 + 2, Walk::Advance},
      {"seek into the far block", 3 * 10, {3 * 500}, 3 * 520, Walk::Advance},
      {"seek past the far block", 3 * 10, {3 * 300}, 3 * 900, Walk::Advance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermScorer scorer = f.scorer(weight);
    ASSERT_EQ(scorer.seek(c.start), c.start);
    for (const DocId target : c.bounds_at) {
      scorer.seek_block(target);
      ASSERT_GE(scorer.last_doc_in_block(), target);
      EXPECT_LE(scorer.block_max_score(), weight.max_score());
    }
    // The decoded block still answers for the current document.
    ASSERT_EQ(scorer.doc(), c.start);
    ASSERT_EQ(scorer.term_freq(), 1 + c.start / 3 % 5);
    DocId first = c.start;
    if (c.seek_to != 0) {
      first = (c.seek_to + 2) / 3 * 3;
      ASSERT_EQ(scorer.seek(c.seek_to), first);
    }
    std::vector<DocId> want;
    for (DocId d = first; d < 3000; d += 3) want.push_back(d);
    std::vector<DocId> got;
    if (c.walk == Walk::Advance) {
      for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
        ASSERT_EQ(scorer.term_freq(), 1 + d / 3 % 5) << d;
        got.push_back(d);
      }
    } else {
      docset::CollectBlock buffer{};
      for (std::size_t n = buffer.size(); n == buffer.size();) {
        n = scorer.fill_buffer(buffer);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(scorer.corrupted());
  }
}

TEST(TermScorer, BlockMaxScoreBoundsEveryScoreOfItsBlock) {
  const Fixture f = random_fixture(2, 4000);
  for (const float avgdl : {1.0f, 10.0f, 300.0f}) {
    for (const float boost : {1.0f, 2.5f}) {
      const scoring::Bm25Weight weight =
          scoring::Bm25Weight::for_one_term(f.term.docs.size(), f.max_doc, avgdl).boost_by(boost);
      TermScorer scorer = f.scorer(weight);
      for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
        ASSERT_LE(scorer.score(), scorer.block_max_score()) << "doc " << d << " avgdl " << avgdl;
        ASSERT_LE(scorer.block_max_score(), weight.max_score());
      }
    }
  }
}

// The whole-list bound read from the skip data bounds every later score,
// is never looser than the weight's own bound, and leaves the cursor where
// it was; on a list of several blocks it is strictly tighter.
TEST(TermScorer, MaxScoreOverBlocksBoundsEveryLaterScore) {
  const Fixture f = random_fixture(6, 4000);
  for (const float avgdl : {1.0f, 10.0f, 300.0f}) {
    const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(f.term.docs.size(), f.max_doc, avgdl);
    std::vector<Score> later_best;  // the best score from each document on
    TermScorer walk = f.scorer(weight);
    for (DocId d = walk.doc(); d != TERMINATED; d = walk.advance()) later_best.push_back(walk.score());
    for (std::size_t i = later_best.size() - 1; i-- > 0;) later_best[i] = std::max(later_best[i], later_best[i + 1]);

    TermScorer scorer = f.scorer(weight);
    std::size_t i = 0;
    for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance(), ++i) {
      if (i % 50 != 0) continue;
      const Score bound = scorer.max_score_over_blocks();
      ASSERT_GE(bound, later_best[i]) << "doc " << d << " avgdl " << avgdl;
      ASSERT_LE(bound, weight.max_score());
      ASSERT_EQ(scorer.doc(), d);
    }
  }
  // Full blocks of length 10 and frequencies up to 3, then a tail of
  // frequency 1: the stored pair's score, well below the weight's bound.
  Fixture blocks;
  blocks.max_doc = 1000;
  blocks.norm_ids.assign(1000, 10);
  for (DocId i = 0; i < 300; ++i) {
    blocks.term.docs.push_back(3 * i);
    blocks.term.tfs.push_back(i < 256 ? 1 + i % 3 : 1);
  }
  blocks.tokens = 10 * 1000;
  blocks.write();
  const scoring::Bm25Weight blocks_weight = scoring::Bm25Weight::for_one_term(300, 1000, 10.0f);
  TermScorer over_blocks = blocks.scorer(blocks_weight);
  EXPECT_EQ(over_blocks.max_score_over_blocks(), blocks_weight.score(10, 3));
  EXPECT_LT(over_blocks.max_score_over_blocks(), blocks_weight.max_score());
  // From the tail on: its exact best score.
  EXPECT_EQ(over_blocks.seek(3 * 256), 3u * 256);
  EXPECT_EQ(over_blocks.max_score_over_blocks(), blocks_weight.score(10, 1));

  // A list of one tail block, decoded when opened: its exact best score.
  Fixture small;
  small.max_doc = 50;
  small.norm_ids.assign(50, 12);
  small.norm_ids[7] = 3;
  small.term = TermInput{"t", {2, 7, 30}, {4, 1, 2}};
  small.tokens = 10 * 50;
  small.write();
  const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(3, 50, 10.0f);
  EXPECT_EQ(small.scorer(weight).max_score_over_blocks(),
            std::max({weight.score(12, 4), weight.score(3, 1), weight.score(12, 2)}));
  // The same once the tail's own bound is cached, and the cursor stays.
  TermScorer cached = small.scorer(weight);
  EXPECT_EQ(cached.advance(), 7u);
  EXPECT_EQ(cached.block_max_score(), std::max({weight.score(12, 4), weight.score(3, 1), weight.score(12, 2)}));
  EXPECT_EQ(cached.max_score_over_blocks(), cached.block_max_score());
  EXPECT_EQ(cached.doc(), 7u);
}

struct Hit {
  DocId doc;
  Score score;
};

// The top k by score (ties: lower doc first) of every document.
std::vector<Hit> exhaustive_top_k(TermScorer scorer, std::size_t k) {
  std::vector<Hit> all;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) all.push_back({d, scorer.score()});
  std::stable_sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  all.resize(std::min(k, all.size()));
  return all;
}

// A top-k collector over the block-max loop: it answers the k-th best
// score once it holds k hits.
std::vector<Hit> pruned_top_k(TermScorer scorer, std::size_t k) {
  const auto worse = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && a.doc < b.doc); };
  std::priority_queue<Hit, std::vector<Hit>, decltype(worse)> heap(worse);
  block_wand_single_scorer(scorer, std::numeric_limits<float>::lowest(), [&](DocId doc, Score score) {
    heap.push({doc, score});
    if (heap.size() > k) heap.pop();
    return heap.size() == k ? heap.top().score : std::numeric_limits<float>::lowest();
  });
  std::vector<Hit> out;
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The segment's average is 20: a search over it alone (20), and searches
// whose average over other segments is shorter (2) or longer (200).
TEST(TermScorer, BlockMaxLoopFindsTheExhaustiveTopK) {
  for (const std::uint64_t seed : {3u, 4u, 5u}) {
    const Fixture f = random_fixture(seed, 5000);
    for (const float avgdl : {20.0f, 2.0f, 200.0f}) {
      const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(f.term.docs.size(), f.max_doc, avgdl);
      for (const std::size_t k : {1u, 10u, 200u}) {
        const std::vector<Hit> expected = exhaustive_top_k(f.scorer(weight), k);
        const std::vector<Hit> got = pruned_top_k(f.scorer(weight), k);
        ASSERT_EQ(got.size(), expected.size()) << seed << " avgdl " << avgdl << " k " << k;
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Equal scores may come from different documents.
          EXPECT_EQ(got[i].score, expected[i].score) << seed << " avgdl " << avgdl << " k " << k << " rank " << i;
        }
      }
    }
  }
}

TEST(TermScorer, BlockMaxLoopThresholdEdges) {
  Fixture f;
  f.max_doc = 600;
  f.norm_ids.assign(600, 20);
  for (DocId i = 0; i < 300; ++i) {
    f.term.docs.push_back(2 * i);
    f.term.tfs.push_back(i == 150 ? 9 : 1);
  }
  f.tokens = 20 * 600;
  f.write();
  const scoring::Bm25Weight weight = scoring::Bm25Weight::for_one_term(300, 600, 20.0f);

  // Above every bound: no call, and the loop ends on the last block.
  std::vector<DocId> reported;
  TermScorer above = f.scorer(weight);
  block_wand_single_scorer(above, weight.max_score() * 2.0f, [&](DocId d, Score s) {
    reported.push_back(d);
    return s;
  });
  EXPECT_TRUE(reported.empty());

  // A threshold equal to the best document's score reports nothing either,
  // and no block whose bound equals it is decoded: of the three blocks only
  // the first (decoded on opening) and the tail (no stored bound) are.
  TermScorer equal = f.scorer(weight);
  block_wand_single_scorer(equal, weight.score(20, 9), [&](DocId d, Score s) {
    reported.push_back(d);
    return s;
  });
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(equal.postings().block_cursor().decode_count(), 2u);

  // Just below it: only that document, in the second block.
  TermScorer below = f.scorer(weight);
  block_wand_single_scorer(below, std::nextafter(weight.score(20, 9), 0.0f), [&](DocId d, Score s) {
    reported.push_back(d);
    return s;
  });
  EXPECT_EQ(reported, std::vector<DocId>{300});
}

}  // namespace
}  // namespace tessary::query
