// Term searches through a searcher and the top-k collector over several
// committed segments with deletions: scores against an independent f32 BM25,
// the pruned walk against the exhaustive one, and the edge cases of the
// collection (empty searcher, huge limits, errors of the statistics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/src/collector/top_docs.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/tessary/core/search_fixture.h"

namespace tessary::collector {
namespace {

using search_testing::body_schema;
using search_testing::body_term;
using search_testing::commit;
using search_testing::write_segment;

using Hits = std::vector<ScoredAddress>;

struct ModelSegment {
  std::vector<std::vector<std::string>> docs;  // tokens of each document
  std::set<DocId> deleted;
};

struct Model {
  Index index = Index::create_in_ram(body_schema());
  std::vector<ModelSegment> segments;
};

std::string join(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) text += (text.empty() ? "" : " ") + t;
  return text;
}

// Writes and commits the model's segments (deletions included).
void commit_model(Model& model) {
  std::vector<SegmentMeta> metas;
  for (const ModelSegment& s : model.segments) {
    std::vector<std::string> texts;
    for (const auto& tokens : s.docs) texts.push_back(join(tokens));
    SegmentMeta meta = write_segment(model.index, texts);
    if (!s.deleted.empty()) {
      meta = search_testing::with_deletes(model.index, meta, std::vector<DocId>(s.deleted.begin(), s.deleted.end()), 7);
    }
    metas.push_back(meta);
  }
  commit(model.index, metas, 1);
}

Searcher open_searcher(const Index& index) {
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return reader->searcher();
}

Hits search(const Searcher& searcher, const std::string& term, std::size_t limit) {
  const query::TermQuery query(body_term(term), IndexRecordOption::WithFreqs);
  auto hits = searcher.search(query, TopDocs::with_limit(limit).order_by_score());
  EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
  return hits ? *hits : Hits{};
}

bool better(const ScoredAddress& a, const ScoredAddress& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

// BM25 written out from raw token counts, one f32 rounding per operation:
// statistics over every document, deleted ones included.
Hits oracle(const Model& model, const std::string& term, std::size_t limit) {
  std::uint64_t num_docs = 0, num_tokens = 0, doc_freq = 0;
  for (const ModelSegment& s : model.segments) {
    for (const auto& tokens : s.docs) {
      ++num_docs;
      num_tokens += tokens.size();
      doc_freq += std::count(tokens.begin(), tokens.end(), term) > 0 ? 1 : 0;
    }
  }
  const float avgdl = static_cast<float>(num_tokens) / static_cast<float>(num_docs);
  const float idf = std::log((static_cast<float>(num_docs - doc_freq) + 0.5f) /
                                 (static_cast<float>(doc_freq) + 0.5f) +
                             1.0f);
  const float weight = idf * 2.2f;
  Hits hits;
  for (std::uint32_t ord = 0; ord < model.segments.size(); ++ord) {
    const ModelSegment& s = model.segments[ord];
    for (DocId doc = 0; doc < s.docs.size(); ++doc) {
      const auto tf = static_cast<float>(std::count(s.docs[doc].begin(), s.docs[doc].end(), term));
      if (tf == 0.0f || s.deleted.count(doc) != 0) continue;
      // Lengths up to 40 are stored exactly; longer ones round down.
      const std::uint32_t length = static_cast<std::uint32_t>(s.docs[doc].size());
      const float dl = static_cast<float>(
          fieldnorm::id_to_fieldnorm(fieldnorm::fieldnorm_to_id(length)));
      const float norm = 1.2f * (0.25f + (0.75f * dl) / avgdl);
      hits.emplace_back(weight * (tf / (tf + norm)), DocAddress{ord, doc});
    }
  }
  std::sort(hits.begin(), hits.end(), better);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::string word(std::uint32_t i) { return fmt::format("w{}", i); }

// Words drawn with a Zipf-like skew, so that some terms fill many blocks.
ModelSegment random_segment(std::mt19937& rng, std::uint32_t num_docs, std::uint32_t min_len, std::uint32_t max_len,
                            double deleted_fraction) {
  std::uniform_int_distribution<std::uint32_t> length(min_len, max_len);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ModelSegment s;
  for (DocId d = 0; d < num_docs; ++d) {
    std::vector<std::string> tokens;
    const std::uint32_t n = length(rng);
    for (std::uint32_t i = 0; i < n; ++i) tokens.push_back(word(static_cast<std::uint32_t>(std::pow(60.0, unit(rng)))));
    s.docs.push_back(std::move(tokens));
    if (unit(rng) < deleted_fraction) s.deleted.insert(d);
  }
  return s;
}

TEST(TermSearch, ScoresEqualAnIndependentBm25OnSegmentsWithDeletions) {
  std::mt19937 rng(11);
  Model model;
  model.segments.push_back(random_segment(rng, 700, 1, 12, 0.1));
  model.segments.push_back(random_segment(rng, 500, 5, 40, 0.0));
  model.segments.push_back(random_segment(rng, 900, 1, 30, 0.3));
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  ASSERT_EQ(searcher.segment_readers().size(), 3u);
  for (const std::uint32_t w : {0u, 1u, 2u, 5u, 13u, 40u, 59u, 1000u}) {
    const Hits expected = oracle(model, word(w), 100000);
    EXPECT_EQ(search(searcher, word(w), 100000), expected) << word(w);
  }
}

// Exhaustive top-k: every alive match scored by the weight's plain walk.
Hits exhaustive(const Searcher& searcher, const std::string& term, std::size_t k) {
  const query::TermQuery query(body_term(term), IndexRecordOption::WithFreqs);
  auto weight = query.weight(query::EnableScoring::enabled_from_statistics_provider(searcher, &searcher,
                                                                                    searcher.schema()));
  EXPECT_TRUE(weight.has_value());
  Hits hits;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& reader = searcher.segment_reader(ord);
    EXPECT_TRUE((*weight)
                    ->for_each(reader,
                               [&](DocId doc, query::Score score) {
                                 if (!reader.alive_bitset() || reader.alive_bitset()->is_alive(doc)) {
                                   hits.emplace_back(score, DocAddress{ord, doc});
                                 }
                               })
                    .has_value());
  }
  std::sort(hits.begin(), hits.end(), better);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(TermSearch, PrunedTopKEqualsExhaustiveTopK) {
  std::mt19937 rng(5);
  Model model;
  // Average lengths about 3 and 30: block bounds must hold under both.
  model.segments.push_back(random_segment(rng, 3000, 1, 5, 0.05));
  model.segments.push_back(random_segment(rng, 1500, 20, 40, 0.2));
  // A one-word document of 92 tokens stores a length below 92.
  ModelSegment long_doc = random_segment(rng, 300, 1, 8, 0.0);
  long_doc.docs[150] = std::vector<std::string>(91, "filler");
  long_doc.docs[150].push_back("w1");
  model.segments.push_back(std::move(long_doc));
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  std::uniform_int_distribution<std::uint32_t> pick(0, 59);
  std::vector<std::uint32_t> words = {0, 1, 2, 3};
  for (int i = 0; i < 8; ++i) words.push_back(pick(rng));
  for (const std::uint32_t w : words) {
    for (const std::size_t k : {1u, 10u, 100u}) {
      EXPECT_EQ(search(searcher, word(w), k), exhaustive(searcher, word(w), k)) << word(w) << " k " << k;
    }
  }
  // The long document is found by its own term.
  const Hits hits = search(searcher, "filler", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].second, (DocAddress{2, 150}));
}

// A segment whose documents are far shorter than the index's: its block
// pairs were chosen under its own average (about 1.2), where one word once
// beats 12 times in 40 words; under the index's (about 29) the longer
// document scores higher than that pair. Block 1 holds document 0 ("x x"),
// which outscores the pair of block 2 but not its document 200: the top-1
// must still be document 200.
TEST(TermSearch, PrunedTopKHoldsWhenASegmentIsShorterThanTheIndex) {
  Model model;
  ModelSegment short_docs;
  for (DocId d = 0; d < 256; ++d) short_docs.docs.push_back({"x"});
  short_docs.docs[0] = {"x", "x"};
  short_docs.docs[200] = std::vector<std::string>(12, "x");
  short_docs.docs[200].resize(40, "filler");
  model.segments.push_back(std::move(short_docs));
  ModelSegment long_docs;
  for (int d = 0; d < 100; ++d) long_docs.docs.push_back(std::vector<std::string>(100, "other"));
  model.segments.push_back(std::move(long_docs));
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  for (const std::size_t k : {1u, 2u, 10u}) {
    const Hits hits = search(searcher, "x", k);
    EXPECT_EQ(hits, exhaustive(searcher, "x", k)) << "k " << k;
    EXPECT_EQ(hits, oracle(model, "x", k)) << "k " << k;
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].second, (DocAddress{0, 200}));
  }
}

TEST(TermSearch, EdgesOfTheCollection) {
  // No segment at all: nothing, and no statistics are needed to say so.
  const Index empty = Index::create_in_ram(body_schema());
  EXPECT_TRUE(search(open_searcher(empty), "a", 10).empty());

  Model model;
  model.segments.push_back({{{"a", "b"}, {"a"}, {"b"}, {"a", "a", "c"}}, {1}});
  model.segments.push_back({{{"a"}, {"c"}}, {}});
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  // A limit far beyond the matches returns them all, best first, without
  // reserving room for the limit.
  const Hits all = search(searcher, "a", std::size_t{1} << 40);
  EXPECT_EQ(all, oracle(model, "a", 100));
  ASSERT_EQ(all.size(), 3u);
  // The deleted document 1 of segment 0 never shows.
  for (const auto& [score, address] : all) EXPECT_NE(address, (DocAddress{0, 1}));
  EXPECT_EQ(search(searcher, "a", 1), Hits{all.front()});
  EXPECT_TRUE(search(searcher, "absent", 10).empty());
}

// Fails the one statistic a search asks first.
class FailingStatistics final : public scoring::Bm25StatisticsProvider {
 public:
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field) const override {
    return quorvex::make_error(TessaryError::internal_error("no tokens today"));
  }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override { return 1; }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term&) const override { return 1; }
};

TEST(TermSearch, StatisticsErrorsEndTheSearchUnchanged) {
  Model model;
  model.segments.push_back({{{"a"}}, {}});
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  const query::TermQuery query(body_term("a"), IndexRecordOption::WithFreqs);
  const FailingStatistics failing;
  auto hits = searcher.search_with_statistics_provider(query, TopDocs::with_limit(3).order_by_score(), failing);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(*hits.error().text(), "no tokens today");
}

TEST(TermSearch, ExplainGivesTheScoreWithTheTerm) {
  Model model;
  model.segments.push_back({{{"a", "b"}, {"b"}, {"a", "a"}}, {}});
  commit_model(model);
  const Searcher searcher = open_searcher(model.index);
  const query::TermQuery query(body_term("a"), IndexRecordOption::WithFreqs);
  auto weight = query.weight(query::EnableScoring::enabled_from_statistics_provider(searcher, &searcher,
                                                                                    searcher.schema()));
  ASSERT_TRUE(weight.has_value());
  const Hits hits = search(searcher, "a", 10);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& [score, address] : hits) {
    auto explanation = (*weight)->explain(searcher.segment_reader(0), address.doc_id);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->value(), score);
    ASSERT_TRUE(explanation->context().has_value());
    EXPECT_EQ(explanation->context()->back(), "Term=" + body_term("a").debug_string());
  }
  auto missing = (*weight)->explain(searcher.segment_reader(0), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(*missing.error().text(), "Document #(1) does not match");
}

}  // namespace
}  // namespace tessary::collector
