// The all, empty, boost and constant scorers as doc sets and as scorers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tessary/src/docset/bitset_docset.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/boost_scorer.h"
#include "tessary/src/query/const_scorer.h"
#include "tessary/src/query/empty_scorer.h"
#include "tests/cpp/tessary/docset/docset_test_util.h"

namespace tessary::query {
namespace {

using docset::CollectBlock;
using docset::testing::alive_set;
using docset::testing::drain;
using docset::testing::iota_docs;

// Drives the all, empty, boost and constant scorers directly, without queries or segments, through
// walks, seeks, probes, block fills and counts. These operations share one forward-only position,
// so what a call answers depends on the calls before it, and several tests build a fresh scorer
// for each count. fills_of drains a scorer block by block and keeps the final 0 in its list, so an
// exhausted scorer gives {0}. ProbeScorer stands inside a wrapper and counts the calls that reach
// it.
std::vector<std::size_t> fills_of(Scorer& scorer, std::vector<DocId>& seen) {
  std::vector<std::size_t> fills;
  for (;;) {
    CollectBlock block{};
    const std::size_t n = scorer.fill_buffer(block);
    fills.push_back(n);
    seen.insert(seen.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) return fills;
  }
}

TEST(AllScorer, FillBufferFastPathOnlyWhenTheBlockEndsBelowMaxDoc) {
  struct Case {
    std::uint32_t max_doc;
    DocId start;
    std::vector<std::size_t> fills;
  };
  // The borders lie where start + 64 meets max_doc. From 136 of 200 the block ends exactly at 200
  // and is full, with nothing after it; from 135 one document is left for a second block.
  const Case cases[] = {
      {0, 0, {0}},           {1, 0, {1, 0}},         {63, 0, {63, 0}},  {64, 0, {64, 0}},
      {65, 0, {64, 1, 0}},   {129, 0, {64, 64, 1, 0}}, {200, 190, {10, 0}}, {200, 136, {64, 0}},
      {200, 135, {64, 1, 0}},
  };
  for (const Case& c : cases) {
    AllScorer scorer(c.max_doc);
    // A start of 0 needs no seek, and with max_doc 0 the seek could not return 0, because the
    // scorer is already at TERMINATED.
    if (c.start != 0) {
      ASSERT_EQ(scorer.seek(c.start), c.start);
    }
    std::vector<DocId> seen;
    EXPECT_EQ(fills_of(scorer, seen), c.fills) << "max_doc " << c.max_doc << " from " << c.start;
    EXPECT_EQ(seen, iota_docs(c.max_doc == 0 ? 0 : c.start, c.max_doc)) << c.max_doc;
    EXPECT_EQ(scorer.doc(), TERMINATED);
  }
}

TEST(AllScorer, WalksSeeksAndCounts) {
  AllScorer empty(0);
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.count_including_deleted(), 0u);

  AllScorer one(1);
  EXPECT_EQ(one.doc(), 0u);
  EXPECT_EQ(one.score(), 1.0f);
  EXPECT_EQ(one.advance(), TERMINATED);
  // Advancing an exhausted scorer is allowed and leaves it at the end.
  EXPECT_EQ(one.advance(), TERMINATED);

  AllScorer scorer(100);
  EXPECT_EQ(scorer.size_hint(), 100u);
  EXPECT_EQ(scorer.cost(), 100u);
  EXPECT_EQ(scorer.seek(40), 40u);
  EXPECT_EQ(scorer.seek(99), 99u);
  EXPECT_EQ(scorer.seek(100), TERMINATED);
  AllScorer counted(100);
  counted.seek(30);
  // The count starts at the current document and includes it: 30 to 99 is 70 documents. It also
  // uses up the scorer, hence a new one for each check.
  EXPECT_EQ(counted.count_including_deleted(), 70u);
  AllScorer alive(100);
  // The list names the deleted documents, so 100 - 3 = 97 are alive.
  EXPECT_EQ(alive.count(alive_set(100, {0, 50, 99})), 97u);
  EXPECT_EQ(alive.doc(), TERMINATED);
  AllScorer danger(100);
  EXPECT_EQ(danger.seek_danger(7), docset::SeekDangerResult::found());
  EXPECT_EQ(danger.seek_danger(100), docset::SeekDangerResult::seek_lower_bound(TERMINATED));
}

TEST(EmptyScorer, IsExhaustedFromTheStart) {
  EmptyScorer scorer;
  EXPECT_EQ(scorer.doc(), TERMINATED);
  EXPECT_EQ(scorer.advance(), TERMINATED);
  EXPECT_EQ(scorer.size_hint(), 0u);
  EXPECT_EQ(scorer.cost(), 0u);
  EXPECT_EQ(scorer.score(), 0.0f);
  CollectBlock block{};
  EXPECT_EQ(scorer.fill_buffer(block), 0u);
  EXPECT_EQ(scorer.count_including_deleted(), 0u);
  EXPECT_EQ(scorer.count(alive_set(10, {})), 0u);
  EXPECT_EQ(scorer.seek(3), TERMINATED);
}

// Counts how often each operation reaches it, to show which ones a wrapper
// forwards.
class ProbeScorer final : public Scorer {
 public:
  explicit ProbeScorer(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The position stops at the end of the list, so further advances keep answering TERMINATED.
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    ++seeks;
    return docset::default_seek(*this, target);
  }
  std::size_t fill_buffer(CollectBlock& buffer) override {
    ++fills;
    return docset::default_fill_buffer(*this, buffer);
  }
  [[nodiscard]] DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  [[nodiscard]] std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  // Far from the size hint, so a wrapper that worked out its own cost instead of asking would
  // show.
  [[nodiscard]] std::uint64_t cost() const override { return 1000; }
  std::uint32_t count_including_deleted() override {
    ++counts;
    return docset::default_count_including_deleted(*this);
  }
  // The score depends on the current document (1.75 at document 1, 9.75 at 9), so a wrapper that
  // kept an old score after a move would show.
  [[nodiscard]] Score score() override { return 0.75f + static_cast<float>(doc()); }

  int seeks = 0;
  int fills = 0;
  int counts = 0;

 private:
  std::vector<DocId> docs_;
  std::size_t pos_ = 0;
};

TEST(BoostScorer, ForwardsEveryOperationAndMultipliesTheScore) {
  auto owned = std::make_unique<ProbeScorer>(std::vector<DocId>{1, 4, 9});
  // Taken before the move. The scorer itself stays where it is on the heap, so the reference holds
  // as long as boosted owns it.
  ProbeScorer& probe = *owned;
  BoostScorer<std::unique_ptr<Scorer>> boosted(std::move(owned), 3.0f);
  EXPECT_EQ(boosted.kind(), ScorerKind::Boost);
  EXPECT_EQ(boosted.doc(), 1u);
  EXPECT_EQ(boosted.score(), 1.75f * 3.0f);
  EXPECT_EQ(boosted.seek(4), 4u);
  EXPECT_EQ(probe.seeks, 1);
  EXPECT_EQ(boosted.seek_danger(9), docset::SeekDangerResult::found());
  EXPECT_EQ(boosted.score(), 9.75f * 3.0f);
  EXPECT_EQ(boosted.cost(), 1000u);
  EXPECT_EQ(boosted.size_hint(), 3u);
  CollectBlock block{};
  // The probe left the scorer on 9, its last document, so the block gets one entry. The count
  // after it finds nothing but must still reach the inner scorer.
  EXPECT_EQ(boosted.fill_buffer(block), 1u);
  EXPECT_EQ(probe.fills, 1);
  EXPECT_EQ(boosted.count_including_deleted(), 0u);
  EXPECT_EQ(probe.counts, 1);

  BoostScorer<AllScorer> all(AllScorer(10), 0.5f);
  EXPECT_EQ(all.score(), 0.5f);
  EXPECT_EQ(drain(all), iota_docs(0, 10));
  BoostScorer<AllScorer> counted(AllScorer(10), 2.0f);
  EXPECT_EQ(counted.count(alive_set(10, {3})), 9u);
}

TEST(ConstScorer, GivesItsScoreAndCountsWithTheDefaults) {
  BitSet bits = BitSet::with_max_value(300);
  for (const DocId d : {3u, 64u, 130u, 299u}) bits.insert(d);
  ConstScorer<docset::BitSetDocSet> scorer(docset::BitSetDocSet(std::move(bits)), 0.5f);
  EXPECT_EQ(scorer.kind(), ScorerKind::Const);
  EXPECT_EQ(scorer.size_hint(), 4u);
  EXPECT_EQ(scorer.cost(), 4u);
  std::vector<DocId> seen;
  std::vector<float> scores;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    seen.push_back(d);
    scores.push_back(scorer.score());
  }
  EXPECT_EQ(seen, (std::vector<DocId>{3, 64, 130, 299}));
  EXPECT_EQ(scores, std::vector<float>(4, 0.5f));

  BitSet again = BitSet::with_max_value(300);
  for (const DocId d : {3u, 64u, 130u, 299u}) again.insert(d);
  // The first scorer was walked to its end and cannot go back, so the seeks get a new one over the
  // same bits.
  ConstScorer<docset::BitSetDocSet> counted(docset::BitSetDocSet(std::move(again)), 0.5f);
  EXPECT_EQ(counted.seek(65), 130u);
  EXPECT_EQ(counted.seek_danger(200), docset::SeekDangerResult::seek_lower_bound(299));
  // The missed probe for 200 has already passed 130, so only 299 remains, and that one is deleted.
  EXPECT_EQ(counted.count(alive_set(300, {299})), 0u);

  ConstScorer<AllScorer> over_all(AllScorer(70), 2.5f);
  CollectBlock block{};
  EXPECT_EQ(over_all.fill_buffer(block), 64u);
  // The fill took 64 of the 70 documents, and the count goes on from there.
  EXPECT_EQ(over_all.count_including_deleted(), 6u);
}

TEST(Scorer, DowncastRecognisesTheConcreteType) {
  std::unique_ptr<Scorer> all = std::make_unique<AllScorer>(5);
  std::unique_ptr<Scorer> empty = std::make_unique<EmptyScorer>();
  EXPECT_NE(downcast<AllScorer>(*all), nullptr);
  EXPECT_EQ(downcast<EmptyScorer>(*all), nullptr);
  EXPECT_NE(downcast<EmptyScorer>(*empty), nullptr);
  // Given the owning pointer, downcast moves ownership only when the type fits. On a mismatch it
  // returns null and the caller keeps the scorer; on a match the source becomes null. The
  // reference form above only looks.
  std::unique_ptr<EmptyScorer> taken_wrong = downcast<EmptyScorer>(all);
  EXPECT_EQ(taken_wrong, nullptr);
  ASSERT_NE(all, nullptr);  // left in place
  std::unique_ptr<AllScorer> taken = downcast<AllScorer>(all);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(taken->size_hint(), 5u);
}

}  // namespace
}  // namespace tessary::query
