// The automaton weight over segments written by the segment writer: the
// upper bound of a prefix, JSON-path restriction of the stream, constant
// scores, deleted documents, explanations and damaged postings.
#include "tessary/src/query/automaton_weight.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessary/regex/regex.h"
#include "tessary/src/composite/composite_file.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::drain;
using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;
using testing::write_texts;

// The weight's constructors take the automaton through a shared pointer to const, so one compiled
// automaton can serve several weights, as `everything` does in the JSON test below.
std::shared_ptr<const regex::Regex> compile(std::string_view pattern) {
  auto regex = regex::Regex::new_regex(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::make_shared<const regex::Regex>(std::move(*regex));
}

// Every key the weight's stream gives over the segment's dictionary of `field`.
template <class A>
std::vector<std::string> streamed_keys(const AutomatonWeight<A>& weight, const SegmentReader& reader, Field field) {
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.has_value());
  // The stream applies the weight's JSON-path bounds as well as its automaton, so for a path-bound
  // weight the keys show both restrictions at work.
  auto stream = weight.automaton_stream((*inverted)->terms());
  EXPECT_TRUE(stream.has_value());
  std::vector<std::string> keys;
  while (true) {
    auto more = stream->advance();
    EXPECT_TRUE(more.has_value());
    // An error from `advance` counts as the end here: the expectation above has already failed the
    // test, and `value_or(false)` keeps the loop from running on.
    if (!more.value_or(false)) break;
    // Built from a begin and end pair, not from a C string, because JSON keys hold a 0x00 byte
    // after the path that would otherwise cut the key short. The copy is taken before the next
    // `advance` moves the stream on.
    keys.emplace_back(stream->key().begin(), stream->key().end());
  }
  return keys;
}

TEST(PrefixEnd, SmallestStringAboveThePrefix) {
  // Trailing 0xFF bytes cannot be raised, so they drop off and the last byte left goes up by one:
  // 61 FF FF loses both FF bytes and becomes 62. When nothing is left to raise, as for FF FF or
  // the empty prefix, there is no upper bound and the result is `nullopt`.
  const std::vector<std::pair<Bytes, std::optional<Bytes>>> cases = {
      {{0x61, 0x62}, Bytes{0x61, 0x63}},
      {{0x61, 0xFF}, Bytes{0x62}},
      {{0x61, 0xFF, 0xFF}, Bytes{0x62}},
      {{0x00}, Bytes{0x01}},
      {{0xFE}, Bytes{0xFF}},
      {{0xFF, 0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [prefix, end] : cases) EXPECT_EQ(prefix_end(prefix), end) << ::testing::PrintToString(prefix);
}

struct TextSegment {
  Index index;
  Field body;
  Field other;
};

TextSegment text_index() {
  SchemaBuilder b;
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqs));
  const Field other = b.add_text_field("other", indexed_text(IndexRecordOption::Basic));
  return {Index::create_in_ram(std::move(b).build()), body, other};
}

TEST(AutomatonWeight, EachMatchingDocumentOnceWithTheBoost) {
  const TextSegment ts = text_index();
  // "ba" and "bb" both match in document 1, which is reported once.
  const Segment segment = write_texts(ts.index, ts.body, {"aa", "ba bb bb", "ca", "bz", "b", "", "cb ba"});
  const SegmentReader reader = open_segment(segment);
  // The pattern has to match a whole term: "b" is too short, "bz" fails on its second letter and
  // "ca" on its first. Document 6 matches through "ba" alone, its other term "cb" does not.
  const AutomatonWeight<regex::Regex> weight(ts.body, compile("b[ab]"));
  EXPECT_EQ(streamed_keys(weight, reader, ts.body), (std::vector<std::string>{"ba", "bb"}));
  // The score is the boost itself, whatever the term frequency: "bb" occurs twice in document 1
  // and changes nothing. With a boost of 0 both documents must still be reported.
  for (const Score boost : {1.0f, 2.5f, 0.0f}) {
    auto scorer = weight.scorer(reader, boost);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ(drain(**scorer), (std::vector<std::pair<DocId, Score>>{{1, boost}, {6, boost}}));
  }
  auto count = weight.count(reader);
  ASSERT_TRUE(count.has_value());
  // Adding up document frequencies would give 3, two for "ba" and one for "bb"; the count is of
  // distinct documents.
  EXPECT_EQ(*count, 2u);

  // No accepted term, and a field the segment holds nothing for.
  EXPECT_TRUE(matching_docs(AutomatonWeight<regex::Regex>(ts.body, compile("x.*")), reader).empty());
  EXPECT_TRUE(matching_docs(AutomatonWeight<regex::Regex>(ts.other, compile(".*")), reader).empty());
  auto none = AutomatonWeight<regex::Regex>(ts.other, compile(".*")).count(reader);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST(AutomatonWeight, DeletedDocumentsStayInTheScorerAndLeaveTheCount) {
  const TextSegment ts = text_index();
  std::vector<std::string> texts(200, "w");
  for (const DocId d : {3u, 64u, 70u, 199u}) texts[d] = "hit";
  const Segment segment = write_texts(ts.index, ts.body, texts);
  // Document 100 is deleted but holds only "w", so it must not lower the count: four hits less the
  // deleted 64 and 199 leave 2, not 1.
  const SegmentReader reader = open_segment(segment_reader_testing::with_deletes(segment, {64, 100, 199}, 9));
  const AutomatonWeight<regex::Regex> weight(ts.body, compile("hit"));
  EXPECT_EQ(matching_docs(weight, reader), (std::vector<DocId>{3, 64, 70, 199}));
  auto count = weight.count(reader);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
}

TEST(AutomatonWeight, ExplainsMatchesWithOneAndRefusesOthers) {
  const TextSegment ts = text_index();
  const Segment segment = write_texts(ts.index, ts.body, {"x", "ab", "x", "abc"});
  const SegmentReader reader = open_segment(segment);
  // `.*` may match nothing, so the term "ab" is accepted along with "abc".
  const AutomatonWeight<regex::Regex> weight(ts.body, compile("ab.*"));
  for (const DocId doc : {1u, 3u}) {
    auto explanation = weight.explain(reader, doc);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->description(), "AutomatonScorer");
    EXPECT_EQ(explanation->value(), 1.0f);
    EXPECT_FALSE(explanation->details().has_value());
    EXPECT_FALSE(explanation->context().has_value());
  }
  // Documents 0 and 2 exist but do not match, 4 is one past the last document and 1000 lies far
  // beyond. All four get the same error, so a caller cannot tell a miss from an id out of range.
  for (const DocId doc : {0u, 2u, 4u, 1000u}) {
    auto explanation = weight.explain(reader, doc);
    ASSERT_FALSE(explanation.has_value()) << doc;
    EXPECT_EQ(explanation.error().kind(), TessaryError::Kind::InvalidArgument);
    EXPECT_EQ(explanation.error().to_string(), "An invalid argument was passed: 'Document does not exist'");
  }
}

TEST(AutomatonWeight, JsonPathBoundsKeepOnlyThatPath) {
  SchemaBuilder b;
  const Field attrs = b.add_field(FieldEntry(
      "attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(
                   TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)))));
  const Index index = Index::create_in_ram(std::move(b).build());
  std::vector<document::CompactDoc> docs(4);
  using document::OwnedObject;
  using document::OwnedValue;
  docs[0].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue("red")}}));
  // The path "ab" starts with the same byte as "a", so only the 0x00 that ends a path in the key
  // keeps the two apart.
  docs[1].add_field_value(attrs, OwnedValue(OwnedObject{{"ab", OwnedValue("red")}}));
  docs[2].add_field_value(attrs, OwnedValue(OwnedObject{{"b", OwnedValue("red")}}));
  // Same path as document 0 but a number instead of text: a path restriction has to keep values of
  // every type under that path.
  docs[3].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue(std::uint64_t{7})}}));
  const SegmentReader reader = open_segment(testing::write_segment(index, std::move(docs)));

  // Accepts every key: the bounds alone select the path.
  const auto everything = std::make_shared<const fst::AlwaysMatch>();
  const AutomatonWeight<fst::AlwaysMatch> all(attrs, everything);
  EXPECT_EQ(matching_docs(all, reader), (std::vector<DocId>{0, 1, 2, 3}));
  // With the end byte included, the prefix 61 00 has the upper bound 61 01. Keys of path "ab"
  // begin 61 62 and fall above it.
  const Bytes path_a = {'a', 0x00};
  const auto only_a = AutomatonWeight<fst::AlwaysMatch>::new_for_json_path(attrs, everything, path_a);
  EXPECT_EQ(only_a.json_path_bytes(), path_a);
  EXPECT_EQ(matching_docs(only_a, reader), (std::vector<DocId>{0, 3}));
  // The `s` suffix matters: without it the literal would end at its zero byte and compare as "a"
  // alone.
  for (const std::string& key : streamed_keys(only_a, reader, attrs)) EXPECT_EQ(key.substr(0, 2), "a\0"s);

  // The automaton still judges the whole key, path included.
  const auto path_and_red = AutomatonWeight<regex::Regex>::new_for_json_path(attrs, compile("a?b?\\x00sred"), path_a);
  EXPECT_EQ(matching_docs(path_and_red, reader), (std::vector<DocId>{0}));
  // A path of 0xFF bytes has no upper bound: the stream runs to the end.
  const auto high = AutomatonWeight<fst::AlwaysMatch>::new_for_json_path(attrs, everything, Bytes{0xFF});
  // Empty because of the lower bound: the keys here start with 'a' or 'b', below 0xFF.
  EXPECT_TRUE(matching_docs(high, reader).empty());
}

TEST(AutomatonWeight, DamagedPostingsAreAnErrorNotAShortList) {
  const TextSegment ts = text_index();
  std::vector<std::string> texts(300, "w");
  const Segment segment = write_texts(ts.index, ts.body, texts);
  // The token count stays, the postings of "w" are gone.
  auto postings = composite::CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
  ASSERT_TRUE(postings.has_value());
  auto section = postings->open_read(ts.body)->read_bytes();
  ASSERT_TRUE(section.has_value());
  // Only the first 8 bytes of the field's section are written back, while the term dictionary
  // still lists "w". This has to happen before the segment is opened, so that the reader sees the
  // shortened postings.
  segment_reader_testing::write_composite(segment, SegmentComponent::Postings,
                                          {{ts.body.field_id(), Bytes(section->data(), section->data() + 8)}});
  const SegmentReader reader = open_segment(segment);
  const AutomatonWeight<regex::Regex> weight(ts.body, compile("w"));
  auto scorer = weight.scorer(reader, 1.0f);
  // The damage has to surface when the scorer is built, before any document is handed out.
  ASSERT_FALSE(scorer.has_value());
  EXPECT_EQ(scorer.error().kind(), TessaryError::Kind::IoError);
  EXPECT_EQ((*scorer.error().io_error())->kind(), quorvex::IoErrorKind::InvalidData);
  auto explanation = weight.explain(reader, 0);
  ASSERT_FALSE(explanation.has_value());
  // Document 0 does hold "w", so the read failure must come through as it is and not turn into the
  // `InvalidArgument` given for documents that do not match.
  EXPECT_EQ(explanation.error().kind(), TessaryError::Kind::IoError);
}

}  // namespace
}  // namespace tessary::query
