// The searcher as a statistics provider and as a reader of stored
// documents, and the BM25 weight of several terms built from it.
#include "tessary/src/core/searcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/tessary/core/search_fixture.h"

namespace tessary {
namespace {

using search_testing::body_schema;
using search_testing::body_term;
using search_testing::commit;
using search_testing::write_segment;

// The segments hold 3 documents with 6 tokens and 4 documents with 8 tokens; the deletes hit "a"
// and "b b b b" of the second. The commit has to come before the reader is built, because under
// the manual policy nothing reloads it later. The searcher outlives the local reader it came from.
Searcher two_segments(Index& index) {
  const SegmentMeta first = write_segment(index, {"a b", "a a c", "d"});
  const SegmentMeta second = write_segment(index, {"a", "b b b b", "c", "e e"});
  commit(index, {first, search_testing::with_deletes(index, second, {0, 1}, 5)}, 9);
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value());
  return reader->searcher();
}

// The message is copied into a string before the exception goes away. If nothing is thrown, the
// fallback text makes the caller's comparison fail readably; exceptions of other types pass
// through.
template <class F>
std::string invariant_text(F&& f) {
  try {
    f();
  } catch (const quorvex::InvariantViolation& e) {
    return e.what();
  }
  return "no exception";
}

// "a" is in two documents of the first segment and in a deleted one of the second, so its
// frequency is 3 rather than the 2 of live documents. "b" likewise counts 2 instead of 1, and the
// token total stays 6 + 8 = 14.
TEST(Searcher, StatisticsSumEverySegmentDeletedDocumentsIncluded) {
  Index index = Index::create_in_ram(body_schema());
  const Searcher searcher = two_segments(index);
  EXPECT_EQ(searcher.total_num_docs(), 7u);
  EXPECT_EQ(searcher.total_num_tokens(search_testing::BODY), 14u);
  struct Case {
    const char* term;
    std::uint64_t doc_freq;
  };
  for (const Case c : {Case{"a", 3}, Case{"b", 2}, Case{"c", 2}, Case{"e", 1}, Case{"zzz", 0}}) {
    EXPECT_EQ(searcher.doc_freq(body_term(c.term)), c.doc_freq) << c.term;
  }
  EXPECT_EQ(searcher.generation().generation_id(), 0u);
  EXPECT_EQ(searcher.generation().segments().size(), 2u);
}

TEST(Searcher, StoredDocumentsByAddress) {
  Index index = Index::create_in_ram(body_schema());
  const Searcher searcher = two_segments(index);
  // Deletes do not renumber documents: "e e" keeps id 3 although ids 0 and 1 of its segment are
  // gone.
  auto doc = searcher.doc(DocAddress{1, 3});
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const auto values = doc->get_all(search_testing::BODY);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].as_value().as_str(), "e e");
  EXPECT_FALSE(searcher.doc(DocAddress{0, 99}).has_value());  // beyond the segment: an error
  // A bad document id comes back as an error value, but a bad segment ordinal is a caller's
  // mistake and throws. With two segments, 2 is the first ordinal out of range.
  EXPECT_EQ(invariant_text([&] { static_cast<void>(searcher.doc(DocAddress{2, 0})); }),
            "Segment ordinal 2 is outside the searcher's 2 segments");
  EXPECT_EQ(invariant_text([&] { static_cast<void>(searcher.segment_reader(7)); }),
            "Segment ordinal 7 is outside the searcher's 2 segments");
}

// A weight built over the searcher's own segments reads each term's entry
// once and reuses it for the postings; it scores exactly as one built over
// the searcher as an opaque provider, also on a segment of another index,
// which it must look up afresh.
TEST(Searcher, TermWeightOverItsOwnSegmentsScoresAsOverTheProvider) {
  Index index = Index::create_in_ram(body_schema());
  const Searcher searcher = two_segments(index);
  Index other_index = Index::create_in_ram(body_schema());
  commit(other_index, {write_segment(other_index, {"c", "c a", "a a", "e"})}, 1);
  auto other_reader = other_index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(other_reader.has_value());
  const Searcher other = other_reader->searcher();
  // These are borrowed pointers, so both searchers must stay alive while the weights are walked.
  // Indexes 0 and 1 are the searcher's own segments, and 2 is the segment of the other index.
  std::vector<const SegmentReader*> readers;
  for (const SegmentReader& reader : searcher.segment_readers()) readers.push_back(&reader);
  readers.push_back(&other.segment_readers()[0]);

  const auto own = query::EnableScoring::enabled_from_segment_statistics(searcher, &searcher,
                                                                         searcher.segment_readers(), body_schema());
  const auto opaque = query::EnableScoring::enabled_from_statistics_provider(searcher, &searcher, body_schema());
  const auto scored = [](const query::TermWeight& weight, const SegmentReader& reader) {
    std::vector<std::pair<DocId, query::Score>> hits;
    const auto walked = weight.for_each(reader, [&](DocId doc, query::Score score) { hits.emplace_back(doc, score); });
    EXPECT_TRUE(walked.has_value());
    return hits;
  };
  // The terms cover the ways an entry can be present or missing: "a" and "c" are in all three
  // segments, "b" only in the searcher's own, "e" in its second and in the other index, and "zzz"
  // nowhere. A term without an entry must still give a weight.
  for (const char* text : {"a", "b", "c", "e", "zzz"}) {
    const query::TermQuery query(body_term(text), IndexRecordOption::WithFreqs);
    auto fast = query.specialized_weight(own);
    auto reference = query.specialized_weight(opaque);
    ASSERT_TRUE(fast.has_value() && reference.has_value()) << text;
    EXPECT_EQ(fast->similarity_weight().weight(), reference->similarity_weight().weight()) << text;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // Scores are compared exactly, not within a tolerance: reusing an entry may save a lookup
      // but must not change the result.
      EXPECT_EQ(scored(*fast, *readers[i]), scored(*reference, *readers[i])) << text << ", reader " << i;
    }
  }
  // The walk of the other index finds its own documents, not the entry kept
  // for a segment of the first.
  auto a = query::TermQuery(body_term("a"), IndexRecordOption::WithFreqs).specialized_weight(own);
  ASSERT_TRUE(a.has_value());
  // The comparison above would also hold if both weights found nothing there. The fixed count
  // rules that out: "c a" and "a a" are the two documents with "a".
  EXPECT_EQ(scored(*a, *readers.back()).size(), 2u);
}

TEST(Bm25ForTerms, StatisticsOfTheSearcher) {
  Index index = Index::create_in_ram(body_schema());
  const Searcher searcher = two_segments(index);
  // 14 tokens over 7 documents, deleted ones included, make an average of 2.
  const float avgdl = 14.0f / 7.0f;
  const std::vector<Term> one = {body_term("a")};
  auto single = scoring::Bm25Weight::for_terms(searcher, one);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->weight(), scoring::Bm25Weight::for_one_term(3, 7, avgdl).weight());
  EXPECT_EQ(single->average_fieldnorm(), avgdl);
  EXPECT_EQ(single->idf_explain()->details().value().size(), 2u);

  const std::vector<Term> two = {body_term("a"), body_term("e")};
  auto several = scoring::Bm25Weight::for_terms(searcher, two);
  ASSERT_TRUE(several.has_value());
  // "a" is in 3 of the 7 documents and "e" in 1. The sum is taken in float, in the order of the
  // terms, because the checks below compare exactly. Unlike the single term, several terms give an
  // explanation without details.
  const float idf_sum = scoring::idf(3, 7) + scoring::idf(1, 7);
  EXPECT_EQ(several->idf_explain()->value(), idf_sum);
  EXPECT_EQ(several->idf_explain()->description(), "idf");
  EXPECT_FALSE(several->idf_explain()->details().has_value());
  EXPECT_EQ(several->weight(), idf_sum * 2.2f);

  EXPECT_EQ(invariant_text([&] { static_cast<void>(scoring::Bm25Weight::for_terms(searcher, {})); }),
            "Bm25 requires at least one term");
  // The second term has the same text but field id 1, so only the field differs.
  const std::vector<Term> mixed = {body_term("a"), Term::from_field_text(Field::from_field_id(1), "a")};
  EXPECT_EQ(invariant_text([&] { static_cast<void>(scoring::Bm25Weight::for_terms(searcher, mixed)); }),
            "All terms must belong to the same field.");
}

// With no segments the average is 0 tokens over 0 documents, which in floating point is NaN and
// not an error, so a weight is still returned. std::isnan is needed because NaN is unequal even to
// itself.
TEST(Bm25ForTerms, EmptySearcherGivesNanAverage) {
  const Index index = Index::create_in_ram(body_schema());
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  const Searcher searcher = reader->searcher();
  EXPECT_TRUE(searcher.segment_readers().empty());
  const std::vector<Term> one = {body_term("a")};
  auto weight = scoring::Bm25Weight::for_terms(searcher, one);
  ASSERT_TRUE(weight.has_value());
  EXPECT_TRUE(std::isnan(weight->average_fieldnorm()));
}

}  // namespace
}  // namespace tessary
