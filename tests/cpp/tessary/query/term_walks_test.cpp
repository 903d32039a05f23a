// The term weight's walks over a term scorer: complete results on good
// postings, and InvalidData (never a short result) on damaged ones.
#include "tessary/src/query/term_walks.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/cpp/tessary/docset/docset_test_util.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::query {
namespace {

using postings::testing::Bytes;
using postings::testing::TermInput;

// One more than the largest id a segment here can hold. It sizes the norms and the alive sets too,
// and the postings below end at 1196, so every id is in range unless a test passes a smaller
// limit.
constexpr std::uint32_t MAX_DOC = 1200;

// 300 documents 0, 4, 8, ...: two full blocks and a tail.
TermInput every_fourth() {
  // The ids stop at 1196, and the frequencies cycle through 1, 2, 3.
  TermInput term{"t", docset::testing::iota_docs(0, 1200, 4)};
  for (std::size_t i = 0; i < term.docs.size(); ++i) term.tfs.push_back(1 + i % 3);
  return term;
}

// Opens raw postings bytes directly, so that a test can hand in damaged ones. Opening must succeed
// even then, which leaves the damage for the walk to report. `doc_freq` is the number of documents
// the bytes are expected to hold. Norms are constant, so scores differ by frequency alone.
TermScorer scorer_over(const Bytes& postings_bytes, std::uint32_t doc_freq) {
  auto block = postings::BlockSegmentPostings::open(doc_freq, OwnedBytes(postings_bytes), IndexRecordOption::WithFreqs,
                                                    IndexRecordOption::WithFreqs);
  EXPECT_TRUE(block.has_value());
  return TermScorer(postings::SegmentPostings(std::move(*block), std::nullopt),
                    fieldnorm::FieldNormReader::constant(MAX_DOC, 1),
                    scoring::Bm25Weight::for_one_term(doc_freq, MAX_DOC, 1.0f));
}

// Gives the walks one signature, so each test can run them all in a loop. The limit is a parameter
// because one damage case lowers it below MAX_DOC.
struct Walk {
  const char* name;
  std::function<TessaryResult<std::size_t>(TermScorer&, std::uint32_t max_doc)> run;  // documents reported
};

std::vector<Walk> walks() {
  // Static, because the lambdas use it after this function has returned. The empty list deletes
  // nothing, so this count must also reach every posting.
  static const fastfield::AliveBitSet alive = docset::testing::alive_set(MAX_DOC, {});
  return {
      {"count", [](TermScorer& s, std::uint32_t max_doc) -> TessaryResult<std::size_t> {
         auto n = count_alive(s, alive, max_doc);
         if (!n) return quorvex::make_error(n.error());
         return std::size_t{*n};
       }},
      {"for_each", [](TermScorer& s, std::uint32_t max_doc) -> TessaryResult<std::size_t> {
         std::size_t n = 0;
         // An error leaves the lambda here, so the partial count in `n` is never returned as a
         // result.
         TRY(for_each_scored(s, max_doc, [&](DocId, Score) { ++n; }));
         return n;
       }},
      {"for_each_no_score", [](TermScorer& s, std::uint32_t max_doc) -> TessaryResult<std::size_t> {
         std::size_t n = 0;
         // Documents come in batches of at most 64, so the sizes are summed rather than the calls.
         TRY(for_each_no_score(s, max_doc, [&](std::span<const DocId> docs) {
           EXPECT_LE(docs.size(), 64u);
           n += docs.size();
         }));
         return n;
       }},
      {"for_each_pruning", [](TermScorer& s, std::uint32_t max_doc) -> TessaryResult<std::size_t> {
         std::size_t n = 0;
         // The threshold starts at the lowest float and the callback keeps it there, so no block
         // can be skipped. Returning the scores instead would let the loop prune, and the count
         // could fall below 300.
         TRY(for_each_pruning(s, std::numeric_limits<float>::lowest(), max_doc, [&](DocId, Score) {
           ++n;
           return std::numeric_limits<float>::lowest();
         }));
         return n;
       }},
  };
}

TEST(TermWalks, GoodPostingsAreWalkedWhole) {
  const auto written = postings::testing::write_field(postings::testing::layouts_schema(), postings::testing::FREQ,
                                                      {every_fourth()});
  for (const Walk& walk : walks()) {
    // A walk uses up its scorer, so each one gets a fresh scorer.
    TermScorer scorer = scorer_over(written.postings_of(0), 300);
    auto n = walk.run(scorer, MAX_DOC);
    ASSERT_TRUE(n.has_value()) << walk.name << ": " << n.error().to_string();
    EXPECT_EQ(*n, 300u) << walk.name;
  }
  // Alive documents only.
  TermScorer scorer = scorer_over(written.postings_of(0), 300);
  // The listed ids are the deleted ones. Of these 0, 4 and 1196 are in the postings, while 1 and
  // 1199 are not multiples of 4, so 300 - 3 = 297 remain.
  auto alive = count_alive(scorer, docset::testing::alive_set(MAX_DOC, {0, 1, 4, 1196, 1199}), MAX_DOC);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(*alive, 297u);
}

// Every walk must end in an error for each kind of damage, even where it has already reported some
// documents.
TEST(TermWalks, DamagedPostingsAreInvalidDataNotAShortList) {
  const auto written = postings::testing::write_field(postings::testing::layouts_schema(), postings::testing::FREQ,
                                                      {every_fourth()});
  const Bytes good = written.postings_of(0);
  // The cut falls at the end of the bytes, while the scorer is still told to expect 300 documents,
  // so the shortfall can be noticed.
  const Bytes cut_tail(good.begin(), good.end() - 50);
  struct Damage {
    const char* name;
    Bytes bytes;
    std::uint32_t max_doc;
    const char* message;
  };
  // In the second case the bytes are intact and only the limit is wrong. Id 1000 is the first one
  // not below 1000; it is posting 250, inside the second full block, so the check cannot be left
  // to the tail.
  const Damage damages[] = {
      {"tail cut short", cut_tail, MAX_DOC, "Postings data is corrupted: the walk ended early"},
      // The segment is shorter than its postings say.
      {"document beyond max_doc", good, 1000, "Postings data is corrupted: a document id is not below the segment's max_doc"},
  };
  for (const Damage& d : damages) {
    for (const Walk& walk : walks()) {
      TermScorer scorer = scorer_over(d.bytes, 300);
      auto n = walk.run(scorer, d.max_doc);
      ASSERT_FALSE(n.has_value()) << d.name << " / " << walk.name;
      // The kind is asserted first because the lines after it dereference the inner io error.
      ASSERT_EQ(n.error().kind(), TessaryError::Kind::IoError) << d.name << " / " << walk.name;
      EXPECT_EQ((*n.error().io_error())->kind(), IoErrorKind::InvalidData);
      EXPECT_EQ((*n.error().io_error())->message(), d.message) << d.name << " / " << walk.name;
    }
  }
}

}  // namespace
}  // namespace tessary::query
