// The byte layouts of the postings and positions files, pinned by worked
// examples (docs/format/tessary_postings.md).
#include <gtest/gtest.h>

#include <numeric>

#include "src/common/invariant.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::postings {
namespace {

using testing::Bytes;
using testing::TermInput;
using testing::write_field;

std::vector<DocId> range_docs(DocId start, DocId end, DocId step = 1) {
  std::vector<DocId> docs;
  for (DocId d = start; d < end; d += step) docs.push_back(d);
  return docs;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Field norm ids of 1,000 documents: all 9, except document 100 at 4.
fieldnorm::FieldNormReader norms_with_min_4() {
  Bytes ids(1000, 9);
  ids[100] = 4;
  return fieldnorm::FieldNormReader::from_bytes(OwnedBytes(ids));
}
// Their token count: about 9 per document.
constexpr std::uint64_t NORMS_TOKENS = 9000;

TEST(PostingsGolden, OneDocumentPerLayout) {
  const Schema schema = testing::layouts_schema();
  struct Case {
    Field field;
    Bytes postings;
  } cases[] = {{testing::BASIC, {0x87}}, {testing::FREQ, {0x87, 0x83}}, {testing::POSITION, {0x87, 0x83}}};
  for (const Case& c : cases) {
    const auto written = write_field(schema, c.field, {TermInput{"a", {7}, {3}, {{2, 5, 6}}}});
    EXPECT_EQ(written.postings_of(0), c.postings) << c.field.field_id();
  }
  const auto written = write_field(schema, testing::POSITION, {TermInput{"a", {7}, {3}, {{2, 5, 6}}}});
  EXPECT_EQ(written.positions_of(0), (Bytes{0x80, 0x82, 0x83, 0x81}));
}

TEST(PostingsGolden, TokenCountFirstAndRangesAfterIt) {
  const auto written = write_field(testing::layouts_schema(), testing::FREQ,
                                   {TermInput{"a", {1}, {1}}, TermInput{"b", {2, 3}, {1, 1}}}, std::nullopt,
                                   0x0102030405060708ull);
  EXPECT_EQ(Bytes(written.postings_section.begin(), written.postings_section.begin() + 8),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(written.infos[0].postings_range, (termdict::ByteRange{0, 2}));
  EXPECT_EQ(written.infos[1].postings_range, (termdict::ByteRange{2, 6}));
  EXPECT_EQ(written.infos[1].doc_freq, 2u);
  EXPECT_EQ(written.infos[1].positions_range, (termdict::ByteRange{0, 0}));
  EXPECT_TRUE(written.positions_section.empty());
}

TEST(PostingsGolden, Tail127DocumentsIs254Bytes) {
  const auto written =
      write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", range_docs(0, 127)}});
  EXPECT_EQ(written.postings_of(0), concat({{0x80}, repeat(0x81, 126), repeat(0x81, 127)}));
}

TEST(PostingsGolden, OneFullBlockOfWidthZero) {
  const Schema schema = testing::layouts_schema();
  const TermInput term{"a", range_docs(0, 128)};
  EXPECT_EQ(write_field(schema, testing::FREQ, {term}).postings_of(0),
            (Bytes{0x88, 0x7F, 0, 0, 0, 0x40, 0x00, 0x00, 0x00}));
  EXPECT_EQ(write_field(schema, testing::FREQ, {term}, norms_with_min_4(), NORMS_TOKENS).postings_of(0),
            (Bytes{0x88, 0x7F, 0, 0, 0, 0x40, 0x00, 0x04, 0x01}));
  EXPECT_EQ(write_field(schema, testing::BASIC, {term}).postings_of(0), (Bytes{0x85, 0x7F, 0, 0, 0, 0x40}));
}

TEST(PostingsGolden, ThreeHundredEvenDocuments) {
  const Schema schema = testing::layouts_schema();
  const TermInput term{"a", range_docs(0, 600, 2)};
  // Block 1: lane 0 holds the first delta 0, every other delta is 1.
  const Bytes block1 = concat({{0xFE, 0xFF, 0xFF, 0xFF}, repeat(0xFF, 12)});
  const Bytes basic = concat({{0x8A, 0xFE, 0, 0, 0, 0x41, 0xFE, 0x01, 0, 0, 0x41}, block1, repeat(0xFF, 16),
                              repeat(0x82, 44)});
  EXPECT_EQ(write_field(schema, testing::BASIC, {term}).postings_of(0), basic);
  EXPECT_EQ(basic.size(), 87u);

  const Bytes freq_no_weight = concat({{0x90, 0xFE, 0, 0, 0, 0x41, 0, 0, 0, 0xFE, 0x01, 0, 0, 0x41, 0, 0, 0}, block1,
                                       repeat(0xFF, 16), repeat(0x82, 44), repeat(0x81, 44)});
  EXPECT_EQ(write_field(schema, testing::FREQ, {term}).postings_of(0), freq_no_weight);
  EXPECT_EQ(freq_no_weight.size(), 137u);
  // With norms, every frequency 1: the shortest document of each block
  // (document 100, id 4, in the first; the last of the equal ones in the
  // second).
  const Bytes freq = concat({{0x90, 0xFE, 0, 0, 0, 0x41, 0, 4, 1, 0xFE, 0x01, 0, 0, 0x41, 0, 9, 1}, block1,
                             repeat(0xFF, 16), repeat(0x82, 44), repeat(0x81, 44)});
  EXPECT_EQ(write_field(schema, testing::FREQ, {term}, norms_with_min_4(), NORMS_TOKENS).postings_of(0), freq);
}

// The block-max pair is the document with the largest t / (t + c[id]),
// c[id] = 1.2 x (0.25 + 0.75 x length / average). Each row: one full block
// of documents 0..127, all of length `base_id` with frequency 1 except the
// listed ones.
TEST(PostingsGolden, BlockMaxPairIsTheDocumentWithTheLargestFrequencyFactor) {
  struct Doc {
    DocId doc;
    std::uint8_t id;
    std::uint32_t tf;
  };
  struct Case {
    const char* name;
    std::uint64_t tokens;  // over the 1,000 documents of the norms
    bool with_norms;
    std::uint8_t base_id;
    std::vector<Doc> docs;
    std::uint8_t want_id;
    std::uint8_t want_code;
  } cases[] = {
      // Average 10: length 2, t 1 gives 1 / 1.48; length 30, t 3 gives 3 / 6.
      {"the shortest document with t 1", 10'000, true, 20, {{3, 2, 1}, {50, 30, 3}}, 2, 1},
      // Length 30, t 20 gives 20 / 23: the longer document, not the pair
      // (2, 20) of the smallest length and the largest frequency.
      {"a longer document with a high t", 10'000, true, 20, {{3, 2, 1}, {50, 30, 20}}, 30, 20},
      // Average 3: c[1] = 0.6 and c[3] = 1.2 exactly, so (1, 1) and (3, 2)
      // have the same factor and the later document is taken.
      {"equal factors, the later document", 3'000, true, 20, {{10, 1, 1}, {90, 3, 2}}, 3, 2},
      {"equal factors, the later document (swapped)", 3'000, true, 20, {{10, 3, 2}, {90, 1, 1}}, 1, 1},
      {"t of 255 or more is stored as 255", 10'000, true, 20, {{3, 2, 1}, {7, 30, 1000}}, 30, 255},
      {"t of exactly 255", 10'000, true, 20, {{7, 30, 255}}, 30, 255},
      // Average 0: length 0 divides 0 by 0, a NaN factor; the comparison
      // with it is undecided, so the later document, the last one, wins.
      {"an undecided comparison, the later document", 0, true, 9, {{127, 0, 40}}, 0, 40},
      {"no norms: no weight", 10'000, false, 20, {{3, 2, 1}, {50, 30, 20}}, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes ids(1000, c.base_id);
    std::vector<std::uint32_t> tfs(128, 1);
    for (const Doc& d : c.docs) {
      ids[d.doc] = d.id;
      tfs[d.doc] = d.tf;
    }
    std::optional<fieldnorm::FieldNormReader> norms;
    if (c.with_norms) norms = fieldnorm::FieldNormReader::from_bytes(OwnedBytes(ids));
    const auto written =
        write_field(testing::layouts_schema(), testing::FREQ, {TermInput{"a", range_docs(0, 128), tfs}}, norms,
                    c.tokens);
    const Bytes postings = written.postings_of(0);
    // VInt 8, then the entry: last doc (4), width byte, tf width, the pair.
    ASSERT_GE(postings.size(), 9u) << c.name;
    EXPECT_EQ(postings[0], 0x88) << c.name;
    EXPECT_EQ(postings[7], c.want_id) << c.name;
    EXPECT_EQ(postings[8], c.want_code) << c.name;
  }
}

// With positions the entry also carries the frequency sum, before the pair.
TEST(PostingsGolden, BlockMaxPairAfterTheFrequencySum) {
  std::vector<std::uint32_t> tfs(128, 2);
  tfs[5] = 1000;  // document 5 has id 9; capped at 255 in the entry
  std::vector<std::vector<std::uint32_t>> positions;
  for (const std::uint32_t tf : tfs) {
    positions.emplace_back(tf);
    std::iota(positions.back().begin(), positions.back().end(), 0);
  }
  const auto written = write_field(testing::layouts_schema(), testing::POSITION,
                                   {TermInput{"a", range_docs(0, 128), tfs, positions}}, norms_with_min_4(),
                                   NORMS_TOKENS);
  const Bytes postings = written.postings_of(0);
  // VInt 12, then the 12-byte entry: last doc, width byte, tf width,
  // tf sum, id 9 and code 255 (document 5 outscores document 100's
  // shorter length with t 2).
  const std::uint32_t sum = 127 * 2 + 1000;
  EXPECT_EQ(Bytes(postings.begin(), postings.begin() + 13),
            (Bytes{0x8C, 0x7F, 0, 0, 0, 0x40, 10, static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
                   0, 0, 9, 255}));
}

TEST(PostingsGolden, PositionsOfTwoDocuments) {
  const auto written = write_field(testing::layouts_schema(), testing::POSITION,
                                   {TermInput{"a", {1, 3}, {2, 1}, {{0, 2}, {5}}}});
  EXPECT_EQ(written.postings_of(0), (Bytes{0x81, 0x82, 0x82, 0x81}));
  EXPECT_EQ(written.positions_of(0), (Bytes{0x80, 0x80, 0x82, 0x85}));
}

TEST(PostingsGolden, ExactlyOneBlockOfPositions) {
  std::vector<std::uint32_t> positions(128);
  std::iota(positions.begin(), positions.end(), 0);  // deltas 0, 1, 1, ...: width 1
  const auto written =
      write_field(testing::layouts_schema(), testing::POSITION, {TermInput{"a", {0}, {128}, {positions}}});
  const Bytes bytes = written.positions_of(0);
  ASSERT_EQ(bytes.size(), 2u + 16u);
  EXPECT_EQ(bytes[0], 0x81);
  EXPECT_EQ(bytes[1], 1);
}

TEST(PostingsGolden, EachTermOfASequenceIsWrittenAsItIsAlone) {
  // Terms with and without full blocks alternate, and their positions end
  // in tails of every length, so that every term follows one that left its
  // buffers in another state.
  const auto term = [](std::string key, std::vector<DocId> docs) {
    std::vector<std::uint32_t> tfs;
    std::vector<std::vector<std::uint32_t>> positions;
    for (const DocId d : docs) {
      const std::uint32_t n = 1 + d % 3;
      tfs.push_back(n);
      std::vector<std::uint32_t> at(n);
      std::iota(at.begin(), at.end(), d % 200);
      positions.push_back(std::move(at));
    }
    return TermInput{std::move(key), std::move(docs), std::move(tfs), std::move(positions)};
  };
  const std::vector<TermInput> terms = {term("a", range_docs(0, 3)),   term("b", range_docs(0, 600, 2)),
                                        term("c", {999}),              term("d", range_docs(5, 133)),
                                        term("e", range_docs(10, 140)), term("f", {1, 2})};
  const Schema schema = testing::layouts_schema();
  for (const Field field : {testing::BASIC, testing::FREQ, testing::POSITION}) {
    const auto together = write_field(schema, field, terms);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      SCOPED_TRACE(terms[i].key);
      const auto alone = write_field(schema, field, {terms[i]});
      EXPECT_EQ(together.postings_of(i), alone.postings_of(0)) << field.field_id();
      EXPECT_EQ(together.positions_of(i), alone.positions_of(0)) << field.field_id();
    }
  }
}

TEST(PostingsGolden, JsonTermWithoutFrequenciesInAPositionField) {
  const auto written = write_field(testing::layouts_schema(), testing::JSON,
                                   {TermInput{"n", range_docs(0, 128), std::vector<std::uint32_t>(128, 0), {}, false},
                                    TermInput{"t", {4}, {2}, {{1, 3}}}});
  EXPECT_EQ(written.postings_of(0), (Bytes{0x85, 0x7F, 0, 0, 0, 0x40}));
  EXPECT_EQ(written.positions_of(0), (Bytes{0x80}));
  EXPECT_EQ(written.positions_of(1), (Bytes{0x80, 0x81, 0x82}));
}

TEST(PostingsGolden, ABasicNumericFieldRecordsBasic) {
  SchemaBuilder builder;
  const Field field = builder.add_field(FieldEntry("n", FieldType::u64(NumericOptions().set_indexed())));
  const auto written = write_field(std::move(builder).build(), field, {TermInput{"x", {2, 9}, {5, 5}}});
  EXPECT_EQ(written.postings_of(0), (Bytes{0x82, 0x87}));
}

TEST(PostingsSerializerInvariants, CallerBugsStopTheOperation) {
  const Schema schema = testing::layouts_schema();
  auto state = std::make_shared<tessary::testing::SinkState>();
  auto serializer = InvertedIndexSerializer::from_writers(schema, tessary::testing::buffered_sink(state),
                                                          tessary::testing::buffered_sink(state),
                                                          tessary::testing::buffered_sink(state));
  auto field = serializer.new_field(testing::POSITION, 0, fieldnorm::FieldNormReader::constant(3, 1));
  ASSERT_TRUE(field.has_value());
  const Bytes a{'a'};
  ASSERT_TRUE(field->new_term(a, 2, true).has_value());
  try {
    (void)field->new_term(Bytes{'b'}, 1, true);
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Called new_term, while the previous term was not closed.");
  }
  const std::uint32_t two_deltas[] = {1, 2};
  EXPECT_THROW(field->write_doc(0, 3, two_deltas), quorvex::InvariantViolation);
  ASSERT_TRUE(field->close_term().has_value());
  try {
    (void)field->new_term(Bytes{'c'}, 4, true);
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "3 >= 4");
  }
}

TEST(PostingsSerializerInvariants, DocumentWidthOf32) {
  SkipSerializer skip;
  try {
    skip.write_doc(5, 32);
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "bitwidth needs to be less than 32, but got 32");
  }
}

}  // namespace
}  // namespace tessary::postings
