// An index with fast fields of every kind, written by the index writer with
// commits, deletions and a merge, then read through the index reader: each
// segment's columns hold every document's values, and range and term
// queries over the fast fields match what a scan of the documents gives,
// after a reload, after the merge and in a freshly opened index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/merge_policy.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/range_query.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/tessary/fastfield/fast_field_contents.h"
#include "tests/cpp/tessary/indexer/merge_all_policy.h"

namespace tessary {
namespace {

using columnar::ColumnType;
using document::OwnedValue;
using fastfield::testing::ColumnKey;
using fastfield::testing::render;

// Checks an index against a model that is a pure function of a document's id. model_doc computes
// the values, make_doc writes them, and model_values and the match functions of the query cases
// compute them again later, so no expected data is stored. Doc ids are renumbered by a merge, so
// segment_ids first reads the "id" column to learn which model document sits at each position. The
// test runs the same column and query checks on two segments, on the merged segment and on the
// reopened index.
constexpr std::uint64_t FIRST_BATCH = 300;
// Ids run from 0 to 599: the first commit takes 0 to 299, the second 300 to 599. This is also the
// top-k limit of the scored searches, so it must not fall below the number of documents that can
// match, or hits would be cut off.
constexpr std::uint64_t NUM_DOCS = 600;
constexpr std::size_t BUDGET = 15'000'000;

// The handles come from the builder that made this schema, so they belong together: documents and
// terms built from them only fit an index created with it.
struct Fields {
  Schema schema;
  Field id, price, delta, score, when, tag, addr, attrs;
};

// "id" is both indexed and fast; "price" is fast only, so that a term on it
// with scoring off becomes a one-value range over its column.
Fields make_schema() {
  SchemaBuilder b;
  Fields f;
  f.id = b.add_field(FieldEntry("id", FieldType::u64(NumericOptions().set_indexed().set_fast())));
  f.price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_fast())));
  f.delta = b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_fast())));
  f.score = b.add_field(FieldEntry("score", FieldType::f64(NumericOptions().set_fast())));
  f.when = b.add_field(FieldEntry("when", FieldType::date(DateOptions().set_fast())));
  // The term case looks up the whole value "t3" in the inverted index while the string range reads
  // the fast column, so the field needs both, with a tokenizer that leaves the value in one piece.
  f.tag = b.add_text_field("tag", TextOptions()
                                      .set_indexing_options(TextFieldIndexing().set_tokenizer("raw"))
                                      .set_fast(FastFieldTextOptions::IsEnabled{true}));
  f.addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_fast())));
  f.attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true}))));
  // Building consumes the builder, so it comes after the last field was added.
  f.schema = std::move(b).build();
  return f;
}

// Document `id` of the model: some fields missing, some with two values.
struct ModelDoc {
  // Order and duplicates count, since columns are compared value by value: id 8 gives 8 then 6,
  // and id 50 gives 0 twice.
  std::vector<std::uint64_t> price;
  std::optional<std::int64_t> delta;
  double score = 0;
  DateTime when;
  std::vector<std::string> tags;
  std::optional<Ipv6Addr> addr;
  std::int64_t n = 0;
  std::string c;
};

// Instants 60 seconds apart, so that document ids and times sort alike. minute(100) is second
// 1,006,000; the largest one used stays near 10^15 nanoseconds, far inside the signed 64-bit
// range.
DateTime minute(std::uint64_t i) {
  return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(1'000'000 + 60 * i) * 1'000'000'000);
}

// Sets the last byte only, so address(5) is ::5. The cast keeps the low eight bits; callers pass
// values below 50, which keeps numeric order and address order the same.
Ipv6Addr address(std::uint64_t last) {
  Ipv6Addr ip;
  ip.octets[15] = static_cast<std::uint8_t>(last);
  return ip;
}

// Must depend on nothing but the id, because it runs once for writing and again in every check.
// For example, id 5 has prices 5 and 35, delta -5, score 1.25, tags t5 and t1, no address, n -15
// and c "c1".
ModelDoc model_doc(std::uint64_t id) {
  ModelDoc m;
  // The remainder by 3 is the number of prices: ids 0, 1 and 2 have none, one and two.
  if (id % 3 >= 1) m.price.push_back(id % 50);
  if (id % 3 == 2) m.price.push_back(id * 7 % 50);
  // The cast comes before the subtraction: in unsigned arithmetic, id 1 would wrap around instead
  // of giving -9.
  if (id % 4 != 0) m.delta = static_cast<std::int64_t>(id % 21) - 10;
  // Quarters are exact in a double, so equality and the 12.5 bound of the range case need no
  // tolerance.
  m.score = static_cast<double>(id) / 4.0;
  m.when = minute(id);
  m.tags.push_back(fmt::format("t{}", id % 7));
  // The second tag differs from the first, as adding 3 never gives the same remainder by 7. Id 10
  // has t3 and t6.
  if (id % 5 == 0) m.tags.push_back(fmt::format("t{}", (id + 3) % 7));
  if (id % 2 == 0) m.addr = address(id % 50);
  m.n = static_cast<std::int64_t>(id % 40) - 20;
  m.c = fmt::format("c{}", id % 4);
  return m;
}

// A missing value is simply not added, so the column has to report nothing for that document
// rather than a default. The id goes into every document, which segment_ids depends on.
document::CompactDoc make_doc(const Fields& f, std::uint64_t id) {
  const ModelDoc m = model_doc(id);
  document::CompactDoc doc;
  doc.add_field_value(f.id, OwnedValue(id));
  for (const std::uint64_t p : m.price) doc.add_field_value(f.price, OwnedValue(p));
  if (m.delta) doc.add_field_value(f.delta, OwnedValue(*m.delta));
  doc.add_field_value(f.score, OwnedValue(m.score));
  doc.add_field_value(f.when, OwnedValue(m.when));
  for (const std::string& t : m.tags) doc.add_field_value(f.tag, OwnedValue(t));
  if (m.addr) doc.add_field_value(f.addr, OwnedValue(*m.addr));
  doc.add_field_value(f.attrs, OwnedValue(document::OwnedObject{{"n", OwnedValue(m.n)}, {"c", OwnedValue(m.c)}}));
  return doc;
}

// Picks 3, 13, 23 and so on: 60 ids of 600, 30 in each batch, so that both segments have deletions
// and 540 documents stay alive.
bool is_deleted(std::uint64_t id) { return id % 10 == 3; }

// The values of document `id` in column `key`, rendered as the fast-field
// contents render them, in the order the document gave them.
std::vector<std::string> model_values(std::uint64_t id, const ColumnKey& key) {
  // Only the name selects the values. A name that matches none of the lines below yields an empty
  // list, so a stray column holding values fails the comparison.
  const ModelDoc m = model_doc(id);
  std::vector<std::string> out;
  const auto& [name, type] = key;
  if (name == "id") out.push_back(render(id));
  if (name == "price") {
    for (const std::uint64_t p : m.price) out.push_back(render(p));
  }
  if (name == "delta" && m.delta) out.push_back(render(*m.delta));
  if (name == "score") out.push_back(render(m.score));
  if (name == "when") out.push_back(render(m.when));
  if (name == "tag") out = m.tags;
  if (name == "addr" && m.addr) out.push_back(render(*m.addr));
  if (name == "attrs\x01n") out.push_back(render(m.n));
  // The literal is split because a hex escape takes every hex digit after it: "\x01c" would be the
  // single character 0x1c. The "n" above is no hex digit and needs no split.
  if (name == "attrs\x01" "c") out.push_back(m.c);
  return out;
}

// Compared as a list with the keys in the order the contents yield them, so a new fast field must
// be put at its sorted place here, not at the end.
const std::vector<ColumnKey>& expected_columns() {
  static const std::vector<ColumnKey> keys = {
      {"addr", ColumnType::IpAddr}, {"attrs\x01" "c", ColumnType::Str}, {"attrs\x01n", ColumnType::I64},
      {"delta", ColumnType::I64},   {"id", ColumnType::U64},            {"price", ColumnType::U64},
      {"score", ColumnType::F64},   {"tag", ColumnType::Str},           {"when", ColumnType::DateTime},
  };
  return keys;
}

// Each segment's document ids (from the "id" column), by ordinal.
std::vector<std::vector<std::uint64_t>> segment_ids(const Searcher& searcher) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const SegmentReader& reader : searcher.segment_readers()) {
    auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, "id");
    EXPECT_TRUE(column.has_value() && column->has_value());
    // Sized by max_doc, so deleted documents that still occupy a position get their id too.
    std::vector<std::uint64_t> ids(reader.max_doc());
    if (column && *column) {
      // The first "first" is the member of the pair, the second asks the column for the document's
      // first value. A document without an id gets the largest u64, which is no model id and so
      // shows up in the comparisons.
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) ids[doc] = (*column)->first.first(doc).value_or(~0ull);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// Every document of every segment (deleted ones included) holds its
// model's values in every column; the alive ones are the model's.
void expect_columns_hold_the_model(const Searcher& searcher, const std::set<std::uint64_t>& alive_model) {
  const auto ids = segment_ids(searcher);
  std::set<std::uint64_t> alive;
  for (std::size_t ord = 0; ord < ids.size(); ++ord) {
    const SegmentReader& reader = searcher.segment_readers()[ord];
    const fastfield::testing::Contents contents = fastfield::testing::read_contents(reader.fast_fields());
    std::vector<ColumnKey> keys;
    for (const auto& [key, values] : contents) keys.push_back(key);
    // Comparing the whole key list catches a column that is missing, which the loop over existing
    // columns below would pass over.
    EXPECT_EQ(keys, expected_columns()) << "segment " << ord;
    for (const auto& [key, values] : contents) {
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
        EXPECT_EQ(values.at(doc), model_values(ids[ord][doc], key))
            << "segment " << ord << ", document " << doc << ", column " << key.first;
      }
    }
    // The values above are checked for deleted documents as well; only this set looks at
    // deletions.
    for (const DocId doc : reader.doc_ids_alive()) alive.insert(ids[ord][doc]);
  }
  EXPECT_EQ(alive, alive_model);
}

// One query together with its oracle: make builds the query from the schema's handles, and matches
// decides from the model alone whether a document belongs in the result. Cases that leave out
// scoring get the scored search too.
struct QueryCase {
  std::string name;
  std::function<std::unique_ptr<query::Query>(const Fields&)> make;
  std::function<bool(std::uint64_t id, const ModelDoc&)> matches;
  bool scoring = true;
};

// The field is not passed separately: it is carried by the terms, so both bounds have to be made
// from the same field.
std::unique_ptr<query::Query> range(Bound<Term> lower, Bound<Term> upper) {
  return std::make_unique<query::RangeQuery>(std::move(lower), std::move(upper));
}

// The path is laid down first and the typed value appended to it. The parameter is signed to agree
// with the I64 column of "n".
Term attrs_n(const Fields& f, std::int64_t value) {
  Term t = Term::from_field_json_path(f.attrs, "n", false);
  t.append_type_and_fast_value(value);
  return t;
}

const std::vector<QueryCase>& query_cases() {
  using B = Bound<Term>;
  static const std::vector<QueryCase> cases = {
      {"u64 [10, 20] over a multivalued column",
       [](const Fields& f) {
         return range(B::included(Term::from_field_u64(f.price, 10)), B::included(Term::from_field_u64(f.price, 20)));
       },
       [](std::uint64_t, const ModelDoc& m) {
         // One price inside the range is enough. Id 17 has 17 and 19, both inside, and must still
         // be found once.
         return std::any_of(m.price.begin(), m.price.end(), [](std::uint64_t p) { return 10 <= p && p <= 20; });
       }},
      {"i64 [-3, 2) over an optional column",
       [](const Fields& f) {
         // Deltas -3 to 1 match. Id 7 gives -3 and is in, id 54 gives 2 and is out, and documents
         // without a delta never match.
         return range(B::included(Term::from_field_i64(f.delta, -3)), B::excluded(Term::from_field_i64(f.delta, 2)));
       },
       [](std::uint64_t, const ModelDoc& m) { return m.delta && -3 <= *m.delta && *m.delta < 2; }},
      {"f64 (12.5, unbounded)",
       [](const Fields& f) { return range(B::excluded(Term::from_field_f64(f.score, 12.5)), B::unbounded()); },
       [](std::uint64_t, const ModelDoc& m) { return m.score > 12.5; }},
      {"date [minute 100, minute 200)",
       [](const Fields& f) {
         return range(B::included(Term::from_field_date(f.when, minute(100))),
                            B::excluded(Term::from_field_date(f.when, minute(200))));
       },
       [](std::uint64_t id, const ModelDoc&) { return 100 <= id && id < 200; }},
      {"str [t2, t4)",
       [](const Fields& f) {
         // Bounds compare as strings. The tags end in a single digit, so t2 and t3 are all that
         // lies between them.
         return range(B::included(Term::from_field_text(f.tag, "t2")), B::excluded(Term::from_field_text(f.tag, "t4")));
       },
       [](std::uint64_t, const ModelDoc& m) {
         return std::any_of(m.tags.begin(), m.tags.end(), [](const std::string& t) { return t == "t2" || t == "t3"; });
       }},
      {"ip [::5, ::9]",
       [](const Fields& f) {
         // Addresses exist for even ids only, so neither bound occurs in the data: the matches are
         // ::6 and ::8.
         return range(B::included(Term::from_field_ip_addr(f.addr, address(5))),
                            B::included(Term::from_field_ip_addr(f.addr, address(9))));
       },
       [](std::uint64_t, const ModelDoc& m) { return m.addr && address(5) <= *m.addr && *m.addr <= address(9); }},
      {"json i64 [-5, 5]",
       [](const Fields& f) { return range(B::included(attrs_n(f, -5)), B::included(attrs_n(f, 5))); },
       [](std::uint64_t, const ModelDoc& m) { return -5 <= m.n && m.n <= 5; }},
      {"u64 [100, 400) over a field both indexed and fast",
       [](const Fields& f) {
         // The range spans the batch boundary at 300, so with two segments each contributes hits.
         return range(B::included(Term::from_field_u64(f.id, 100)), B::excluded(Term::from_field_u64(f.id, 400)));
       },
       [](std::uint64_t id, const ModelDoc&) { return 100 <= id && id < 400; }},
      {"term on an indexed u64",
       [](const Fields& f) {
         return std::make_unique<query::TermQuery>(Term::from_field_u64(f.id, 42), IndexRecordOption::Basic);
       },
       [](std::uint64_t id, const ModelDoc&) { return id == 42; }},
      {"term on an indexed fast text field",
       [](const Fields& f) {
         return std::make_unique<query::TermQuery>(Term::from_field_text(f.tag, "t3"), IndexRecordOption::Basic);
       },
       [](std::uint64_t, const ModelDoc& m) { return std::find(m.tags.begin(), m.tags.end(), "t3") != m.tags.end(); }},
      {"term on a fast-only u64 without scoring",
       [](const Fields& f) {
         // Either price may match: id 7 has 7 as its only price, id 101 has 1 and then 7.
         return std::make_unique<query::TermQuery>(Term::from_field_u64(f.price, 7), IndexRecordOption::Basic);
       },
       [](std::uint64_t, const ModelDoc& m) { return std::find(m.price.begin(), m.price.end(), 7u) != m.price.end(); },
       false},
  };
  return cases;
}

// Every query finds the alive documents the model says, through a scored
// top-k search (constant scores) or, without scoring, through counts and
// unscored walks of each segment.
void expect_queries_match_the_model(const Fields& f, const Searcher& searcher,
                                    const std::set<std::uint64_t>& alive_model) {
  const auto ids = segment_ids(searcher);
  for (const QueryCase& c : query_cases()) {
    SCOPED_TRACE(c.name);
    std::set<std::uint64_t> expected;
    for (const std::uint64_t id : alive_model) {
      if (c.matches(id, model_doc(id))) expected.insert(id);
    }
    // Keeps a case from passing because both sides are empty.
    ASSERT_FALSE(expected.empty());
    const std::unique_ptr<query::Query> q = c.make(f);

    std::set<std::uint64_t> found;
    if (c.scoring) {
      auto hits = searcher.search(*q, collector::TopDocs::with_limit(NUM_DOCS).order_by_score());
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      for (const auto& [score, address] : *hits) found.insert(ids.at(address.segment_ord).at(address.doc_id));
      // The set would swallow a document returned twice; comparing sizes exposes it.
      EXPECT_EQ(found.size(), hits->size());
    }

    auto weight = q->weight(query::EnableScoring::disabled(searcher.schema(), &searcher));
    ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
    std::uint64_t counted = 0;
    std::set<std::uint64_t> walked;
    for (std::size_t ord = 0; ord < ids.size(); ++ord) {
      const SegmentReader& reader = searcher.segment_readers()[ord];
      auto count = (*weight)->count(reader);
      ASSERT_TRUE(count.has_value()) << count.error().to_string();
      counted += *count;
      const auto walk = (*weight)->for_each_no_score(reader, [&](std::span<const DocId> docs) {
        for (const DocId doc : docs) {
          // The walk may hand over deleted documents, so they are filtered here. A reader without
          // an alive bitset has all its documents alive.
          if (!reader.alive_bitset() || reader.alive_bitset()->is_alive(doc)) walked.insert(ids[ord][doc]);
        }
      });
      ASSERT_TRUE(walk.has_value()) << walk.error().to_string();
    }
    if (c.scoring) {
      EXPECT_EQ(found, expected);
    }
    EXPECT_EQ(walked, expected);
    // The count is not filtered by the test, so count itself has to leave deleted documents out.
    EXPECT_EQ(counted, expected.size());
  }
}

void expect_index_matches_the_model(const Fields& f, const Searcher& searcher,
                                    const std::set<std::uint64_t>& alive_model) {
  expect_columns_hold_the_model(searcher, alive_model);
  expect_queries_match_the_model(f, searcher, alive_model);
}

using tessary::indexer::testing::MergeAllPolicy;

TEST(FastFieldsSearch, WrittenCommittedMergedAndReopenedIndexAnswersLikeTheModel) {
  // Declared before the index, so it is destroyed after it.
  const quorvex::test_support::TempDir folder("fast-fields-search");
  const Fields f = make_schema();
  auto created = Index::create_in_dir(folder.path().string(), f.schema);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const Index index = std::move(*created);

  std::set<std::uint64_t> alive_model;
  for (std::uint64_t id = 0; id < NUM_DOCS; ++id) {
    if (!is_deleted(id)) alive_model.insert(id);
  }

  {
    // With a single writer thread the documents of a commit are not spread over several threads'
    // segments, which the check for exactly two segments relies on.
    auto opened = index.writer_with_num_threads(1, BUDGET);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    indexer::IndexWriter writer = std::move(*opened);
    // Under the manual policy the searcher changes only at the reload calls below, so each check
    // knows which commit it sees.
    auto built = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const IndexReader reader = std::move(*built);

    for (std::uint64_t id = 0; id < FIRST_BATCH; ++id) {
      ASSERT_TRUE(writer.add_document(make_doc(f, id)).has_value());
    }
    ASSERT_TRUE(writer.commit().has_value());
    for (std::uint64_t id = FIRST_BATCH; id < NUM_DOCS; ++id) {
      ASSERT_TRUE(writer.add_document(make_doc(f, id)).has_value());
    }
    // Deletions reach both the committed segment and the one being written.
    for (std::uint64_t id = 0; id < NUM_DOCS; ++id) {
      if (is_deleted(id)) writer.delete_term(Term::from_field_u64(f.id, id));
    }
    ASSERT_TRUE(writer.commit().has_value());
    ASSERT_TRUE(reader.reload().has_value());
    {
      SCOPED_TRACE("two segments after two commits");
      const Searcher searcher = reader.searcher();
      ASSERT_EQ(searcher.segment_readers().size(), 2u);
      expect_index_matches_the_model(f, searcher, alive_model);
    }

    // The next commit offers both segments to a policy that merges them;
    // the merged segment drops the deleted documents.
    writer.segment_updater().set_merge_policy(std::make_shared<MergeAllPolicy>());
    ASSERT_TRUE(writer.commit().has_value());
    // The merge finishes at its own time, so this polls for up to 10,000 sleeps of a millisecond.
    // On a timeout the loop just ends, and the segment count asserted below fails.
    for (int i = 0; i < 10'000; ++i) {
      auto metas = index.searchable_segment_metas();
      ASSERT_TRUE(metas.has_value());
      if (metas->size() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(reader.reload().has_value());
    {
      SCOPED_TRACE("one merged segment");
      const Searcher searcher = reader.searcher();
      ASSERT_EQ(searcher.segment_readers().size(), 1u);
      // 540 documents: the deleted ones are physically gone, not just masked.
      EXPECT_EQ(searcher.segment_readers()[0].max_doc(), alive_model.size());
      expect_index_matches_the_model(f, searcher, alive_model);
    }
  }

  // The writer and the reader went out of scope above, so this index and its reader start from
  // what the directory holds.
  auto reopened = Index::open_in_dir(folder.path().string());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  auto built = reopened->reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  SCOPED_TRACE("reopened");
  expect_index_matches_the_model(f, built->searcher(), alive_model);
}

}  // namespace
}  // namespace tessary
