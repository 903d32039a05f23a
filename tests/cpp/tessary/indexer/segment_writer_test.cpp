// The segment writer: its table size and creation errors, its memory
// estimate, and the terms, positions and norms a small segment of every
// field type gets, read back from the finished files.
#include "tessary/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "tessary/src/document/owned_value.h"
#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/index/index.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

using document::CompactDoc;
using document::OwnedValue;
using testing::be64;
using testing::FieldTerms;
using testing::Posting;

// Bytes for one writer. By the table size test below, this budget gives 524'288 slots, the largest
// size seen there.
constexpr std::size_t BUDGET = 15'000'000;

// A posting of a field read without frequencies.
Posting on(DocId doc) { return Posting{doc, 0, {}}; }

// With slots of 8 bytes, the table must stay strictly below budget / 3 in whole numbers. 49'154 /
// 3 is 16'384, exactly 2'048 slots, so the size stays at 1'024; 49'155 / 3 is 16'385 and allows
// 2'048. The last cases show the cap: a budget of 1'000'000'000 gets no more slots than 12'582'915
// does.
TEST(ComputeInitialTableSize, LargestPowerOfTwoUnderAThirdOfTheBudget) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {24'579, 1'024},       {49'154, 1'024},       {49'155, 2'048},
      {12'582'914, 262'144}, {12'582'915, 524'288}, {15'000'000, 524'288},
      {1'000'000'000, 524'288},
  };
  for (const auto& [budget, slots] : cases) {
    auto size = compute_initial_table_size(budget);
    ASSERT_TRUE(size.has_value()) << budget;
    EXPECT_EQ(*size, slots) << budget;
  }
  // 24'578 is the largest budget refused: a third of it is 8'192 bytes, just what 1'024 slots take
  // and so not above it. The message must quote the budget as it was passed in.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{24'578}}) {
    auto size = compute_initial_table_size(budget);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind(), TessaryError::Kind::InvalidArgument);
    EXPECT_EQ(*size.error().text(), "per thread memory budget (=" + std::to_string(budget) +
                                          ") is too small. Raise the memory budget or lower the number of threads.");
  }
}

// An index with an unregistered tokenizer can be created and can hand out segments; the error
// appears when a writer is made. The two uses of a tokenizer fail differently: the one for
// indexing gives a SchemaError that names the field, the one for fast fields an InvalidArgument
// that names the tokenizer.
TEST(SegmentWriterCreation, RefusalsAreErrors) {
  SchemaBuilder builder;
  builder.add_text_field("body", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("nope")));
  const Index unknown_tokenizer = Index::create_in_ram(std::move(builder).build());
  auto refused = SegmentWriter::for_segment(BUDGET, unknown_tokenizer.new_segment());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessaryError::Kind::SchemaError);
  EXPECT_EQ(*refused.error().text(), "Error getting tokenizer for field: body");

  SchemaBuilder fast;
  fast.add_text_field("title", TextOptions().set_fast(FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("nope")}));
  const Index unknown_fast_tokenizer = Index::create_in_ram(std::move(fast).build());
  auto fast_refused = SegmentWriter::for_segment(BUDGET, unknown_fast_tokenizer.new_segment());
  ASSERT_FALSE(fast_refused.has_value());
  EXPECT_EQ(fast_refused.error().kind(), TessaryError::Kind::InvalidArgument);
  EXPECT_EQ(*fast_refused.error().text(), "Tokenizer \"nope\" not found");
}

// Fast fields go through the segment writer into ".fast", which reads back
// by field name: a typed field, a date cut to whole seconds, a JSON path.
TEST(SegmentWriter, FastFieldsAreWrittenAndReadBack) {
  SchemaBuilder b;
  const Field price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_indexed().set_fast())));
  // Fast but not indexed, so its values reach the segment through the column alone.
  const Field when = b.add_field(FieldEntry("when", FieldType::date(DateOptions().set_fast())));
  const Field attrs = b.add_field(
      FieldEntry("attrs", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true}))));
  const Index index = Index::create_in_ram(std::move(b).build());
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(BUDGET, segment);
  ASSERT_TRUE(writer.has_value());
  // The documents hold prices 0, 10 and 20, dates at 0, 1.5 and 3 s, and the colors blue, red and
  // blue. The last loop works these out again from the document id.
  for (std::uint64_t i = 0; i < 3; ++i) {
    CompactDoc doc;
    doc.add_field_value(price, OwnedValue(i * 10));
    doc.add_field_value(when, OwnedValue(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(i) * 1'500'000'000)));
    doc.add_field_value(attrs, OwnedValue(document::OwnedObject{{"color", OwnedValue(i == 1 ? "red" : "blue")}}));
    ASSERT_TRUE(writer->add_document(AddOperation{i, doc}).has_value());
  }
  ASSERT_TRUE(std::move(*writer).finalize().has_value());

  // The file can be opened for reading here because finalize() has already completed the segment.
  auto fast_file = segment.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast_file.has_value());
  auto readers = fastfield::FastFieldReaders::open(*fast_file, index.schema());
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ(readers->columnar()->num_docs(), 3u);
  auto prices = readers->u64_lenient_for_type(std::nullopt, "price");
  // There are two layers to check: the outer one is an error while reading, the inner one says
  // whether such a column exists.
  ASSERT_TRUE(prices.has_value() && prices->has_value());
  auto dates = readers->u64_lenient_for_type(std::nullopt, "when");
  ASSERT_TRUE(dates.has_value() && dates->has_value());
  EXPECT_EQ((*dates)->second, columnar::ColumnType::DateTime);
  // A value inside a JSON object has a column of its own, named by the field and the key with a
  // dot between them.
  auto colors = readers->str("attrs.color");
  ASSERT_TRUE(colors.has_value() && colors->has_value());
  for (std::uint32_t doc = 0; doc < 3; ++doc) {
    EXPECT_EQ((*prices)->first.first(doc), std::uint64_t{doc} * 10);
    // 1.5 s and 3 s at whole seconds: 1 s and 3 s.
    const std::int64_t seconds = doc == 1 ? 1 : doc * 3 / 2;
    // The column is read as raw u64 values, so the date mapping has to be inverted before the
    // result can be compared with a DateTime.
    EXPECT_EQ(columnar::StrictlyMonotonicMappingToInternal<DateTime>{}.inverse((*dates)->first.first(doc).value()),
              DateTime::from_timestamp_nanos(seconds * 1'000'000'000));
    // Term ordinals in byte order: "blue" 0, "red" 1.
    EXPECT_EQ((*colors)->bytes_column.term_ord_column.first(doc), std::uint64_t{doc == 1 ? 1u : 0u});
  }
}

// One field of every type, and fields that are not indexed.
struct AllTypes {
  Schema schema;
  // The last two, hidden and quiet, are stored but not indexed, so they must come back from the
  // store and have no terms.
  Field text, price, delta, ratio, flag, when, tag, blob, addr, hidden, quiet;
};

// The field handles are collected while the builder is filled, and build() consumes the builder,
// so it has to come last. The handles belong to the schema returned with them.
AllTypes all_types_schema() {
  SchemaBuilder b;
  AllTypes s;
  s.text = b.add_text_field("text", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_index_option(
                                                                        IndexRecordOption::WithFreqsAndPositions)));
  // Norms are asked for here and not for the other numeric fields, so "delta" can stand for a
  // numeric field without them.
  s.price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_indexed().set_fieldnorms().set_stored())));
  s.delta = b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_indexed())));
  s.ratio = b.add_field(FieldEntry("ratio", FieldType::f64(NumericOptions().set_indexed())));
  s.flag = b.add_field(FieldEntry("flag", FieldType::boolean(NumericOptions().set_indexed())));
  // The precision is finer than a second, yet the test below expects terms at whole seconds: it
  // does not change what is indexed.
  s.when = b.add_field(FieldEntry(
      "when", FieldType::date(DateOptions().set_indexed().set_precision(DateTimePrecision::Microseconds))));
  s.tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  s.blob = b.add_field(FieldEntry("blob", FieldType::bytes(BytesOptions().set_indexed())));
  s.addr = b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_indexed())));
  s.hidden = b.add_text_field("hidden", TextOptions().set_stored());
  s.quiet = b.add_field(FieldEntry("quiet", FieldType::u64(NumericOptions().set_stored())));
  s.schema = std::move(b).build();
  return s;
}

// The sum is exact, so a change to any initial allocation shows up here. BUDGET gives 524'288
// slots of 8 bytes, which makes 4'194'304, and the two arenas start with a page of 1'048'576 bytes
// each, together 2'097'152.
TEST(SegmentWriter, MemUsageRightAfterCreation) {
  const AllTypes s = all_types_schema();
  const Index index = Index::create_in_ram(s.schema);
  auto writer = SegmentWriter::for_segment(BUDGET, index.new_segment());
  ASSERT_TRUE(writer.has_value());
  // Slots, one page in each arena, two fields with norms ("text",
  // "price"), an empty column recorder with the 32-byte term table of the
  // facet field's column (facets are always fast), an empty store block.
  EXPECT_EQ(writer->mem_usage(), 4'194'304u + 2'097'152u + 2 * 1'000u + 7'340'224u + 32u);
}

// The term of a date: its nanoseconds with the top bit flipped, so that dates before 1970 sort
// first. For -1 s this is 0x7FFFFFFFC4653600, below the term of 2 s, which has the top bit set.
std::uint64_t date_term(std::int64_t seconds) {
  return static_cast<std::uint64_t>(seconds * 1'000'000'000) ^ (std::uint64_t{1} << 63);
}

// Document 0 covers repeated values and positions, document 1 the remaining types and a value of
// the wrong type for text, and document 2 holds nothing but fields that are not indexed. Together
// they also show which documents a field must leave out.
TEST(SegmentWriter, EveryFieldTypeReadsBack) {
  const AllTypes s = all_types_schema();
  const Index index = Index::create_in_ram(s.schema);
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(BUDGET, segment);
  ASSERT_TRUE(writer.has_value());

  CompactDoc doc0;  // values of "text" and "price" interleaved with each other
  doc0.add_field_value(s.text, std::string_view("a b"));
  doc0.add_field_value(s.price, OwnedValue(std::uint64_t{3}));
  // Second value of "text". The first one used positions 0 and 1 and one position is left free, so
  // "c" is expected at 3 even though a price was added in between.
  doc0.add_field_value(s.text, std::string_view("c"));
  doc0.add_field_value(s.price, OwnedValue(std::uint64_t{3}));
  doc0.add_field_value(s.price, OwnedValue(std::uint64_t{7}));
  doc0.add_field_value(s.when, OwnedValue(DateTime::from_timestamp_nanos(-1'500'000'000)));
  doc0.add_field_value(s.tag, OwnedValue(*Facet::from_text("/x/y")));
  CompactDoc doc1;
  doc1.add_field_value(s.text, OwnedValue(std::uint64_t{12}));  // not text: skipped
  doc1.add_field_value(s.when, OwnedValue(DateTime::from_timestamp_nanos(2'900'000'000)));
  doc1.add_field_value(s.delta, OwnedValue(std::int64_t{-5}));
  doc1.add_field_value(s.ratio, OwnedValue(-2.5));
  doc1.add_field_value(s.flag, OwnedValue(true));
  doc1.add_field_value(s.blob, OwnedValue(std::vector<std::uint8_t>{1, 2}));
  Ipv6Addr loopback;
  loopback.octets[15] = 1;
  doc1.add_field_value(s.addr, OwnedValue(loopback));
  CompactDoc doc2;
  doc2.add_field_value(s.hidden, std::string_view("zzz"));
  doc2.add_field_value(s.quiet, OwnedValue(std::uint64_t{9}));
  // The opstamps start at 10, so they cannot be mistaken for document ids when finalize() returns
  // them.
  for (auto& [opstamp, doc] : std::vector<std::pair<Opstamp, CompactDoc>>{{10, doc0}, {11, doc1}, {12, doc2}}) {
    ASSERT_TRUE(writer->add_document(AddOperation{opstamp, doc}).has_value());
  }
  // Has to be read before the writer is given up to finalize().
  EXPECT_EQ(writer->max_doc(), 3u);
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value());
  EXPECT_EQ(*opstamps, (std::vector<Opstamp>{10, 11, 12}));

  const auto basic = [&](Field f) { return testing::read_field_terms(segment, f, IndexRecordOption::Basic); };
  EXPECT_EQ(testing::read_field_terms(segment, s.text, IndexRecordOption::WithFreqsAndPositions),
            (FieldTerms{{"a", {Posting{0, 1, {0}}}}, {"b", {Posting{0, 1, {1}}}}, {"c", {Posting{0, 1, {3}}}}}));
  // The price 3 was added twice to document 0 but has one posting there.
  EXPECT_EQ(basic(s.price), (FieldTerms{{be64(3), {on(0)}}, {be64(7), {on(0)}}}));
  // -5 is 0xFFFFFFFFFFFFFFFB in two's complement; clearing its top bit gives this term.
  EXPECT_EQ(basic(s.delta), (FieldTerms{{be64(std::uint64_t{0x7FFFFFFFFFFFFFFB}), {on(1)}}}));
  // -2.5 has its sign bit set: every bit is inverted.
  EXPECT_EQ(basic(s.ratio), (FieldTerms{{be64(~std::bit_cast<std::uint64_t>(-2.5)), {on(1)}}}));
  EXPECT_EQ(basic(s.flag), (FieldTerms{{be64(1), {on(1)}}}));
  // Whole seconds toward zero: -1.5 s is -1 s, 2.9 s is 2 s.
  EXPECT_EQ(basic(s.when), (FieldTerms{{be64(date_term(2)), {on(1)}}, {be64(date_term(-1)), {on(0)}}}));
  // The single facet "/x/y" is found under the root, under "x" and under its full path.
  EXPECT_EQ(basic(s.tag), (FieldTerms{{"", {on(0)}}, {"x", {on(0)}}, {std::string("x\0y", 3), {on(0)}}}));
  EXPECT_EQ(basic(s.blob), (FieldTerms{{"\x01\x02", {on(1)}}}));
  EXPECT_EQ(basic(s.addr), (FieldTerms{{std::string(15, '\0') + "\x01", {on(1)}}}));
  // Asking for the terms of a field that is not indexed gives an empty result, not an error.
  EXPECT_TRUE(basic(s.hidden).empty());
  EXPECT_TRUE(basic(s.quiet).empty());

  // "text": 3 tokens in doc 0, none for the number; "price": 3 values.
  EXPECT_EQ(testing::read_norm_ids(segment, s.text, 3), (std::vector<std::uint8_t>{3, 0, 0}));
  // The norm counts values and not distinct terms: 3, 3 and 7 make three.
  EXPECT_EQ(testing::read_norm_ids(segment, s.price, 3), (std::vector<std::uint8_t>{3, 0, 0}));
  // No norms at all is a different result from norms of 0, so the check is on has_value().
  for (const Field f : {s.tag, s.delta, s.hidden}) EXPECT_FALSE(testing::read_norm_ids(segment, f, 3).has_value());

  const store::StoreReader store = testing::open_store(segment);
  auto stored = store.get(2);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->get_first(s.hidden)->as_value().as_str(), "zzz");
  EXPECT_EQ(stored->get_first(s.quiet)->as_value().as_u64(), 9u);
  // The facet field is the only fast one: its column holds doc 0's facet.
  auto fast_file = segment.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast_file.has_value());
  auto fast = fastfield::FastFieldReaders::open(*fast_file, s.schema);
  ASSERT_TRUE(fast.has_value());
  auto columns = fast->columnar()->iter_columns();
  ASSERT_TRUE(columns.has_value());
  // None of the other fields may leave a column behind, not even an empty one.
  ASSERT_EQ(columns->size(), 1u);
  EXPECT_EQ((*columns)[0].first, "tag");
  auto facets = fast->str("tag");
  ASSERT_TRUE(facets.has_value() && facets->has_value());
  const columnar::BytesColumn& tags = (*facets)->bytes_column;
  EXPECT_EQ(tags.term_ord_column.values_for_doc(0), (std::vector<std::uint64_t>{0}));
  // A document without a facet has no ordinals, so it cannot be confused with one that holds
  // ordinal 0.
  EXPECT_TRUE(tags.term_ord_column.values_for_doc(1).empty());
  // The column's dictionary holds the full facet alone, while the inverted index above has three
  // terms for the same value.
  EXPECT_EQ(tags.dictionary->num_terms(), 1u);
}

// Values are not converted to the field's type: the string "7", a signed -1 and an array around a
// valid number are all refused by a u64 field. A text field differs, as the test above shows:
// there a number is skipped without an error.
TEST(SegmentWriter, WrongTypedValuesAreSchemaErrors) {
  SchemaBuilder b;
  // The name is pr"i\ce. Its quote and backslash must appear escaped in the message, which the raw
  // strings below spell out as they are printed.
  const Field price = b.add_field(FieldEntry("pr\"i\\ce", FieldType::u64(NumericOptions().set_indexed())));
  const Field tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  const Field at = b.add_field(FieldEntry("at", FieldType::ip_addr(IpAddrOptions().set_indexed())));
  const Index index = Index::create_in_ram(std::move(b).build());
  struct Case {
    Field field;
    OwnedValue value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {price, OwnedValue(std::int64_t{-1}), R"(Expected a U64 for field "pr\"i\\ce")"},
      {price, OwnedValue("7"), R"(Expected a U64 for field "pr\"i\\ce")"},
      {price, OwnedValue(document::OwnedArray{OwnedValue(std::uint64_t{1})}), R"(Expected a U64 for field "pr\"i\\ce")"},
      {tag, OwnedValue("/a"), R"(Expected a Facet for field "tag")"},
      {at, OwnedValue(std::uint64_t{1}), R"(Expected a IpAddr for field "at")"},
  };
  for (const Case& c : cases) {
    // A fresh writer per case keeps one failure from affecting the next and lets max_doc() be
    // compared with 0.
    auto writer = SegmentWriter::for_segment(BUDGET, index.new_segment());
    ASSERT_TRUE(writer.has_value());
    CompactDoc doc;
    doc.add_field_value(c.field, c.value);
    auto added = writer->add_document(AddOperation{1, doc});
    ASSERT_FALSE(added.has_value()) << c.message;
    EXPECT_EQ(added.error().kind(), TessaryError::Kind::SchemaError);
    EXPECT_EQ(*added.error().text(), c.message);
    // A document refused for its type must not use up a document id.
    EXPECT_EQ(writer->max_doc(), 0u);
  }
}

// Text tokens wait in the postings writers until enough documents fill a
// batch; the memory check must still cut the segment after the very
// document at which recording every document at once reaches the limit.
// The reference records after each document; the limits are every value
// its memory takes (reached exactly at a jump) and one byte more. A budget
// this small keeps the table and the pages of both arenas growing through
// the run.
TEST(SegmentWriter, QueuedTokensReachTheMemoryLimitAtTheSameDocument) {
  SchemaBuilder b;
  // The raw tokenizer keeps "doc17" as one token, so every document brings at least one new term,
  // even when its text is empty.
  const Field id = b.add_text_field(
      "id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_index_option(
                IndexRecordOption::Basic)));
  const Field text = b.add_text_field(
      "text", TextOptions().set_indexing_options(
                  TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  const Index index = Index::create_in_ram(std::move(b).build());
  // A third of this is 33'333 bytes, which leaves room for 4'096 slots of 8 bytes (32'768), so the
  // table starts small and has to grow.
  constexpr std::size_t SMALL_BUDGET = 100'000;
  constexpr std::size_t NUM_DOCS = 2000;
  // The draws below take rng() directly, without a distribution, so the documents are the same
  // with any standard library.
  std::mt19937 rng(5);
  std::vector<CompactDoc> docs;
  for (std::size_t i = 0; i < NUM_DOCS; ++i) {
    std::string words;
    const std::size_t n = rng() % 40;
    // Long rare words fill the entries' pages; frequent ones grow streams.
    for (std::size_t w = 0; w < n; ++w) {
      words += w % 2 == 0 ? "rare" + std::to_string(rng() % 1'000'000) + "abcdefghijklmnopqrstuvwxyz "
                          : "w" + std::to_string(rng() % 50) + " ";
    }
    CompactDoc doc;
    doc.add_field_value(id, std::string_view("doc" + std::to_string(i)));
    doc.add_field_value(text, std::string_view(words));
    docs.push_back(std::move(doc));
  }

  auto reference = SegmentWriter::for_segment(SMALL_BUDGET, index.new_segment());
  ASSERT_TRUE(reference.has_value());
  // usage[i] is the memory in use once document i and all before it have been recorded.
  std::vector<std::size_t> usage;
  for (std::size_t i = 0; i < NUM_DOCS; ++i) {
    ASSERT_TRUE(reference->add_document(AddOperation{i, docs[i]}).has_value());
    // Without the flush, waiting tokens would be missing from the figure and the reference would
    // depend on the batching it is meant to check.
    ASSERT_TRUE(reference->flush_pending_tokens().has_value());
    usage.push_back(reference->mem_usage());
  }
  std::vector<std::size_t> limits;
  for (std::size_t i = 0; i < NUM_DOCS; ++i) {
    // Keeps the documents at which the figure changes. For usage 100, 100, 140 the limits are 100,
    // 101, 140 and 141, and the documents that reach them are 0, 2, 2 and none.
    if (i == 0 || usage[i] != usage[i - 1]) {
      limits.push_back(usage[i]);
      limits.push_back(usage[i] + 1);
    }
  }
  // Each level of memory adds two limits, so 8 limits mean at least four levels.
  ASSERT_GE(limits.size(), 8u) << "the run should cross several pages and table sizes";

  for (const std::size_t limit : limits) {
    // If no document reaches the limit, find_if returns end() and the result is NUM_DOCS, the
    // value that reached starts with.
    const std::size_t expected =
        static_cast<std::size_t>(std::find_if(usage.begin(), usage.end(), [&](std::size_t u) { return u >= limit; }) -
                                 usage.begin());
    auto queued = SegmentWriter::for_segment(SMALL_BUDGET, index.new_segment());
    ASSERT_TRUE(queued.has_value());
    std::size_t reached = NUM_DOCS;
    for (std::size_t i = 0; i < NUM_DOCS && reached == NUM_DOCS; ++i) {
      ASSERT_TRUE(queued->add_document(AddOperation{i, docs[i]}).has_value());
      // No explicit flush here: the check itself has to take the waiting tokens into account. An
      // error and the answer "not yet" are separate results.
      auto full = queued->reaches_mem_usage(limit);
      ASSERT_TRUE(full.has_value());
      if (*full) reached = i;
    }
    EXPECT_EQ(reached, expected) << "limit " << limit;
    // When the limit is not reached, usage[reached] would lie past the end.
    if (reached < NUM_DOCS) {
      // Stopping at the right document is not enough: the memory must also match the reference,
      // which has nothing left waiting.
      EXPECT_EQ(queued->mem_usage(), usage[reached]) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tessary::indexer
