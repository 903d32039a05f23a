// The term query with scoring off over segments written by the segment
// writer: its weight's errors, the operation table of its three scorers,
// the deletion path's calls, and damaged postings. A weight built directly
// with BM25 shows the scored paths.
#include "tessary/src/query/term_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/common/invariant.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tests/cpp/tessary/query/query_test_util.h"

namespace tessary::query {
namespace {

using segment_reader_testing::build_segment;
using segment_reader_testing::Posting;
using segment_reader_testing::SegmentFixture;
using segment_reader_testing::with_deletes;
using testing::all_docs;
using testing::block_sizes;
using testing::no_score_blocks;
using testing::open_reader;

// The model's order is kept, so comparing a walk with this list checks the order of the documents
// as well as their membership.
std::vector<DocId> docs_of(const std::vector<Posting>& postings) {
  std::vector<DocId> docs;
  for (const Posting& p : postings) docs.push_back(p.doc);
  return docs;
}

// Goes through the general query interface, so the caller gets a base Weight pointer. Tests that
// need the term weight's own methods must cast it or call specialized_weight instead.
TessaryResult<std::unique_ptr<Weight>> unscored_weight(const Schema& schema, const Term& term,
                                                       IndexRecordOption option = IndexRecordOption::WithFreqs) {
  return TermQuery(term, option).weight(EnableScoring::disabled_from_schema(schema));
}

TEST(TermQuery, DebugFormTermsAndCopies) {
  const TermQuery query(Term::from_field_text(Field::from_field_id(2), "t5"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(query.debug_string(), "TermQuery(Term(field=2, type=Str, \"t5\"))");
  EXPECT_EQ(query.kind(), QueryKind::Term);
  std::vector<std::pair<Term, bool>> visited;
  // The visitor runs once, with the query's own term and a false positions flag: a lone term does
  // not ask for positions, even though the query records frequencies.
  query.query_terms([&](const Term& t, bool positions) { visited.emplace_back(t, positions); });
  EXPECT_EQ(visited, (std::vector<std::pair<Term, bool>>{{query.term(), false}}));
  const std::unique_ptr<Query> copy = query.box_clone();
  EXPECT_EQ(copy->debug_string(), query.debug_string());
}

// 30 tokens in 10 documents, every term in one of them.
class FixedStatistics final : public scoring::Bm25StatisticsProvider {
 public:
  // With total_num_docs this fixes the average field length at 30 / 10 = 3.0, the value the scored
  // weight is checked against in WeightErrors.
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field) const override { return 30; }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override { return 10; }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term&) const override { return 1; }
};

TEST(TermQuery, WeightErrors) {
  SchemaBuilder b;
  // Added first so that it gets field id 0, the field a default-constructed Term points to. The
  // untyped term at the end of this test depends on that order.
  const Field price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_fast())));
  // The quotes in the name make the error text show that field names are escaped when they are
  // printed.
  const Field stored = b.add_text_field("stored \"x\"", TextOptions().set_stored());
  const Field body = b.add_text_field(
      "body", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  const Schema schema = std::move(b).build();
  const testing::UnusedStatistics statistics;
  const EnableScoring on = EnableScoring::enabled_from_statistics_provider(statistics, nullptr, schema);
  const EnableScoring off = EnableScoring::disabled_from_schema(schema);
  struct Case {
    const char* name;
    Term term;
    const EnableScoring* enable;
    TessaryError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"stored only", Term::from_field_text(stored, "a"), &off, TessaryError::Kind::SchemaError,
       "Field \"stored \\\"x\\\"\" is not indexed."},
      {"stored only, scoring on", Term::from_field_text(stored, "a"), &on, TessaryError::Kind::SchemaError,
       "Field \"stored \\\"x\\\"\" is not indexed."},
      // Scores need postings: the not-indexed error.
      {"fast only, scoring on", Term::from_field_u64(price, 7), &on, TessaryError::Kind::SchemaError,
       "Field \"price\" is not indexed."},
  };
  // The weight itself must fail, before any segment is opened. Kind and text are both compared,
  // since callers can see both.
  for (const Case& c : cases) {
    auto weight = TermQuery(c.term, IndexRecordOption::WithFreqs).weight(*c.enable);
    ASSERT_FALSE(weight.has_value()) << c.name;
    EXPECT_EQ(weight.error().kind(), c.kind) << c.name;
    EXPECT_EQ(*weight.error().text(), c.text) << c.name;
  }
  // Indexed with scoring on: BM25 from the provider's statistics, the
  // query's record option kept.
  const FixedStatistics fixed;
  // specialized_weight returns the concrete weight, whose option and similarity can be read
  // without a cast. The expected BM25 weight takes its arguments from the provider: 1 document
  // with the term, 10 documents, and average length 30 / 10 = 3.0.
  auto scored = TermQuery(Term::from_field_text(body, "a"), IndexRecordOption::WithFreqs)
                    .specialized_weight(EnableScoring::enabled_from_statistics_provider(fixed, nullptr, schema));
  ASSERT_TRUE(scored.has_value());
  EXPECT_TRUE(scored->scoring_enabled());
  EXPECT_EQ(scored->index_record_option(), IndexRecordOption::WithFreqs);
  EXPECT_EQ(scored->similarity_weight().weight(), scoring::Bm25Weight::for_one_term(1, 10, 3.0f).weight());
  EXPECT_EQ(scored->similarity_weight().average_fieldnorm(), 3.0f);
  // A term without a type code (a caller bug) on a fast field.
  const Term untyped;  // field 0, code byte 0
  ASSERT_EQ(untyped.field(), price);
  // A bad type code breaks an invariant and is thrown, unlike the cases above, which come back as
  // error values. FAIL is reached only if nothing is thrown.
  try {
    static_cast<void>(TermQuery(untyped, IndexRecordOption::Basic).weight(off));
    FAIL() << "no exception";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "The term has an invalid type code");
  }
}

TEST(TermQuery, ScoringOffReadsNoFrequenciesAndScoresNothing) {
  const SegmentFixture fx = build_segment(10, {3});
  const TermQuery query(Term::from_field_text(fx.fields.positions, "t3"), IndexRecordOption::WithFreqsAndPositions);
  auto weight = query.specialized_weight(EnableScoring::disabled_from_schema(fx.index.schema()));
  ASSERT_TRUE(weight.has_value());
  // The query asked for frequencies and positions, but with scoring off the weight lowers the
  // option to Basic, so neither is decoded.
  EXPECT_EQ(weight->index_record_option(), IndexRecordOption::Basic);
  EXPECT_FALSE(weight->scoring_enabled());
  EXPECT_EQ(weight->similarity_weight().weight(), 2.2f);
  EXPECT_EQ(weight->similarity_weight().idf_explain()->description(), "<no score>");
  EXPECT_EQ(weight->term(), query.term());
  // Every document read with frequency 1.
  auto scorer = weight->specialized_scorer(open_reader(fx.segment), 1.0f);
  ASSERT_TRUE(scorer.has_value());
  // std::get throws if the variant holds another scorer, so this line also checks that "t3" gets a
  // term scorer.
  TermScorer& term_scorer = std::get<TermScorer>(*scorer);
  for (DocId d = term_scorer.doc(); d != TERMINATED; d = term_scorer.advance()) EXPECT_EQ(term_scorer.term_freq(), 1u);
}

// The three scorers a term weight builds, and what each operation does
// with them, on a segment without and with deleted documents.
TEST(TermWeight, OperationTable) {
  constexpr std::uint32_t MAX_DOC = 200;
  const SegmentFixture fx = build_segment(MAX_DOC, {5, 130});
  // Documents 0 and 40 hold "t5" and the other two do not, so its count falls from 5 to 3 once
  // these are deleted. Three of the four hold "t130", which gives 130 - 3 = 127.
  const std::vector<DocId> deleted = {0, 40, 41, 199};
  const std::vector<DocId> t5 = docs_of(fx.model.at("t5"));
  ASSERT_EQ(t5, (std::vector<DocId>{0, 40, 80, 120, 160}));
  const Segment segments[] = {fx.segment, with_deletes(fx.segment, deleted, 9)};
  for (const Segment& segment : segments) {
    const SegmentReader reader = open_reader(segment);
    const bool deletes = reader.has_deletes();
    SCOPED_TRACE(deletes ? "with deletes" : "without deletes");
    struct Case {
      const char* word;
      ScorerKind kind;
      // One list serves both segments because the scorers do not filter deletions. Only count
      // leaves deleted documents out, so its expected value is kept apart.
      std::vector<DocId> docs;  // deleted ones included
      std::uint32_t count;
    };
    // The rows cover each choice of scorer: a word in no document, words in some documents, and
    // one in every document, which needs no postings walk when scoring is off.
    const Case cases[] = {
        {"nope", ScorerKind::Empty, {}, 0},
        {"t5", ScorerKind::Term, t5, deletes ? 3u : 5u},
        {"t130", ScorerKind::Term, docs_of(fx.model.at("t130")), deletes ? 127u : 130u},
        {"w", ScorerKind::All, all_docs(MAX_DOC), deletes ? MAX_DOC - 4 : MAX_DOC},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word);
      auto weight = unscored_weight(fx.index.schema(), Term::from_field_text(fx.fields.positions, c.word));
      ASSERT_TRUE(weight.has_value());
      auto scorer = (*weight)->scorer(reader, 2.0f);
      ASSERT_TRUE(scorer.has_value());
      EXPECT_EQ((*scorer)->kind(), c.kind);
      auto count = (*weight)->count(reader);
      ASSERT_TRUE(count.has_value());
      EXPECT_EQ(*count, c.count);

      auto hits = testing::scored(**weight, reader);
      ASSERT_TRUE(hits.has_value());
      std::vector<DocId> hit_docs;
      for (const auto& [doc, score] : *hits) {
        hit_docs.push_back(doc);
        // Only the all-documents scorer has its score pinned, to a constant 1.0. For the other
        // kinds just the documents are compared.
        if (c.kind == ScorerKind::All) {
          EXPECT_EQ(score, 1.0f);
        }
      }
      EXPECT_EQ(hit_docs, c.docs);

      auto blocks = no_score_blocks(**weight, reader);
      ASSERT_TRUE(blocks.has_value());
      EXPECT_EQ(blocks->docs, c.docs);
      // An absent term never calls back, not even with an empty list.
      EXPECT_EQ(blocks->sizes, c.kind == ScorerKind::Empty ? std::vector<std::size_t>{} : block_sizes(c.docs.size()));

      // lowest() is the most negative finite float, so the threshold prunes nothing and a walk
      // that is allowed must return the full list. min() would be a small positive number instead.
      auto pruned = testing::pruned(**weight, reader, std::numeric_limits<float>::lowest());
      // The all-documents scorer carries no real scores to prune by, so the call is refused with
      // an error value. The empty and term scorers accept it, even though scoring is off for them
      // too.
      if (c.kind == ScorerKind::All) {
        ASSERT_FALSE(pruned.has_value());
        EXPECT_EQ(pruned.error().kind(), TessaryError::Kind::InvalidArgument);
        EXPECT_EQ(*pruned.error().text(), "for each pruning should only be called if scoring is enabled");
      } else {
        ASSERT_TRUE(pruned.has_value());
        EXPECT_EQ(*pruned, c.docs);
      }

      // Built at the end of a union's scorers: the same choice, and a scorer
      // appended only for a term, over the same documents.
      const auto* term_weight = dynamic_cast<const TermWeight*>(weight->get());
      ASSERT_NE(term_weight, nullptr);
      std::vector<TermScorer> terms;
      // The returned kind tells a union what was chosen. For Empty and All the vector stays
      // untouched, so the caller must act on the kind and not just look for a new element.
      auto appended = term_weight->append_scorer(reader, 2.0f, terms);
      ASSERT_TRUE(appended.has_value());
      EXPECT_EQ(*appended, c.kind);
      ASSERT_EQ(terms.size(), c.kind == ScorerKind::Term ? 1u : 0u);
      if (!terms.empty()) {
        std::vector<DocId> walked;
        for (DocId d = terms[0].doc(); d != TERMINATED; d = terms[0].advance()) walked.push_back(d);
        EXPECT_EQ(walked, c.docs);
      }
    }
  }
}

TEST(TermWeight, Explain) {
  const SegmentFixture fx = build_segment(200, {5});
  const SegmentReader reader = open_reader(fx.segment);
  const Term t5 = Term::from_field_text(fx.fields.positions, "t5");
  auto weight = unscored_weight(fx.index.schema(), t5);
  ASSERT_TRUE(weight.has_value());
  // "t5" is in documents 0, 40, 80, 120 and 160 here, so 80 is a hit in the middle of the list and
  // explain has to seek forward to it.
  auto explained = (*weight)->explain(reader, 80);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "TermQuery, product of...");
  ASSERT_TRUE(explained->context().has_value());
  EXPECT_EQ(*explained->context(), std::vector<std::string>{"Term=Term(field=2, type=Str, \"t5\")"});
  // Between two postings, and past the last.
  for (const DocId doc : {81u, 161u, 500u}) {
    auto missing = (*weight)->explain(reader, doc);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(*missing.error().text(), "Document #(" + std::to_string(doc) + ") does not match");
  }
  auto all = unscored_weight(fx.index.schema(), Term::from_field_text(fx.fields.positions, "w"));
  // A word in every document is explained by the all-documents scorer, so the only limit is the
  // segment's size: 199 is the last valid id and 200 fails.
  EXPECT_EQ((*all)->explain(reader, 199)->description(), "AllQuery");
  EXPECT_FALSE((*all)->explain(reader, 200).has_value());
  auto absent = unscored_weight(fx.index.schema(), Term::from_field_text(fx.fields.positions, "nope"));
  EXPECT_EQ(*(*absent)->explain(reader, 0).error().text(), "Document #(0) does not match");
  // t2 is in documents 0 and 100 only.
  const SegmentFixture later = build_segment(200, {2});
  auto t2 = unscored_weight(later.index.schema(), Term::from_field_text(later.fields.basic, "t2"));
  EXPECT_TRUE((*t2)->explain(open_reader(later.segment), 100).has_value());
  EXPECT_FALSE((*t2)->explain(open_reader(later.segment), 50).has_value());
}

// The delete path: a term query compiled with scoring off from the schema
// alone, walked with for_each_no_score, reports every matching document,
// deleted ones included, in increasing slices of at most 64 ids.
TEST(TermQuery, DeletionCallsGetMatchingIdsInSlicesOfAtMost64) {
  constexpr std::uint32_t MAX_DOC = 600;
  const SegmentFixture fx = build_segment(MAX_DOC, {1, 127, 128, 129, 256});
  // The deletions include the first and last ids, 0 and 599. The expected lists below are the same
  // for both segments, because deleted ids must still be reported.
  const Segment segments[] = {fx.segment, with_deletes(fx.segment, {0, 1, 2, 300, 599}, 4)};
  for (const Segment& segment : segments) {
    const SegmentReader reader = open_reader(segment);
    // The same words are indexed in each of these fields, so one model serves for all three and
    // the walk may not depend on what the field records.
    for (const Field field : {fx.fields.basic, fx.fields.freqs, fx.fields.positions}) {
      // With a limit of 64 ids a slice, 127 and 128 matches need at least two slices and 129 need
      // at least three, so lists ending just before, on and just after a slice boundary are
      // covered.
      for (const std::string word : {"t1", "t127", "t128", "t129", "t256", "w", "absent"}) {
        SCOPED_TRACE(word + " in field " + std::to_string(field.field_id()));
        const TermQuery query(Term::from_field_text(field, word), IndexRecordOption::WithFreqsAndPositions);
        auto weight = query.weight(EnableScoring::disabled_from_schema(fx.index.schema()));
        ASSERT_TRUE(weight.has_value());
        std::vector<DocId> got;
        auto done = (*weight)->for_each_no_score(reader, [&](std::span<const DocId> docs) {
          EXPECT_LE(docs.size(), 64u);
          for (const DocId doc : docs) {
            // got spans all the slices, so the first id of a slice is compared with the last id of
            // the one before. An id repeated or out of order across that boundary fails here.
            EXPECT_TRUE(got.empty() || doc > got.back());
            got.push_back(doc);
          }
        });
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        // "absent" has no entry in the model, so an empty list is expected for it.
        const auto it = fx.model.find(word);
        EXPECT_EQ(got, it == fx.model.end() ? std::vector<DocId>{} : docs_of(it->second));
      }
    }
  }
}

// Uses EXPECT because googletest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::uint8_t fieldnorm_id_of(const SegmentReader& reader, Field field, DocId doc) {
  auto norms = reader.get_fieldnorms_reader(field);
  EXPECT_TRUE(norms.has_value());
  return norms->fieldnorm_id(doc);
}

TEST(TermWeight, ScoredWeightsScoreWithBm25) {
  constexpr std::uint32_t MAX_DOC = 400;
  const SegmentFixture fx = build_segment(MAX_DOC, {129, 7});
  const SegmentReader reader = open_reader(fx.segment);
  const Term term = Term::from_field_text(fx.fields.freqs, "t129");
  // Statistics are computed from this one segment: its token total over its 400 documents. The
  // weight is then built directly, without going through a query or a statistics provider.
  const float avgdl = static_cast<float>(fx.total_num_tokens) / MAX_DOC;
  const scoring::Bm25Weight bm25 = scoring::Bm25Weight::for_one_term(129, MAX_DOC, avgdl);
  const TermWeight weight(term, IndexRecordOption::WithFreqs, bm25, true);
  const std::vector<Posting>& model = fx.model.at("t129");
  for (const Score boost : {1.0f, 2.0f}) {
    // The lambda is called on the spot. It collects the hits through the scorer interface, once
    // for each boost.
    auto hits = [&] {
      std::vector<std::pair<DocId, Score>> out;
      auto scorer = weight.scorer(reader, boost);
      EXPECT_TRUE(scorer.has_value());
      EXPECT_EQ((*scorer)->kind(), ScorerKind::Term);
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) {
        out.emplace_back(d, (*scorer)->score());
      }
      return out;
    }();
    // The sizes must agree before the loop, which indexes both lists by the same i.
    ASSERT_EQ(hits.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      const DocId doc = model[i].doc;
      ASSERT_EQ(hits[i].first, doc);
      // The norm id is read back from the segment and first checked against the fixture's document
      // length. The score below is then computed from an id known to be right, so a failure there
      // points at the scoring.
      const std::uint8_t id = fieldnorm_id_of(reader, fx.fields.freqs, doc);
      EXPECT_EQ(id, fieldnorm::fieldnorm_to_id(fx.doc_lengths[doc]));
      // Exact equality holds because both sides use the same BM25 arithmetic on the same inputs.
      // boost_by gives a boosted weight and leaves bm25 as it was for the next round.
      EXPECT_EQ(hits[i].second, bm25.boost_by(boost).score(id, model[i].term_freq)) << doc;
    }
  }
  // The walk with scores gives the same scores; explain agrees.
  auto scored = testing::scored(weight, reader);
  ASSERT_TRUE(scored.has_value());
  // Postings and scored hits are in the same document order, so index 5 names the same document in
  // both lists.
  const DocId doc = model[5].doc;
  auto explained = weight.explain(reader, doc);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->value(), (*scored)[5].second);

  // The block-max walk finds the exhaustive best, with a threshold that
  // rises to each report.
  Score best = 0.0f;
  for (const auto& [d, s] : *scored) best = std::max(best, s);
  // Starting from lowest() means that a walk which reports nothing leaves this value in place and
  // fails the comparison with best.
  Score reported_best = std::numeric_limits<float>::lowest();
  // The value the callback returns becomes the new threshold, so documents that cannot beat it may
  // be skipped. That is why only the maximum is compared with the exhaustive walk, not the list of
  // documents.
  ASSERT_TRUE(weight.for_each_pruning(0.0f, reader, [&](DocId, Score s) {
    reported_best = std::max(reported_best, s);
    return s;
  }).has_value());
  EXPECT_EQ(reported_best, best);

  // A field without norms: every document reads as length 1.
  const TermWeight no_norms(Term::from_field_text(fx.fields.no_norms, "x"), IndexRecordOption::WithFreqs, bm25, true);
  auto x = no_norms.scorer(reader, 1.0f);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ((*x)->doc(), 0u);
  // Norm id 1 and frequency 1 are the expected inputs. The weight was made for another term, which
  // does no harm here, as both sides of the comparison use it.
  EXPECT_EQ((*x)->score(), bm25.score(1, 1));
  // A NaN boost is applied like any other.
  auto nan = weight.scorer(reader, std::nanf(""));
  // The NaN passes through the multiplication into every score and is not rejected when the scorer
  // is built.
  EXPECT_TRUE(std::isnan((*nan)->score()));
  // With scoring on a term in every document still gets a term scorer.
  const TermWeight every(Term::from_field_text(fx.fields.freqs, "w"), IndexRecordOption::WithFreqs, bm25, true);
  // With scoring off the same word gets the all-documents scorer. Scores differ with frequency and
  // length, so here the postings have to be read.
  EXPECT_EQ((*every.scorer(reader, 1.0f))->kind(), ScorerKind::Term);
}

// Damaged postings the dictionary does not reveal: the walks fail with
// InvalidData instead of reporting a short list. The count of a segment
// without deletions reads only the dictionary, so it has nothing to find.
TEST(TermWeight, DamagedPostingsAreInvalidData) {
  constexpr std::uint32_t MAX_DOC = 1000;
  const SegmentFixture fx = build_segment(MAX_DOC, {300});
  const Term term = Term::from_field_text(fx.fields.basic, "t300");
  termdict::TermInfo info;
  {
    const SegmentReader intact = open_reader(fx.segment);
    auto found = (*intact.inverted_index(fx.fields.basic))->get_term_info(term);
    ASSERT_TRUE(found.has_value() && found->has_value());
    // The term info is copied out because the reader ends with this block, before the postings are
    // rewritten. The outer result reports a failed lookup, and the inner one says whether the term
    // exists.
    info = **found;
  }
  // The last 20 bytes of the term's tail of VInts lose their stop bits, so
  // the tail runs past the term's bytes.
  auto postings = composite::CompositeFile::open(*fx.segment.open_read(SegmentComponent::Postings));
  ASSERT_TRUE(postings.has_value());
  std::map<std::uint32_t, std::vector<std::uint8_t>> sections;
  // The component is rewritten as a whole, so the sections of all four fields are collected and
  // only the one for basic is changed.
  for (const Field field : {fx.fields.basic, fx.fields.freqs, fx.fields.positions, fx.fields.no_norms}) {
    auto bytes = postings->open_read(field)->read_bytes();
    ASSERT_TRUE(bytes.has_value());
    sections[field.field_id()] = std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->len());
  }
  auto& basic = sections[fx.fields.basic.field_id()];
  // The term's range is counted from 8 bytes into the field's section. If it ended at 500, bytes
  // 488 to 507 of the section would be cleared, which leaves the term's earlier bytes as they
  // were.
  for (std::size_t i = 8 + info.postings_range.end - 20; i < 8 + info.postings_range.end; ++i) basic[i] = 0;
  segment_reader_testing::write_composite(fx.segment, SegmentComponent::Postings, sections);

  // Opened after the rewrite, so it reads the damaged bytes. The deleted document makes count walk
  // the postings and not take the dictionary's number.
  const SegmentReader reader = open_reader(with_deletes(fx.segment, {5}, 3));
  auto weight = unscored_weight(fx.index.schema(), term);
  ASSERT_TRUE(weight.has_value());
  // The InvalidData kind is nested: the outer error must be an IoError before its inner error may
  // be read. ASSERT leaves only this lambda, so the checks after a failed call still run.
  const auto expect_invalid_data = [](const TessaryError& error, const char* what) {
    ASSERT_EQ(error.kind(), TessaryError::Kind::IoError) << what;
    EXPECT_EQ((*error.io_error())->kind(), IoErrorKind::InvalidData) << what;
  };
  auto count = (*weight)->count(reader);
  ASSERT_FALSE(count.has_value());
  expect_invalid_data(count.error(), "count");
  auto blocks = no_score_blocks(**weight, reader);
  ASSERT_FALSE(blocks.has_value());
  expect_invalid_data(blocks.error(), "for_each_no_score");
  auto hits = testing::scored(**weight, reader);
  ASSERT_FALSE(hits.has_value());
  expect_invalid_data(hits.error(), "for_each");
  auto pruned = testing::pruned(**weight, reader, std::numeric_limits<float>::lowest());
  ASSERT_FALSE(pruned.has_value());
  expect_invalid_data(pruned.error(), "for_each_pruning");

  // A document of the damaged tail cannot be explained either way.
  auto explained = (*weight)->explain(reader, fx.model.at("t300").back().doc);
  // The last posting lies in the damaged tail. Answering that the document does not match would
  // hide the damage, so the error must be InvalidData here as well.
  ASSERT_FALSE(explained.has_value());
  expect_invalid_data(explained.error(), "explain");

  // The segment without deletions has the same damaged postings, yet count still gives 300, the
  // document frequency kept in the dictionary.
  auto dictionary_count = (*weight)->count(open_reader(fx.segment));
  ASSERT_TRUE(dictionary_count.has_value());
  EXPECT_EQ(*dictionary_count, 300u);
}

}  // namespace
}  // namespace tessary::query
