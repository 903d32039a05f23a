// The phrase query over segments written by the segment writer: matches
// against brute force over random word sequences, the three-term merges
// with carried slop (where the scoring and non-scoring paths disagree),
// long phrases with large slops, absent terms, seek_danger, the scorer's
// estimates, scores and explanations, and the query's checks.
#include "tessary/src/query/phrase_query.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/docset/size_estimates.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/position_merges.h"
#include "tessary/src/query/weight.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::indexed_text;
using testing::open_segment;

struct Texts {
  Index index;
  Field body;
  Field flat;  // indexed without positions
  SegmentReader reader;
};

Texts texts_segment(const std::vector<std::string>& texts) {
  SchemaBuilder b;
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqsAndPositions));
  const Field flat = b.add_text_field("flat", indexed_text(IndexRecordOption::WithFreqs));
  const Index index = Index::create_in_ram(std::move(b).build());
  return {index, body, flat, open_segment(testing::write_texts(index, body, texts))};
}

std::vector<std::pair<std::size_t, Term>> phrase(Field field, const std::vector<std::string>& words) {
  std::vector<std::pair<std::size_t, Term>> terms;
  for (std::size_t i = 0; i < words.size(); ++i) terms.emplace_back(i, Term::from_field_text(field, words[i]));
  return terms;
}

// Any BM25 weight: these tests look at counts and orders, not at values.
scoring::Bm25Weight some_bm25() { return scoring::Bm25Weight::new_weight(scoring::Explanation("idf", 1.5f), 10.0f); }

// (doc, phrase count) of every match; counts are meaningful when scoring.
std::vector<std::pair<DocId, std::uint32_t>> matches(const PhraseWeight& weight, const SegmentReader& reader) {
  auto scorer = weight.phrase_scorer(reader, 1.0f);
  EXPECT_TRUE(scorer.has_value());
  std::vector<std::pair<DocId, std::uint32_t>> out;
  if (!scorer || !scorer->has_value()) return out;
  PhraseScorer& s = **scorer;
  for (DocId doc = s.doc(); doc != TERMINATED; doc = s.advance()) out.emplace_back(doc, s.phrase_count());
  return out;
}

std::vector<DocId> docs_of(const std::vector<std::pair<DocId, std::uint32_t>>& hits) {
  std::vector<DocId> docs;
  for (const auto& [doc, count] : hits) docs.push_back(doc);
  return docs;
}

TEST(PhraseQuery, TwoTermsAgainstBruteForce) {
  std::mt19937 rng(17);
  const char* const WORDS[] = {"a", "b", "c"};
  std::vector<std::vector<int>> docs(150);
  std::vector<std::string> texts;
  for (auto& doc : docs) {
    doc.resize(rng() % 12);
    std::string text;
    for (int& w : doc) {
      w = static_cast<int>(rng() % 3);
      text += std::string(text.empty() ? "" : " ") + WORDS[w];
    }
    texts.push_back(text);
  }
  const Texts t = texts_segment(texts);
  std::size_t matched = 0;
  for (int first = 0; first < 3; ++first) {
    for (int second = 0; second < 3; ++second) {  // ‹a a›, ‹b a›, ... included
      for (std::uint32_t slop = 0; slop <= 3; ++slop) {
        SCOPED_TRACE(fmt::format("{} {} slop {}", WORDS[first], WORDS[second], slop));
        std::vector<DocId> expected;
        std::vector<std::uint32_t> exact_counts;
        for (DocId d = 0; d < docs.size(); ++d) {
          bool near = false;
          std::uint32_t exact = 0;
          for (std::size_t pa = 0; pa < docs[d].size(); ++pa) {
            for (std::size_t pb = 0; pb < docs[d].size(); ++pb) {
              if (docs[d][pa] != first || docs[d][pb] != second) continue;
              const auto gap = static_cast<long>(pb) - static_cast<long>(pa) - 1;
              near |= std::labs(gap) <= static_cast<long>(slop);
              exact += gap == 0 ? 1 : 0;
            }
          }
          if (near) {
            expected.push_back(d);
            exact_counts.push_back(exact);
          }
        }
        matched += expected.size();
        const auto terms = phrase(t.body, {WORDS[first], WORDS[second]});
        EXPECT_EQ(docs_of(matches(PhraseWeight(terms, std::nullopt, slop), t.reader)), expected);
        const auto scored = matches(PhraseWeight(terms, some_bm25(), slop), t.reader);
        EXPECT_EQ(docs_of(scored), expected);
        if (slop == 0) {
          for (std::size_t i = 0; i < scored.size(); ++i) EXPECT_EQ(scored[i].second, exact_counts[i]);
        }
      }
    }
  }
  EXPECT_GT(matched, 1000u);
}

// The calls a top-k collector of `k` gets: each match above the k-th best
// score so far, which becomes the threshold.
std::vector<std::pair<DocId, Score>> top_k_calls(std::size_t k, Score threshold,
                                                 const std::function<void(PruningCallback)>& walk) {
  std::vector<std::pair<DocId, Score>> calls;
  std::vector<Score> best;
  walk([&](DocId doc, Score score) {
    calls.emplace_back(doc, score);
    best.push_back(score);
    std::sort(best.begin(), best.end(), std::greater<>());
    if (best.size() > k) best.pop_back();
    return best.size() == k ? std::max(best.back(), threshold) : threshold;
  });
  return calls;
}

TEST(PhraseQuery, PruningWalkMakesTheCallsOfThePlainWalk) {
  // Documents of every length with repeated words, so that frequencies,
  // norms and phrase counts all vary and most matches fall below the
  // threshold.
  std::mt19937 rng(23);
  const char* const WORDS[] = {"a", "b", "c"};
  std::vector<std::string> texts;
  for (int d = 0; d < 400; ++d) {
    std::string text;
    const std::size_t length = 1 + rng() % 60;
    for (std::size_t i = 0; i < length; ++i) text += std::string(i == 0 ? "" : " ") + WORDS[rng() % 3];
    texts.push_back(text);
  }
  const Texts t = texts_segment(texts);
  const std::vector<std::vector<std::string>> phrases = {{"a", "b"}, {"b", "b"}, {"a", "b", "c"}, {"c", "a", "c"}};
  std::size_t reported = 0;
  for (const auto& words : phrases) {
    for (const std::uint32_t slop : {0u, 1u, 2u}) {
      // A negative boost makes lower counts score higher: nothing is pruned.
      for (const Score boost : {1.0f, 2.5f, -1.0f}) {
        for (const std::size_t k : {1u, 10u}) {
          SCOPED_TRACE(fmt::format("{} slop {} boost {} top {}", fmt::join(words, " "), slop, boost, k));
          const PhraseWeight weight(phrase(t.body, words), some_bm25(), slop);
          const Score start = std::numeric_limits<Score>::lowest();
          const auto plain = top_k_calls(k, start, [&](PruningCallback callback) {
            auto scorer = weight.phrase_scorer(t.reader, boost);
            ASSERT_TRUE(scorer.has_value() && scorer->has_value());
            for_each_pruning_scorer(**scorer, start, callback);
          });
          const auto pruned = top_k_calls(k, start, [&](PruningCallback callback) {
            auto scorer = weight.phrase_scorer(t.reader, boost);
            ASSERT_TRUE(scorer.has_value() && scorer->has_value());
            (*scorer)->for_each_pruning(start, callback);
          });
          EXPECT_EQ(pruned, plain);
          reported += plain.size();
        }
      }
    }
  }
  EXPECT_GT(reported, 500u);
  // Through the weight, with a threshold already set by another segment.
  const PhraseWeight weight(phrase(t.body, {"a", "b"}), some_bm25(), 0);
  std::vector<Score> scores;
  auto all = weight.scorer(t.reader, 1.0f);
  ASSERT_TRUE(all.has_value());
  for (const auto& [doc, score] : testing::drain(**all)) scores.push_back(score);
  ASSERT_FALSE(scores.empty());
  std::sort(scores.begin(), scores.end());
  const Score threshold = scores[scores.size() / 2];
  const auto plain = top_k_calls(10, threshold, [&](PruningCallback callback) {
    auto scorer = weight.scorer(t.reader, 1.0f);
    ASSERT_TRUE(scorer.has_value());
    for_each_pruning_scorer(**scorer, threshold, callback);
  });
  const auto pruned = top_k_calls(10, threshold, [&](PruningCallback callback) {
    ASSERT_TRUE(weight.for_each_pruning(threshold, t.reader, callback).has_value());
  });
  EXPECT_EQ(pruned, plain);
  EXPECT_FALSE(plain.empty());
}

TEST(PhraseQuery, ThreeTermsCarrySpentSlop) {
  // Every document holds a, b and c once, so the terms keep the phrase order
  // in the intersection (equal costs).
  const std::vector<std::string> texts = {"a b c", "a x b c", "b a c", "a b x x c", "c b a", "a x x b c"};
  const Texts t = texts_segment(texts);
  const auto terms = phrase(t.body, {"a", "b", "c"});
  struct Case {
    std::uint32_t slop;
    std::vector<DocId> unscored;
    std::vector<DocId> scored;
  };
  const Case cases[] = {
      {0, {0}, {0}},
      {1, {0, 1}, {0, 1}},
      // "b a c": the swap spends 2, then c is 1 away from the survivors: the
      // last step without scores ignores what was spent, counting does not.
      // "c b a": the survivors 2 and 4 lie within 2 of c, but not with
      // the 2 they spent.
      {2, {0, 1, 2, 3, 4, 5}, {0, 1, 3, 5}},
      {4, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slop);
    EXPECT_EQ(docs_of(matches(PhraseWeight(terms, std::nullopt, c.slop), t.reader)), c.unscored);
    EXPECT_EQ(docs_of(matches(PhraseWeight(terms, some_bm25(), c.slop), t.reader)), c.scored);
  }
}

TEST(PhraseQuery, SpentSlopBeyond255NeverWraps) {
  // Five terms 150 positions apart: the phrase spends 149 per step. With
  // spent slop cut to 8 bits, the 298 spent after three terms would read as
  // 42 and slop 300 would let the fourth term through.
  std::string text;
  for (const char* word : {"a", "b", "c", "d", "e"}) {
    text += std::string(text.empty() ? "" : " ") + word;
    if (word[0] != 'e') {
      for (int i = 0; i < 149; ++i) text += " x";
    }
  }
  const Texts t = texts_segment({text, "a b c d e"});
  const auto terms = phrase(t.body, {"a", "b", "c", "d", "e"});
  struct Case {
    std::uint32_t slop;
    std::vector<DocId> docs;
  };
  for (const Case& c : {Case{300, {1}}, Case{2000, {0, 1}}, Case{4294967295u, {0, 1}}}) {
    SCOPED_TRACE(c.slop);
    EXPECT_EQ(docs_of(matches(PhraseWeight(terms, std::nullopt, c.slop), t.reader)), c.docs);
    EXPECT_EQ(docs_of(matches(PhraseWeight(terms, some_bm25(), c.slop), t.reader)), c.docs);
  }
  // Four terms: the last step alone decides without scores (149 away), so
  // only the count, which carries 298 spent, tells the fault apart.
  const auto four = phrase(t.body, {"a", "b", "c", "d"});
  EXPECT_EQ(docs_of(matches(PhraseWeight(four, std::nullopt, 300), t.reader)), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(docs_of(matches(PhraseWeight(four, some_bm25(), 300), t.reader)), (std::vector<DocId>{1}));
}

// What a phrase gives in one document when every term is walked on its own
// cursor, as the merges define it: the terms ordered by document frequency
// (stable), each term's positions shifted by (last offset - its offset),
// the middle terms merged into the candidates, the last one deciding.
// (matches without scores, phrase count with scores)
std::pair<bool, std::uint32_t> reference_phrase(const std::vector<std::vector<std::uint32_t>>& doc_positions,
                                                const std::vector<std::size_t>& dfs, std::uint32_t slop) {
  const std::size_t n = doc_positions.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dfs[a] < dfs[b]; });
  const auto shifted = [&](std::size_t i) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t p : doc_positions[order[i]]) out.push_back(p + static_cast<std::uint32_t>(n - 1 - order[i]));
    return out;
  };
  std::vector<std::uint32_t> left = shifted(0);
  std::vector<std::uint32_t> slops;
  std::vector<std::uint32_t> positions_buffer;
  std::vector<std::uint32_t> slops_buffer;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const std::vector<std::uint32_t> right = shifted(i);
    if (slop > 0 && n > 2) {
      intersection_count_with_carrying_slop(left, slops, right, slop, true, positions_buffer, slops_buffer);
    } else if (slop > 0) {
      intersection_count_with_slop(left, right, slop, true);
    } else {
      intersection(left, right);
    }
    if (left.empty()) return {false, 0};
  }
  const std::vector<std::uint32_t> right = shifted(n - 1);
  if (slop == 0) return {intersection_exists(left, right), intersection_count(left, right)};
  std::vector<std::uint32_t> copy = left;
  const bool exists = intersection_exists_with_slop(left, right, slop);
  if (n > 2) {
    return {exists,
            intersection_count_with_carrying_slop(copy, slops, right, slop, false, positions_buffer, slops_buffer)};
  }
  return {exists, intersection_count_with_slop(copy, right, slop, false)};
}

TEST(PhraseQuery, RepeatedTermsAnswerAsOneCursorPerTerm) {
  // Three words, so that longer phrases repeat them: the scorer walks each
  // word once and shifts its positions per occurrence.
  std::mt19937 rng(31);
  const char* const WORDS[] = {"a", "b", "c"};
  std::vector<std::vector<int>> docs(120);
  std::vector<std::string> texts;
  for (auto& doc : docs) {
    doc.resize(rng() % 14);
    std::string text;
    for (int& w : doc) {
      w = static_cast<int>(rng() % 3);
      text += std::string(text.empty() ? "" : " ") + WORDS[w];
    }
    texts.push_back(text);
  }
  const Texts t = texts_segment(texts);
  std::size_t df[3] = {};
  for (const auto& doc : docs) {
    for (int w = 0; w < 3; ++w) df[w] += std::count(doc.begin(), doc.end(), w) > 0 ? 1 : 0;
  }
  std::size_t matched = 0;
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<int> words(2 + rng() % 7);
    for (int& w : words) w = static_cast<int>(rng() % 3);
    std::vector<std::string> text_words;
    std::vector<std::size_t> dfs;
    for (const int w : words) {
      text_words.emplace_back(WORDS[w]);
      dfs.push_back(df[w]);
    }
    for (const std::uint32_t slop : {0u, 1u, 2u, 3u, 7u, 100u}) {
      SCOPED_TRACE(fmt::format("{} slop {}", fmt::join(text_words, " "), slop));
      std::vector<DocId> expected_docs;
      std::vector<std::pair<DocId, std::uint32_t>> expected_counts;
      for (DocId d = 0; d < docs.size(); ++d) {
        std::vector<std::vector<std::uint32_t>> positions(words.size());
        bool all = true;
        for (std::size_t i = 0; i < words.size(); ++i) {
          for (std::uint32_t p = 0; p < docs[d].size(); ++p) {
            if (docs[d][p] == words[i]) positions[i].push_back(p);
          }
          all = all && !positions[i].empty();
        }
        if (!all) continue;
        const auto [exists, count] = reference_phrase(positions, dfs, slop);
        if (exists) expected_docs.push_back(d);
        if (count != 0) expected_counts.emplace_back(d, count);
      }
      matched += expected_docs.size();
      const auto terms = phrase(t.body, text_words);
      EXPECT_EQ(docs_of(matches(PhraseWeight(terms, std::nullopt, slop), t.reader)), expected_docs);
      EXPECT_EQ(matches(PhraseWeight(terms, some_bm25(), slop), t.reader), expected_counts);
    }
  }
  EXPECT_GT(matched, 1000u);
}

TEST(PhraseQuery, CarriedSlopThatWouldMultiplyWithoutEndIsRefused) {
  // Every merge of carried slop over these positions keeps about as many
  // candidates as the product of its two lists, so 40 terms would need more
  // than 2^40 steps; the walk gives up at the cap instead.
  std::string text;
  for (int i = 0; i < 30; ++i) text += std::string(i == 0 ? "" : " ") + (i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c");
  const Texts t = texts_segment({text, "a b c", "x"});
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.emplace_back(i % 2 == 0 ? "a" : (i % 3 == 0 ? "b" : "c"));
  for (const bool scoring : {false, true}) {
    SCOPED_TRACE(scoring);
    const PhraseWeight weight(phrase(t.body, words), scoring ? std::optional(some_bm25()) : std::nullopt, 1000000);
    auto scorer = weight.phrase_scorer(t.reader, 1.0f);
    ASSERT_TRUE(scorer.has_value() && scorer->has_value());
    PhraseScorer& s = **scorer;
    while (s.doc() != TERMINATED) s.advance();
    EXPECT_TRUE(s.too_costly());
    const auto outcome = weight.walk_outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(),
              "An invalid argument was passed: 'Phrase query too costly: a slop of 1000000 over 40 terms lets the "
              "candidate positions multiply past 33554432; use a smaller slop or fewer terms'");
  }
  // The same phrase without slop, or a short one with it, is answered.
  for (const auto& [length, slop] : {std::pair{40, 0u}, std::pair{3, 1000000u}}) {
    const std::vector<std::string> some(words.begin(), words.begin() + length);
    const PhraseWeight weight(phrase(t.body, some), some_bm25(), slop);
    (void)matches(weight, t.reader);
    EXPECT_TRUE(weight.walk_outcome().has_value());
  }
}

TEST(PhraseQuery, AbsentTermGivesAnEmptyScorer) {
  const Texts t = texts_segment({"a b", "a b c"});
  const PhraseWeight weight(phrase(t.body, {"a", "zz"}), std::nullopt, 0);
  auto scorer = weight.scorer(t.reader, 1.0f);
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ((*scorer)->kind(), ScorerKind::Empty);
  auto explanation = weight.explain(t.reader, 0);
  ASSERT_FALSE(explanation.has_value());
  EXPECT_EQ(explanation.error().to_string(), "An invalid argument was passed: 'Document #(0) does not match'");
}

TEST(PhraseQuery, SeekDangerAndEstimates) {
  const Texts t = texts_segment({"a b", "b a", "x", "a x b", "a b a b"});
  const PhraseWeight weight(phrase(t.body, {"a", "b"}), std::nullopt, 0);
  auto scorer = weight.phrase_scorer(t.reader, 1.0f);
  ASSERT_TRUE(scorer.has_value() && scorer->has_value());
  PhraseScorer& s = **scorer;
  // Both terms are in 4 of the 5 documents.
  const std::uint32_t hints[] = {4, 4};
  const std::uint32_t s_hint = docset::estimate_intersection(hints, 5);
  EXPECT_EQ(s.size_hint(), s_hint / 20);
  EXPECT_EQ(s.cost(), std::uint64_t{s_hint} * 20);
  EXPECT_EQ(s.doc(), 0u);
  EXPECT_EQ(s.seek_danger(1), docset::SeekDangerResult::seek_lower_bound(2));  // both terms, no phrase
  EXPECT_EQ(s.seek_danger(2), docset::SeekDangerResult::seek_lower_bound(3));  // "x": a term is missing
  EXPECT_EQ(s.seek_danger(4), docset::SeekDangerResult::found());
  EXPECT_EQ(s.seek_danger(TERMINATED), docset::SeekDangerResult::seek_lower_bound(TERMINATED));
}

TEST(PhraseQuery, ScoresCountOccurrencesAndExplain) {
  // Equal lengths: two occurrences score above one.
  const Texts t = texts_segment({"a b x x", "a b a b", "x x x x"});
  const scoring::Bm25Weight bm25 = some_bm25();
  const PhraseWeight weight(phrase(t.body, {"a", "b"}), bm25, 0);
  auto scorer = weight.scorer(t.reader, 2.0f);
  ASSERT_TRUE(scorer.has_value());
  const auto hits = testing::drain(**scorer);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_LT(hits[0].second, hits[1].second);
  auto norms = t.reader.fieldnorm_readers().get_field(t.body);
  ASSERT_TRUE(norms.has_value() && norms->has_value());
  const std::uint8_t id = (*norms)->fieldnorm_id(1);
  EXPECT_EQ(hits[1].second, bm25.boost_by(2.0f).score(id, 2));

  auto explanation = weight.explain(t.reader, 1);
  ASSERT_TRUE(explanation.has_value());
  EXPECT_EQ(explanation->description(), "Phrase Scorer");
  EXPECT_EQ(explanation->value(), bm25.score(id, 2));
  ASSERT_TRUE(explanation->details().has_value());
  EXPECT_EQ(explanation->details()->front().value(), bm25.explain(id, 2).value());
  auto unmatched = weight.explain(t.reader, 2);
  ASSERT_FALSE(unmatched.has_value());

  // Without scoring every match scores 1.0.
  auto plain = PhraseWeight(phrase(t.body, {"a", "b"}), std::nullopt, 0).scorer(t.reader, 2.0f);
  ASSERT_TRUE(plain.has_value());
  for (const auto& [doc, score] : testing::drain(**plain)) EXPECT_EQ(score, 1.0f);
}

TEST(PhraseQuery, ConstructionDebugFormAndTerms) {
  const Field f(1);
  const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(
      {{2, Term::from_field_text(f, "c")}, {0, Term::from_field_text(f, "a")}, {2, Term::from_field_text(f, "d")}}, 3);
  EXPECT_EQ(query.debug_string(),
            "PhraseQuery { field: Field(1), phrase_terms: [(0, Term(field=1, type=Str, \"a\")), "
            "(2, Term(field=1, type=Str, \"c\")), (2, Term(field=1, type=Str, \"d\"))], slop: 3 }");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  std::vector<std::pair<Term, bool>> visited;
  query.query_terms([&](const Term& term, bool positions) { visited.emplace_back(term, positions); });
  ASSERT_EQ(visited.size(), 3u);
  EXPECT_EQ(visited[1], std::make_pair(Term::from_field_text(f, "c"), true));

  const auto stops_with = [](auto&& build, const std::string& text) {
    try {
      build();
      ADD_FAILURE() << "no invariant violation, expected " << text;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  stops_with([&] { static_cast<void>(PhraseQuery::new_with_offset_and_slop({{0, Term::from_field_text(f, "a")}}, 0)); },
             "A phrase query is required to have strictly more than one term.");
  stops_with(
      [&] {
        static_cast<void>(PhraseQuery::new_with_offset_and_slop(
            {{0, Term::from_field_text(f, "a")}, {1, Term::from_field_text(Field(2), "b")}}, 0));
      },
      "All terms from a phrase query must belong to the same field");
}

// Statistics of a made-up collection; records the terms it is asked about.
class FixedStatistics final : public scoring::Bm25StatisticsProvider {
 public:
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field) const override { return 1000; }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override { return 100; }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term& term) const override {
    asked.push_back(term);
    return term.serialized_value_bytes().size() * 10;
  }
  mutable std::vector<Term> asked;
};

TEST(PhraseQuery, ScoringTakesBm25OverThePhraseTerms) {
  const Texts t = texts_segment({"a bb"});
  const FixedStatistics statistics;
  const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(phrase(t.body, {"a", "bb"}), 1);
  auto weight = query.phrase_weight(EnableScoring::enabled_from_statistics_provider(statistics, nullptr, t.index.schema()));
  ASSERT_TRUE(weight.has_value());
  ASSERT_TRUE(weight->similarity_weight().has_value());
  EXPECT_EQ(statistics.asked, query.phrase_terms());
  EXPECT_EQ(weight->similarity_weight()->weight(),
            (scoring::idf(10, 100) + scoring::idf(20, 100)) * (1.0f + scoring::K1));
  EXPECT_EQ(weight->slop(), 1u);
  auto unscored = query.phrase_weight(EnableScoring::disabled_from_schema(t.index.schema()));
  ASSERT_TRUE(unscored.has_value());
  EXPECT_FALSE(unscored->similarity_weight().has_value());
}

TEST(PhraseQuery, FieldWithoutPositionsIsASchemaError) {
  const Texts t = texts_segment({"a b"});
  const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(phrase(t.flat, {"a", "b"}), 0);
  auto weight = query.weight(EnableScoring::disabled_from_schema(t.index.schema()));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().kind(), TessaryError::Kind::SchemaError);
  EXPECT_EQ(weight.error().to_string(),
            "Schema error: 'Applied phrase query on field \"flat\", which does not have positions indexed'");
  auto good = PhraseQuery::new_with_offset_and_slop(phrase(t.body, {"a", "b"}), 0)
                  .weight(EnableScoring::disabled_from_schema(t.index.schema()));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(testing::matching_docs(**good, t.reader), (std::vector<DocId>{0}));
}

}  // namespace
}  // namespace tessary::query
