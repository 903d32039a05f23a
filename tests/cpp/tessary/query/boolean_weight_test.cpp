// The boolean weight over written segments: the scorers its table builds,
// its explanations and walks, and random boolean trees against a set
// evaluator of the same table.
#include "tessary/src/query/boolean_weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "src/common/invariant.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/buffered_union.h"
#include "tessary/src/query/disjunction.h"
#include "tessary/src/query/exclude.h"
#include "tessary/src/query/intersect_scorers.h"
#include "tessary/src/query/required_optional_scorer.h"
#include "tests/cpp/tessary/query/boolean_test_util.h"

namespace tessary::query {
namespace {

using testing::boolean;
using testing::Clauses;
using testing::TextCorpus;

// Six documents: "a" in 0, 2, 4; "b" in 1, 2; "c" in 2, 3, 4, 5; "d" in
// every one; "z" in none.
TextCorpus small_corpus() {
  TextCorpus corpus;
  // "x" occurs in document 5 alone and serves as a second excluded term. The repeated "d" in
  // document 2 and "a" in document 4 give term frequencies above 1.
  corpus.add_segment({"a d", "b d", "a b c d d", "c d", "a a c d", "c d x"});
  return corpus;
}

// Turns short words into weights: "*" matches all documents, a "basic:" prefix picks the field
// indexed without frequencies, and anything else is a term of "body".
Clauses clauses(const TextCorpus& corpus, std::vector<std::pair<Occur, std::string>> words) {
  Clauses out;
  for (auto& [occur, word] : words) {
    if (word == "*") {
      out.emplace_back(occur, std::make_unique<AllWeight>());
    } else if (word.starts_with("basic:")) {
      // 6 is the length of "basic:", so "basic:b" becomes the term "b".
      out.emplace_back(occur, corpus.term_weight(word.substr(6), TextCorpus::basic()));
    } else {
      out.emplace_back(occur, corpus.term_weight(word));
    }
  }
  return out;
}

// A new scorer already stands on its first match, so `doc()` is read before any `advance()`; an
// empty one starts at TERMINATED. The score must be taken before moving on, and the scorer is used
// up afterwards.
std::vector<std::pair<DocId, Score>> walk(Scorer& scorer) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.emplace_back(d, scorer.score());
  return out;
}

std::vector<DocId> docs_of(const std::vector<std::pair<DocId, Score>>& scored) {
  std::vector<DocId> docs;
  for (const auto& [d, s] : scored) docs.push_back(d);
  return docs;
}

constexpr Occur SHOULD = Occur::Should;
constexpr Occur MUST = Occur::Must;
constexpr Occur MUST_NOT = Occur::MustNot;

// Checks each row twice: `complex_scorer` for the type of scorer chosen, then `scorer` for the
// documents it yields. The type matters on its own, since a slower scorer with the same matches
// would otherwise go unnoticed.
TEST(BooleanWeight, ScorerKindsOfTheTable) {
  const TextCorpus corpus = small_corpus();
  const SegmentReader& reader = corpus.reader(0);
  enum class Want { TermUnion, Empty, All, Union, Exclude, ExcludeTerm, ExcludeList, Intersection, RequiredOptional,
                    Disjunction, Term };
  struct Case {
    const char* name;
    std::vector<std::pair<Occur, std::string>> clauses;
    std::uint64_t minimum;
    Want want;
    std::vector<DocId> docs;
  };
  // All-document clauses lower the minimum before the table is read. In "two of an all and two",
  // "*" satisfies one of the two needed matches, leaving a minimum of 1 over "a" and "b": a term
  // union of {0, 1, 2, 4}. In "two of exactly two" both clauses are needed, so they are
  // intersected like must clauses. "two of one" has a single Should clause for a minimum of 2 and
  // gives nothing.
  const Case cases[] = {
      {"should terms", {{SHOULD, "a"}, {SHOULD, "b"}}, 1, Want::TermUnion, {0, 1, 2, 4}},
      {"an absent excluded term is ignored", {{SHOULD, "a"}, {SHOULD, "b"}, {MUST_NOT, "z"}}, 1, Want::TermUnion,
       {0, 1, 2, 4}},
      {"an absent should term is dropped", {{SHOULD, "a"}, {SHOULD, "b"}, {SHOULD, "z"}}, 1, Want::TermUnion,
       {0, 1, 2, 4}},
      {"one should term present", {{SHOULD, "z"}, {SHOULD, "a"}}, 1, Want::Term, {0, 2, 4}},
      {"no should term present", {{SHOULD, "y"}, {SHOULD, "z"}}, 1, Want::Empty, {}},
      {"no should term present, none needed", {{SHOULD, "y"}, {SHOULD, "z"}}, 0, Want::Empty, {}},
      {"should terms, none needed", {{SHOULD, "a"}, {SHOULD, "b"}}, 0, Want::TermUnion, {0, 1, 2, 4}},
      {"with a must clause", {{SHOULD, "a"}, {SHOULD, "b"}, {MUST, "c"}}, 0, Want::RequiredOptional, {2, 3, 4, 5}},
      {"with an excluded term", {{SHOULD, "a"}, {SHOULD, "b"}, {MUST_NOT, "c"}}, 1, Want::ExcludeTerm, {0, 1}},
      {"with two excluded", {{SHOULD, "a"}, {SHOULD, "b"}, {MUST_NOT, "c"}, {MUST_NOT, "x"}}, 1, Want::ExcludeList,
       {0, 1}},
      {"an excluded all clause", {{SHOULD, "a"}, {MUST_NOT, "*"}}, 1, Want::Empty, {}},
      {"with an all clause", {{SHOULD, "a"}, {SHOULD, "*"}}, 1, Want::Union, {0, 1, 2, 3, 4, 5}},
      {"a term without frequencies", {{SHOULD, "a"}, {SHOULD, "basic:b"}}, 1, Want::Union, {0, 1, 2, 4}},
      {"an absent must term", {{MUST, "z"}, {SHOULD, "a"}}, 0, Want::Empty, {}},
      {"must terms", {{MUST, "a"}, {MUST, "c"}}, 0, Want::Intersection, {2, 4}},
      {"must all twice", {{MUST, "*"}, {MUST, "*"}}, 0, Want::All, {0, 1, 2, 3, 4, 5}},
      {"must all and a term", {{MUST, "*"}, {MUST, "c"}}, 0, Want::Term, {2, 3, 4, 5}},
      {"only excluded", {{MUST_NOT, "a"}, {MUST_NOT, "b"}}, 0, Want::ExcludeList, {}},
      {"two of three", {{SHOULD, "a"}, {SHOULD, "b"}, {SHOULD, "c"}}, 2, Want::Disjunction, {2, 4}},
      {"two of exactly two", {{SHOULD, "a"}, {SHOULD, "c"}, {MUST_NOT, "z"}}, 2, Want::Intersection, {2, 4}},
      {"two of one", {{SHOULD, "a"}, {MUST, "d"}}, 2, Want::Empty, {}},
      {"two of an all and two", {{SHOULD, "a"}, {SHOULD, "b"}, {SHOULD, "*"}}, 2, Want::TermUnion, {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    const auto weight = boolean(clauses(corpus, c.clauses), c.minimum);
    auto specialized = weight->complex_scorer(reader, 1.0f, score_combiner_fn<SumCombiner>());
    ASSERT_TRUE(specialized.has_value()) << c.name;
    // A union of plain term scorers comes back as its own alternative of the variant, not behind a
    // `Scorer` pointer. The `std::get` below would throw for it, hence the branch.
    const bool term_union = std::holds_alternative<TermUnion>(*specialized);
    EXPECT_EQ(term_union, c.want == Want::TermUnion) << c.name;
    if (!term_union) {
      Scorer* s = std::get<std::unique_ptr<Scorer>>(*specialized).get();
      // The type travels as an empty `std::type_identity` argument, which lets the lambda deduce T
      // instead of needing an explicit template call.
      const auto is = [&]<class T>(std::type_identity<T>) { return dynamic_cast<T*>(s) != nullptr; };
      switch (c.want) {
        case Want::Empty: EXPECT_EQ(s->kind(), ScorerKind::Empty) << c.name; break;
        case Want::All: EXPECT_EQ(s->kind(), ScorerKind::All) << c.name; break;
        case Want::Term: EXPECT_EQ(s->kind(), ScorerKind::Term) << c.name; break;
        // Both element types count as a union, since the members may be held as bare term scorers
        // or as boxed ones.
        case Want::Union:
          EXPECT_TRUE(is(std::type_identity<BufferedUnionScorer<std::unique_ptr<Scorer>, SumCombiner>>()) ||
                      is(std::type_identity<BufferedUnionScorer<TermScorer, SumCombiner>>()))
              << c.name;
          break;
        case Want::ExcludeTerm: EXPECT_TRUE(is(std::type_identity<Exclude<TermScorer>>())) << c.name; break;
        case Want::ExcludeList:
          EXPECT_TRUE(is(std::type_identity<Exclude<std::vector<std::unique_ptr<Scorer>>>>())) << c.name;
          break;
        case Want::Intersection:
          EXPECT_TRUE(is(std::type_identity<IntersectionScorer<TermScorer, std::unique_ptr<Scorer>>>())) << c.name;
          break;
        case Want::RequiredOptional:
          EXPECT_TRUE(is(std::type_identity<RequiredOptionalScorer<SumCombiner>>())) << c.name;
          break;
        case Want::Disjunction: EXPECT_TRUE(is(std::type_identity<Disjunction<SumCombiner>>())) << c.name; break;
        // Reached when a `TermUnion` was wanted but another scorer came back; the comparison above
        // has already recorded that failure.
        default: break;
      }
    }
    // The public entry point must cover term unions too, so the documents are checked for all
    // rows, whichever alternative the variant held.
    auto scorer = weight->scorer(reader, 1.0f);
    ASSERT_TRUE(scorer.has_value()) << c.name;
    EXPECT_EQ(docs_of(walk(**scorer)), c.docs) << c.name;
  }
}

// With no clause or one clause `scorer()` answers without consulting the table, while the walks
// still go through it. The two can therefore disagree for a minimum the clause cannot meet, and
// this test pins that difference.
TEST(BooleanWeight, ShortcutsOfScorerOnly) {
  const TextCorpus corpus = small_corpus();
  const SegmentReader& reader = corpus.reader(0);
  // No clause, or a single excluded one: nothing.
  std::vector<std::unique_ptr<BooleanWeight<SumCombiner>>> nothing;
  nothing.push_back(boolean({}, 0));
  nothing.push_back(boolean(clauses(corpus, {{MUST_NOT, "a"}}), 0));
  for (const auto& weight : nothing) {
    auto s = weight->scorer(reader, 1.0f);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->kind(), ScorerKind::Empty);
    auto blocks = testing::no_score_blocks(*weight, reader);
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->sizes, std::vector<std::size_t>{0});  // one empty block
  }
  // A single clause: its own scorer with its own scores and the boost,
  // whatever the minimum.
  for (const Occur occur : {SHOULD, MUST}) {
    // A minimum of 5 is out of reach for one clause, yet `scorer()` hands out the clause's term
    // scorer for both Should and Must.
    auto weight = boolean(clauses(corpus, {{occur, "a"}}), 5);
    auto s = weight->scorer(reader, 2.0f);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ((*s)->kind(), ScorerKind::Term);
    std::vector<std::pair<DocId, Score>> want;
    // The map runs in ascending document order, the order of the walk, so the two lists compare
    // directly. The boost of 2 is applied to the weight, not to the finished score.
    for (const auto& [doc, score] : corpus.term_scores(0, "a", 2.0f)) want.emplace_back(doc, score);
    EXPECT_EQ(walk(**s), want);
    // The walks go through the table: five `Should` matches cannot be had.
    auto blocks = testing::no_score_blocks(*weight, reader);
    ASSERT_TRUE(blocks.has_value());
    EXPECT_TRUE(blocks->docs.empty());
    auto scored = testing::scored(*weight, reader);
    ASSERT_TRUE(scored.has_value());
    EXPECT_TRUE(scored->empty());
  }
}

// Scores are compared for exact equality here, so the expected values repeat the order of the
// float additions.
TEST(BooleanWeight, ScoresOfShouldAllAndOfOptionalClauses) {
  const TextCorpus corpus = small_corpus();
  const SegmentReader& reader = corpus.reader(0);
  const auto a = corpus.term_scores(0, "a");
  const auto b = corpus.term_scores(0, "b");
  // [all, a]: every document; a's documents score a + 1.0.
  auto all_a = boolean(clauses(corpus, {{SHOULD, "*"}, {SHOULD, "a"}}), 1);
  auto scored = testing::scored(*all_a, reader);
  ASSERT_TRUE(scored.has_value());
  std::vector<std::pair<DocId, Score>> want;
  // The sum starts at 0, takes the score of "a" and then the 1.0 of the all clause. Documents 1, 3
  // and 5 lack "a" and keep 1.0.
  for (DocId d = 0; d < 6; ++d) want.emplace_back(d, a.contains(d) ? (0.0f + a.at(d)) + 1.0f : 1.0f);
  EXPECT_EQ(*scored, want);
  // With scoring off every document matches with 1.0.
  auto unscored = boolean(clauses(corpus, {{SHOULD, "*"}, {SHOULD, "a"}}), 1, false);
  auto s = unscored->scorer(reader, 1.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->kind(), ScorerKind::All);

  // Must a, Should b: a's documents, b's score added where it matches.
  auto must_should = boolean(clauses(corpus, {{MUST, "a"}, {SHOULD, "b"}}), 0);
  scored = testing::scored(*must_should, reader);
  ASSERT_TRUE(scored.has_value());
  // Document 1 holds "b" but not "a" and must not appear: an optional clause adds score, not
  // matches. Only document 2 holds both words.
  EXPECT_EQ(*scored, (std::vector<std::pair<DocId, Score>>{{0, a.at(0)}, {2, (0.0f + a.at(2)) + b.at(2)}, {4, a.at(4)}}));
  auto must_should_off = boolean(clauses(corpus, {{MUST, "a"}, {SHOULD, "b"}}), 0, false);
  auto blocks = testing::no_score_blocks(*must_should_off, reader);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->docs, (std::vector<DocId>{0, 2, 4}));
}

TEST(BooleanWeight, Explain) {
  const TextCorpus corpus = small_corpus();
  const SegmentReader& reader = corpus.reader(0);
  // Document 2 holds "a" and "b" but not "x", so it matches with one required and one optional
  // clause contributing.
  auto weight = boolean(clauses(corpus, {{MUST, "a"}, {SHOULD, "b"}, {MUST_NOT, "x"}, {SHOULD, "z"}}), 0);
  auto e = weight->explain(reader, 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
  const auto a = corpus.term_scores(0, "a");
  const auto b = corpus.term_scores(0, "b");
  EXPECT_EQ(e->value(), (0.0f + a.at(2)) + b.at(2));
  // The excluded clause gives nothing, the absent "z" fails and is skipped.
  ASSERT_TRUE(e->details().has_value());
  ASSERT_EQ(e->details()->size(), 2u);
  EXPECT_EQ((*e->details())[0].value(), a.at(2));
  EXPECT_EQ((*e->details())[1].value(), b.at(2));
  // Document 1 lacks "a", 5 lacks it and also holds the excluded "x", 6 is the first id past the
  // segment and 100 lies far beyond. All of them give the same error, so an id out of range reads
  // like an ordinary miss.
  for (const DocId doc : {1u, 5u, 6u, 100u}) {
    auto miss = weight->explain(reader, doc);
    ASSERT_FALSE(miss.has_value()) << doc;
    EXPECT_EQ(miss.error().kind(), TessaryError::Kind::InvalidArgument);
    EXPECT_EQ(*miss.error().text(), "Document #(" + std::to_string(doc) + ") does not match");
  }
  // Document 4 matches through "a". With scoring off the explanation is a constant 1.0 and carries
  // no details.
  auto unscored = boolean(clauses(corpus, {{MUST, "a"}, {SHOULD, "b"}}), 0, false);
  auto off = unscored->explain(reader, 4);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(off->value(), 1.0f);
  EXPECT_FALSE(off->details().has_value());
}

TEST(BooleanWeight, BlocksCountsAndPruning) {
  // 64 documents hold "a": two blocks, the second empty.
  std::vector<std::string> texts;
  // Of the ids 0 to 95 every third one, starting at 2, gets "b", which leaves 64 with "a c"; 96 to
  // 99 get "b" as well, 36 in all. The 64 matches fill one block exactly.
  for (int i = 0; i < 100; ++i) texts.push_back(i % 3 == 2 || i >= 96 ? "b" : "a c");
  TextCorpus corpus;
  corpus.add_segment(texts, {0, 1, 99});
  const SegmentReader& reader = corpus.reader(0);
  auto a_and_c = boolean(clauses(corpus, {{MUST, "a"}, {MUST, "c"}}), 0);
  auto blocks = testing::no_score_blocks(*a_and_c, reader);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->sizes, (std::vector<std::size_t>{64, 0}));
  // "a" and "b" never share a document here, so the walk hands over a single empty block.
  auto none = boolean(clauses(corpus, {{MUST, "a"}, {MUST, "b"}}), 0);
  blocks = testing::no_score_blocks(*none, reader);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->sizes, (std::vector<std::size_t>{0}));
  // Counts skip deleted documents; the walks do not.
  auto count = a_and_c->count(reader);
  ASSERT_TRUE(count.has_value());
  // Documents 0 and 1 are deleted and hold "a c": 64 - 2 = 62. Document 99 holds "b" and affects
  // only the union below: 100 - 3 = 97.
  EXPECT_EQ(*count, 62u);
  auto a_or_b = boolean(clauses(corpus, {{SHOULD, "a"}, {SHOULD, "b"}}), 1);
  count = a_or_b->count(reader);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 97u);
  // Pruning never reports a score equal to the threshold, on the block-WAND
  // path and on the general one alike.
  for (const auto* weight : {a_or_b.get(), a_and_c.get()}) {
    auto scored = testing::scored(*weight, reader);
    ASSERT_TRUE(scored.has_value());
    Score best = 0.0f;
    for (const auto& [d, s] : *scored) best = std::max(best, s);
    // With the highest score as threshold nothing can lie strictly above it, so even the best
    // document must be held back.
    auto at_best = testing::pruned(*weight, reader, best);
    ASSERT_TRUE(at_best.has_value());
    EXPECT_TRUE(at_best->empty());
    // The lowest float is below any score, so pruning has nothing to drop and must report the same
    // documents as the plain walk.
    auto below = testing::pruned(*weight, reader, std::numeric_limits<Score>::lowest());
    ASSERT_TRUE(below.has_value());
    EXPECT_EQ(*below, docs_of(*scored));
  }
}

// A clause whose every operation fails.
class FailingWeight final : public Weight {
 public:
  // Only `scorer` and `explain` are overridden; other operations fall back on those of `Weight`.
  // Both fail with the same text, by which the test recognises the error however it reached the
  // boolean weight.
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    return quorvex::make_error(TessaryError::invalid_argument("clause failed"));
  }
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader&, DocId) const override {
    return quorvex::make_error(TessaryError::invalid_argument("clause failed"));
  }
};

// A failing clause must surface whatever its role, even as an excluded one, with its kind and text
// untouched.
TEST(BooleanWeight, ClauseErrorsPassUnchanged) {
  const TextCorpus corpus = small_corpus();
  const SegmentReader& reader = corpus.reader(0);
  for (const Occur occur : {SHOULD, MUST, MUST_NOT}) {
    // Built anew in each round because the weights are moved into the boolean weight. The other
    // two clauses work, so the failing one is the sole source of an error.
    Clauses with_failure = clauses(corpus, {{SHOULD, "a"}, {MUST, "d"}});
    with_failure.emplace_back(occur, std::make_unique<FailingWeight>());
    const auto weight = boolean(std::move(with_failure), 0);
    // A failed ASSERT inside the lambda leaves only the lambda, so the remaining operations are
    // still checked.
    const auto expect_failed = [&](const auto& result, const char* operation) {
      ASSERT_FALSE(result.has_value()) << operation;
      EXPECT_EQ(result.error().kind(), TessaryError::Kind::InvalidArgument) << operation;
      EXPECT_EQ(*result.error().text(), "clause failed") << operation;
    };
    expect_failed(weight->scorer(reader, 1.0f), "scorer");
    expect_failed(weight->count(reader), "count");
    // The callbacks record a failure if called: the error must come before any document is
    // reported.
    expect_failed(weight->for_each(reader, [](DocId, Score) { ADD_FAILURE(); }), "for_each");
    expect_failed(weight->for_each_no_score(reader, [](std::span<const DocId>) { ADD_FAILURE(); }),
                  "for_each_no_score");
    expect_failed(weight->for_each_pruning(0.0f, reader, [](DocId, Score) {
      ADD_FAILURE();
      return 0.0f;
    }),
                  "for_each_pruning");
    // Document 0 holds both "a" and "d", so neither of the working clauses can be the reason for a
    // miss.
    expect_failed(weight->explain(reader, 0), "explain");
  }
  // Only a clause's own explanation failing is skipped.
  class ExplainFails final : public Weight {
   public:
    // Matches every document like an all clause, so the boolean scorer can be built and only the
    // explanation step fails.
    [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& r, Score boost) const override {
      return AllWeight().scorer(r, boost);
    }
    [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader&, DocId) const override {
      return quorvex::make_error(TessaryError::invalid_argument("clause failed"));
    }
  };
  Clauses explained = clauses(corpus, {{MUST, "a"}});
  explained.emplace_back(SHOULD, std::make_unique<ExplainFails>());
  auto e = boolean(std::move(explained), 0)->explain(reader, 4);
  ASSERT_TRUE(e.has_value());
  // Document 4 matches through "a", whose detail is the one left; the failing optional clause is
  // passed over instead of failing the whole explanation.
  ASSERT_EQ(e->details()->size(), 1u);
}

// Postings naming documents at or beyond the segment's recorded count
// (damage) are an error of the walks, not ids handed to their callbacks.
TEST(BooleanWeight, DocumentsBeyondMaxDocAreInvalidData) {
  TextCorpus corpus;
  std::vector<std::string> texts(200, "a b");
  // Writes 200 matching documents but records 100, so the postings of both words run past the
  // recorded end.
  corpus.add_segment(texts, {}, 100);
  // Unscored term weights: the field norms, which would tell the damage
  // first, are not read.
  const auto unscored = [](const char* word) -> std::unique_ptr<Weight> {
    return std::make_unique<TermWeight>(Term::from_field_text(TextCorpus::body(), word), IndexRecordOption::Basic,
                                        scoring::Bm25Weight::new_weight(scoring::Explanation("<no score>", 1.0f), 1.0f),
                                        false);
  };
  for (const std::uint64_t minimum : {0u, 1u}) {
    Clauses two;
    two.emplace_back(SHOULD, unscored("a"));
    // Minimum 1 makes both words alternatives of a union; minimum 0 makes "b" required with "a"
    // optional. The bound is thus checked for two kinds of scorer.
    two.emplace_back(minimum == 1 ? SHOULD : MUST, unscored("b"));
    const auto weight = boolean(std::move(two), minimum);
    const SegmentReader& reader = corpus.reader(0);
    std::vector<DocId> reported;
    const auto expect_damaged = [&](const TessaryResult<void>& result, const char* operation) {
      ASSERT_FALSE(result.has_value()) << operation;
      EXPECT_EQ(result.error().to_string(),
                "An IO error occurred: 'Postings data is corrupted: a document id is not below the segment's max_doc'")
          << operation;
      // A walk may report documents before it meets the damage, but each must be below the
      // recorded 100. The list is then cleared for the next operation.
      for (const DocId doc : reported) EXPECT_LT(doc, 100u) << operation;
      reported.clear();
    };
    expect_damaged(weight->for_each(reader, [&](DocId d, Score) { reported.push_back(d); }), "for_each");
    expect_damaged(weight->for_each_no_score(reader,
                                             [&](std::span<const DocId> docs) {
                                               reported.insert(reported.end(), docs.begin(), docs.end());
                                             }),
                   "for_each_no_score");
    expect_damaged(weight->for_each_pruning(std::numeric_limits<Score>::lowest(), reader,
                                            [&](DocId d, Score) {
                                              reported.push_back(d);
                                              // The returned value is the new threshold. Keeping
                                              // it at the lowest float stops pruning from skipping
                                              // the damaged part.
                                              return std::numeric_limits<Score>::lowest();
                                            }),
                   "for_each_pruning");
  }
}

// A boolean tree over words, all-document leaves and nested clauses.
struct Node {
  // The kind decides which other fields count: `word` for Term, `clauses` and `minimum` for Bool,
  // none for All.
  enum class Kind { Term, All, Bool } kind = Kind::Term;
  std::string word;
  // Children are held by value, so copying or moving a node takes its whole subtree along.
  std::vector<std::pair<Occur, Node>> clauses;
  std::uint64_t minimum = 0;
};

// The tree in a short form for failure messages: "+" must, "-" must not,
// "*" all documents, "(m<minimum> ...)" a boolean node.
std::string tree_text(const Node& n) {
  // A node with minimum 1, Should "a", Must "b" and an excluded all clause prints as "(m1 a +b -*
  // )"; each child is followed by a space.
  if (n.kind == Node::Kind::Term) return n.word;
  if (n.kind == Node::Kind::All) return "*";
  std::string out = "(m" + std::to_string(n.minimum) + " ";
  for (const auto& [o, c] : n.clauses) out += std::string(o == SHOULD ? "" : o == MUST ? "+" : "-") + tree_text(c) + " ";
  return out + ")";
}

// Builds the weights bottom-up; each nested node becomes a boolean weight of its own with its own
// minimum, owned by its parent's clause.
std::unique_ptr<Weight> weight_of(const Node& node, const TextCorpus& corpus) {
  switch (node.kind) {
    case Node::Kind::Term: return corpus.term_weight(node.word);
    case Node::Kind::All: return std::make_unique<AllWeight>();
    case Node::Kind::Bool: {
      Clauses clauses;
      for (const auto& [occur, child] : node.clauses) clauses.emplace_back(occur, weight_of(child, corpus));
      return boolean(std::move(clauses), node.minimum);
    }
  }
  return nullptr;
}

// What the table makes of a tree in one segment: the matching documents
// with their scores (summed in f64), and whether the scorer is an
// all-documents or an empty scorer, which a parent removes and counts.
struct Evaluated {
  // Concerns the kind of scorer, not the matches: a union that happens to match every document
  // leaves this false.
  bool all_kind = false;
  // Likewise may be false with no documents, as when an exclusion removes them all. A parent then
  // treats the clause as an ordinary one.
  bool empty_kind = false;
  std::map<DocId, double> docs;
};

class Evaluator {
 public:
  // Keeps a reference, so the corpus must outlive the evaluator.
  Evaluator(const TextCorpus& corpus, std::size_t segment) : corpus_(corpus), segment_(segment) {}

  // Follows the rules of the table with plain maps instead of scorers. Deleted documents stay in,
  // as they do in the walks.
  Evaluated eval(const Node& node) const {
    switch (node.kind) {
      case Node::Kind::Term: {
        // A word the segment lacks gives the empty scorer.
        Evaluated out;
        for (const auto& [doc, score] : corpus_.term_scores(segment_, node.word)) out.docs[doc] = score;
        out.empty_kind = out.docs.empty();
        return out;
      }
      case Node::Kind::All: return Evaluated{true, false, all_docs()};
      case Node::Kind::Bool: return eval_bool(node);
    }
    return {};
  }

 private:
  using Docs = std::map<DocId, double>;

  static Evaluated empty() { return Evaluated{false, true, {}}; }
  static Evaluated other(Docs docs) { return Evaluated{false, false, std::move(docs)}; }

  Docs all_docs() const {
    Docs docs;
    for (DocId d = 0; d < corpus_.max_doc(segment_); ++d) docs[d] = 1.0;
    return docs;
  }

  // As `intersect_scorers` builds it: one member is itself, two or more
  // without a common document the empty scorer.
  static Evaluated intersection(const std::vector<Docs>& lists) {
    Docs out = lists.front();
    for (std::size_t i = 1; i < lists.size(); ++i) {
      Docs kept;
      for (const auto& [doc, score] : out) {
        if (auto it = lists[i].find(doc); it != lists[i].end()) kept[doc] = score + it->second;
      }
      out = std::move(kept);
    }
    // A lone list that is empty does not count as the empty scorer. Braced initialisers run left
    // to right, so `out.empty()` is read before `out` is moved from.
    return Evaluated{false, lists.size() > 1 && out.empty(), std::move(out)};
  }

  // The documents at least `minimum` lists hold, with the sum of their scores.
  static Docs at_least(const std::vector<Docs>& lists, std::uint64_t minimum) {
    std::map<DocId, std::pair<std::uint64_t, double>> counted;
    for (const Docs& list : lists) {
      for (const auto& [doc, score] : list) {
        ++counted[doc].first;
        counted[doc].second += score;
      }
    }
    Docs out;
    for (const auto& [doc, c] : counted) {
      if (c.first >= minimum) out[doc] = c.second;
    }
    return out;
  }

  // Adds scores to documents already in `base` and never adds a document, which is what makes a
  // clause optional.
  static Docs plus(Docs base, const Docs& extra) {
    for (auto& [doc, score] : base) {
      if (auto it = extra.find(doc); it != extra.end()) score += it->second;
    }
    return base;
  }

  // Evaluates the children, sorts them by occur and by scorer kind, reduces the minimum by the all
  // clauses, chooses a row, and removes excluded documents last. When the table in the boolean
  // weight changes, this has to follow.
  Evaluated eval_bool(const Node& node) const {
    if (node.clauses.empty()) return empty();
    // A lone clause ignores the minimum, as in `scorer()`. The walks do not take this shortcut,
    // but `random_tree` never gives a single clause a minimum above 1, so both ways agree on its
    // trees.
    if (node.clauses.size() == 1) {
      if (node.clauses.front().first == MUST_NOT) return empty();
      return eval(node.clauses.front().second);
    }
    std::vector<Docs> must, should, excluded;
    std::uint64_t m_all = 0, s_all = 0, x_all = 0, m_empty = 0;
    for (const auto& [occur, child] : node.clauses) {
      Evaluated e = eval(child);
      if (e.all_kind) {
        // The conditional yields one of the three counters itself, so the increment changes that
        // counter and not a copy.
        ++(occur == MUST ? m_all : occur == SHOULD ? s_all : x_all);
      } else if (e.empty_kind) {
        // An empty required clause rules out every match. An empty Should or MustNot clause just
        // disappears and is not counted in `n` below.
        m_empty += occur == MUST ? 1 : 0;
      } else {
        (occur == MUST ? must : occur == SHOULD ? should : excluded).push_back(std::move(e.docs));
      }
    }
    if (m_empty > 0 || x_all > 0) return empty();
    // Each Should all clause meets one of the needed matches: a minimum of 2 with one of them
    // leaves 1. The comparison keeps the unsigned subtraction from wrapping when there are more
    // all clauses than the minimum.
    const std::uint64_t eff = node.minimum > s_all ? node.minimum - s_all : 0;
    const std::uint64_t n = should.size();
    if (n < eff) return empty();
    Evaluated out;
    // Either no Should clause is left to consider, or all of them are needed, which makes them
    // required. One clause with a minimum of 1 goes to the last branch instead.
    if ((eff == 0 && n == 0) || (eff >= 2 && n == eff)) {
      for (Docs& s : should) must.push_back(std::move(s));
      // Beside ordinary required lists the all clauses restrict nothing and their 1.0 is not
      // added. With no such list they yield all documents at 1.0 once, however many there are.
      if (!must.empty()) {
        out = intersection(must);
      } else if (m_all + s_all > 0) {
        out = Evaluated{true, false, all_docs()};
      } else {
        out = empty();
      }
    } else if (eff == 0) {
      // No Should match is needed here, so required or all clauses decide the matches and the
      // union only adds to scores.
      const Docs u = at_least(should, 1);
      if (!must.empty()) {
        out = other(plus(intersection(must).docs, u));
      } else if (m_all > 0 || s_all > 0) {
        out = other(plus(all_docs(), u));
      } else {
        // Without required or all clauses the union itself supplies the matches, even though the
        // minimum is 0: a document with none of the words does not match.
        out = other(u);
      }
    } else {
      // At least one Should match is needed, so these lists restrict the result as well as scoring
      // it. A required all clause adds its 1.0 through the intersection, whereas a Should all
      // clause has only lowered the minimum and adds nothing.
      const Docs q = at_least(should, eff);
      if (!must.empty()) {
        out = intersection({intersection(must).docs, q});
      } else if (m_all > 0) {
        out = intersection({all_docs(), q});
      } else {
        out = other(q);
      }
    }
    if (!excluded.empty()) {
      // An exclusion wraps whatever it is applied to, so the result is no longer an all or empty
      // scorer. Two excluded words alone match nothing and still do not count as the empty kind.
      out.all_kind = false;
      out.empty_kind = false;
      for (const Docs& x : excluded) {
        for (const auto& [doc, score] : x) out.docs.erase(doc);
      }
    }
    return out;
  }

  const TextCorpus& corpus_;
  std::size_t segment_;
};

// The order matters: `random_corpus` draws low positions more often, so "a" is the commonest word
// and "h" the rarest.
constexpr const char* WORDS[] = {"a", "b", "c", "d", "e", "f", "g", "h"};

// Four rolls in ten give a boolean node while depth remains, one an all leaf and the rest a word.
// Each level lowers the depth by one, so a start at 3 nests at most three boolean nodes.
Node random_tree(std::mt19937_64& rng, int depth) {
  Node node;
  const auto roll = rng() % 10;
  if (depth > 0 && roll < 4) {
    node.kind = Node::Kind::Bool;
    const std::size_t n = rng() % 5;  // 0 to 4 clauses
    bool all_should = true;
    for (std::size_t i = 0; i < n; ++i) {
      const auto o = rng() % 10;
      // Of ten rolls five give Should, three Must and two MustNot.
      const Occur occur = o < 5 ? SHOULD : o < 8 ? MUST : MUST_NOT;
      all_should = all_should && occur == SHOULD;
      node.clauses.emplace_back(occur, random_tree(rng, depth - 1));
    }
    // Nodes made only of Should clauses need one match; a Must or MustNot clause lowers this to 0.
    // A node without clauses gets 1 and matches nothing either way.
    node.minimum = all_should ? 1 : 0;
    std::size_t shoulds = 0;
    for (const auto& c : node.clauses) shoulds += c.first == SHOULD ? 1 : 0;
    if (shoulds >= 2 && rng() % 3 == 0) node.minimum = 2;  // the rows of the test-only constructor
    return node;
  }
  if (roll == 9) {
    node.kind = Node::Kind::All;
    return node;
  }
  node.word = WORDS[rng() % std::size(WORDS)];
  return node;
}

// Random texts: "a" to "h" with falling frequencies, "h" missing from some
// segments; one to four segments, each with some deleted documents.
TextCorpus random_corpus(std::mt19937_64& rng) {
  // Sizes vary from 1 to 300 documents, so that some segments are tiny and others span several
  // blocks of 64 matches.
  TextCorpus corpus;
  const std::size_t segments = 1 + rng() % 4;
  for (std::size_t s = 0; s < segments; ++s) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 300);
    std::vector<std::string> texts;
    std::vector<DocId> deleted;
    for (DocId d = 0; d < n; ++d) {
      std::string text;
      const std::size_t len = 1 + rng() % 8;
      for (std::size_t t = 0; t < len; ++t) {
        // The smaller of two draws favours early words: "a" comes up in 15 of 64 cases and "h" in
        // 1. Taking the minimum also makes the unspecified order of the two draws irrelevant.
        const std::size_t w = std::min<std::size_t>(rng() % 8, rng() % 8);
        // Odd segments never hold "h", so a query for it meets the empty scorer there and may meet
        // a real one in an even segment.
        if (w == 7 && s % 2 == 1) continue;
        text += std::string(WORDS[w]) + " ";
      }
      // The closing "q" keeps the text from being empty when all draws were skipped. It is not in
      // `WORDS`, so no query matches it, though it counts towards the length.
      texts.push_back(text + "q");
      if (rng() % 7 == 0) deleted.push_back(d);
    }
    corpus.add_segment(texts, deleted);
  }
  return corpus;
}

// Compares five ways of running each random query with the evaluator or with each other, segment
// by segment. The seed is fixed and numbers are drawn by plain modulo, so a failure named by
// round, query and segment can be repeated.
TEST(BooleanWeight, RandomTreesMatchTheSetEvaluator) {
  std::mt19937_64 rng(2929);
  for (int round = 0; round < 12; ++round) {
    const TextCorpus corpus = random_corpus(rng);
    for (int q = 0; q < 25; ++q) {
      Node root = random_tree(rng, 3);
      // A leaf as root would test a term or all weight instead of the boolean one, so it becomes
      // one of two Should clauses with a minimum of 1.
      if (root.kind != Node::Kind::Bool) {
        Node wrapped;
        wrapped.kind = Node::Kind::Bool;
        wrapped.minimum = 1;
        wrapped.clauses.emplace_back(SHOULD, std::move(root));
        wrapped.clauses.emplace_back(SHOULD, random_tree(rng, 2));
        root = std::move(wrapped);
      }
      const std::unique_ptr<Weight> weight = weight_of(root, corpus);
      for (std::size_t s = 0; s < corpus.num_segments(); ++s) {
        const std::string context = "round " + std::to_string(round) + " query " + std::to_string(q) + " segment " +
                                    std::to_string(s);
        const Evaluated want = Evaluator(corpus, s).eval(root);
        const SegmentReader& reader = corpus.reader(s);
        auto scored = testing::scored(*weight, reader);
        ASSERT_TRUE(scored.has_value()) << context;
        // Stops the test on a size mismatch, which keeps the indexing of `scored` in the loop
        // within bounds.
        ASSERT_EQ(scored->size(), want.docs.size()) << context;
        std::size_t i = 0;
        // The map runs in ascending document order, so comparing position by position also checks
        // that the walk reports ascending ids.
        for (const auto& [doc, score] : want.docs) {
          ASSERT_EQ((*scored)[i].first, doc) << context;
          // Sums may be taken in another order than the evaluator's.
          ASSERT_NEAR((*scored)[i].second, score, 1e-5 * std::abs(score) + 1e-6) << context << " doc " << doc << " tree " << tree_text(root);
          ++i;
        }
        // A root with a single clause takes the shortcut in `scorer()` but the table in the walk,
        // so this also checks that both agree.
        auto from_scorer = weight->scorer(reader, 1.0f);
        ASSERT_TRUE(from_scorer.has_value()) << context;
        EXPECT_EQ(docs_of(walk(**from_scorer)), docs_of(*scored)) << context;
        auto blocks = testing::no_score_blocks(*weight, reader);
        ASSERT_TRUE(blocks.has_value()) << context;
        EXPECT_EQ(blocks->docs, docs_of(*scored)) << context;
        auto count = weight->count(reader);
        ASSERT_TRUE(count.has_value()) << context;
        // Unlike the walks, `count` leaves out deleted documents, so the expected matches are
        // filtered first.
        EXPECT_EQ(*count, corpus.count_alive(s, want.docs)) << context;
        // With the lowest float as threshold, pruning must keep each match, including those in
        // blocks it could otherwise skip.
        auto pruned = testing::pruned(*weight, reader, std::numeric_limits<Score>::lowest());
        ASSERT_TRUE(pruned.has_value()) << context;
        EXPECT_EQ(*pruned, docs_of(*scored)) << context;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::query
