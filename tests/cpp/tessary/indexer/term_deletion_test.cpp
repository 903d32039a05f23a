// Term deletions queued without a compiled weight: they must reach exactly
// the documents the compiled term query reaches (absent terms, terms in
// some documents, in every document, across blocks of 64), and a run of
// deletions over several fields, mixed with compiled queries, must clear
// the same documents as the queries alone would.
#include "tessary/src/indexer/term_deletion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/delete_application.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::Doc;
using testing::make_index;

std::unique_ptr<query::Weight> compiled(const Index& index, const Term& term) {
  auto weight =
      query::TermQuery(term, IndexRecordOption::Basic).weight(query::EnableScoring::disabled_from_schema(index.schema()));
  EXPECT_TRUE(weight.has_value());
  return std::move(*weight);
}

std::vector<DocId> no_score_ids(const query::Weight& weight, const SegmentReader& reader) {
  std::vector<DocId> ids;
  auto walked = weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
    ids.insert(ids.end(), docs.begin(), docs.end());
  });
  EXPECT_TRUE(walked.has_value());
  return ids;
}

std::vector<DocId> scored_ids(const query::Weight& weight, const SegmentReader& reader) {
  std::vector<DocId> ids;
  auto walked = weight.for_each(reader, [&](DocId doc, query::Score) { ids.push_back(doc); });
  EXPECT_TRUE(walked.has_value());
  return ids;
}

TEST(TermDeletion, ReachesWhatTheCompiledTermQueryReaches) {
  // 150 documents: "every" in all of them, "even" in every second one (more
  // than a block of 64), "seven" in every seventh, "one" in document 1 only.
  std::vector<Doc> docs;
  for (int i = 0; i < 150; ++i) {
    std::string text = "every";
    if (i % 2 == 0) text += " even";
    if (i % 7 == 0) text += " seven";
    if (i == 1) text += " one";
    docs.push_back({"id" + std::to_string(i), text});
  }
  const testing::TestIndex t = make_index(Backend::Ram);
  const Segment segment = testing::write_segment(t.index, docs);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value());
  const testing::TextSchema fields = testing::text_schema();

  struct Case {
    Term term;
    std::size_t matches;
  };
  const std::vector<Case> cases = {
      {Term::from_field_text(fields.text, "every"), 150}, {Term::from_field_text(fields.text, "even"), 75},
      {Term::from_field_text(fields.text, "seven"), 22},  {Term::from_field_text(fields.text, "one"), 1},
      {Term::from_field_text(fields.text, "absent"), 0},  {Term::from_field_text(fields.id, "id149"), 1},
      {Term::from_field_text(fields.id, "id150"), 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(TermDeletion::applies_to(t.index.schema(), c.term));
    const TermDeletion deletion(c.term, t.index.schema());
    const std::unique_ptr<query::Weight> weight = compiled(t.index, c.term);
    const std::vector<DocId> expected = no_score_ids(*weight, *reader);
    EXPECT_EQ(expected.size(), c.matches) << c.term.debug_string();
    EXPECT_EQ(no_score_ids(deletion, *reader), expected) << c.term.debug_string();
    EXPECT_EQ(scored_ids(deletion, *reader), scored_ids(*weight, *reader)) << c.term.debug_string();
    auto count = deletion.count(*reader);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, c.matches) << c.term.debug_string();
  }
}

TEST(TermDeletion, AppliesOnlyToIndexedFields) {
  SchemaBuilder builder;
  const Field indexed = builder.add_text_field("indexed", TextOptions().set_indexing_options(TextFieldIndexing()));
  const Field stored = builder.add_text_field("stored", TextOptions().set_stored());
  const Schema schema = std::move(builder).build();
  EXPECT_TRUE(TermDeletion::applies_to(schema, Term::from_field_text(indexed, "x")));
  EXPECT_FALSE(TermDeletion::applies_to(schema, Term::from_field_text(stored, "x")));
}

TEST(TermDeletion, ARunOverSeveralFieldsClearsWhatTheCompiledQueriesClear) {
  const std::vector<Doc> docs = {{"a", "red"}, {"b", "green"}, {"c", "red blue"}, {"d", "blue"}, {"e", "green"}};
  const testing::TestIndex t = make_index(Backend::Ram);
  const Segment segment = testing::write_segment(t.index, docs);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value());
  const testing::TextSchema fields = testing::text_schema();
  // The fields alternate so that every deletion after the first two finds
  // its field already opened.
  const std::vector<Term> terms = {
      Term::from_field_text(fields.id, "b"),    Term::from_field_text(fields.text, "blue"),
      Term::from_field_text(fields.id, "zzz"),  Term::from_field_text(fields.text, "nothing"),
      Term::from_field_text(fields.id, "e"),
  };

  // Queued as term deletions, every second one as a compiled query instead.
  const auto apply = [&](bool as_terms) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    Opstamp stamp = 10;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (as_terms && i % 2 == 0) {
        queue.push(DeleteOperation(stamp++, std::make_shared<const TermDeletion>(terms[i], t.index.schema())));
      } else {
        queue.push(DeleteOperation(stamp++, std::shared_ptr<const query::Weight>(compiled(t.index, terms[i]))));
      }
    }
    BitSet alive = BitSet::with_max_value_and_full(5);
    auto changed = compute_deleted_bitset(alive, *reader, cursor, DocToOpstampMapping::none(), 100);
    EXPECT_TRUE(changed.has_value());
    EXPECT_EQ(cursor.get(), nullptr);
    std::vector<DocId> left;
    for (DocId doc = 0; doc < 5; ++doc) {
      if (alive.contains(doc)) left.push_back(doc);
    }
    return left;
  };
  EXPECT_EQ(apply(false), (std::vector<DocId>{0}));
  EXPECT_EQ(apply(true), (std::vector<DocId>{0}));
}

}  // namespace
}  // namespace tessary::indexer
