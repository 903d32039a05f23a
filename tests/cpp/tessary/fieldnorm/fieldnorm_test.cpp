/*
 * Checks how field lengths are rounded down to one-byte ids, gathered per field and document,
 * written out and read back. `record` turns a length into an id in the field's buffer,
 * `fill_up_to_max_doc` pads every buffer to the same number of documents, and `serialize` uses up
 * the writer and puts the buffers one after another in field order. Readers turn an id back into
 * the rounded length, so a length of 41 returns as 40. Within a field, documents must be recorded
 * in rising order, and the padding comes before serializing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/fieldnorm/fieldnorm_writer.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/schema/field_options.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"
#include "tests/cpp/tessary/store/test_sink.h"

namespace tessary::fieldnorm {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FieldNormTable, Spots) {
  // Ids up to 40 stand for themselves. After that the step between lengths doubles every eight
  // ids: 2 from 40 to 48, where the length is 56, then 4 up to 88 at id 56, then 8 up to 152 at id
  // 64. Long fields therefore lose precision while short ones stay exact.
  const std::pair<int, std::uint32_t> spots[] = {
      {0, 0},    {31, 31},   {39, 39},   {40, 40},         {41, 42},          {47, 54},           {48, 56},
      {49, 60},  {56, 88},   {57, 96},   {64, 152},        {65, 168},         {72, 280},          {73, 312},
      {128, 32792}, {200, 16777240}, {254, 1879048216}, {255, 2013265944}};
  for (const auto& [id, value] : spots) EXPECT_EQ(FIELDNORM_TABLE[id], value) << id;
  // The order must be strict: with two equal entries the largest id for a length would hide the
  // other, and that id could not map back to itself.
  for (int id = 1; id < 256; ++id) ASSERT_LT(FIELDNORM_TABLE[id - 1], FIELDNORM_TABLE[id]);
  EXPECT_EQ(FieldNormReader::id_to_fieldnorm(255), 2013265944u);
}

TEST(FieldNormTable, LengthToIdIsTheLargestIdNotAbove) {
  // Lengths between two entries go to the lower one: 41 lies between 40 and 42 and gets id 40, and
  // 100 gets id 57, whose length is 96. Lengths past the last entry stay at 255, up to the largest
  // u32.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 0},     {39, 39},    {40, 40},      {41, 40},          {42, 41},          {43, 41},
      {100, 57},  {1000, 87},  {32791, 127},  {32792, 128},      {1000000, 167},    {2013265943, 254},
      {2013265944, 255},       {4294967295u, 255}};
  for (const auto& [length, id] : cases) EXPECT_EQ(fieldnorm_to_id(length), id) << length;
  // Every table length must give back its own id, so encoding a length that was already rounded
  // changes nothing.
  for (int id = 0; id < 256; ++id) ASSERT_EQ(fieldnorm_to_id(FIELDNORM_TABLE[id]), id);
  // Every short length, across the end of the identity range, against a
  // plain walk of the table.
  for (std::uint32_t length = 0; length < 2000; ++length) {
    // Tries the ids one by one from 0, independently of how `fieldnorm_to_id` computes its answer.
    // The limit of 255 keeps the look at the next entry inside the table.
    int largest = 0;
    while (largest < 255 && FIELDNORM_TABLE[largest + 1] <= length) ++largest;
    ASSERT_EQ(fieldnorm_to_id(length), largest) << length;
  }
}

// Fields 0 and 2 record norms; 1 has them off, 3 is not indexed, 4 is a
// u64 with norms, 5 a u64 not indexed but asking for norms.
Schema norms_schema() {
  SchemaBuilder builder;
  const auto text = [](bool norms) {
    return TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(norms));
  };
  builder.add_text_field("a", text(true));
  builder.add_text_field("b", text(false));
  builder.add_text_field("c", text(true));
  builder.add_text_field("d", TextOptions());
  builder.add_field(FieldEntry("n", FieldType::u64(NumericOptions().set_indexed().set_fieldnorms())));
  builder.add_field(FieldEntry("m", FieldType::u64(NumericOptions().set_fieldnorms())));
  return std::move(builder).build();
}

TEST(FieldNormsWriter, BuffersOnlyForIndexedFieldsWithNorms) {
  const Schema schema = norms_schema();
  const auto fields = FieldNormsWriter::fields_with_fieldnorm(schema);
  // Both conditions are needed: field 5 asks for norms but is not indexed, and field 1 is indexed
  // but has norms off. The result is in field order.
  EXPECT_EQ(fields, (std::vector<Field>{Field(0), Field(2), Field(4)}));
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // The three buffers already count with 3000 although no norm has been recorded yet.
  EXPECT_EQ(writer.mem_usage(), 3000u);

  // Recording document 5 first fills documents 0 to 4 with id 0, so the position in the buffer is
  // always the document's number.
  writer.record(5, Field(0), 7);
  EXPECT_EQ(*writer.buffer(Field(0)), (Bytes{0, 0, 0, 0, 0, 7}));
  // The buffer keeps the id and not the length: 100 is stored as 57.
  writer.record(1, Field(2), 100);
  writer.record(0, Field(4), 3);
  writer.record(3, Field(1), 9);   // no norms: nothing
  writer.record(3, Field(40), 9);  // beyond the schema: nothing
  EXPECT_EQ(writer.buffer(Field(1)), nullptr);
  // Each buffer grows to six ids with zeros at its end. The one for field 0 already has six and
  // stays as it is.
  writer.fill_up_to_max_doc(6);
  EXPECT_EQ(*writer.buffer(Field(2)), (Bytes{0, 57, 0, 0, 0, 0}));
  EXPECT_EQ(*writer.buffer(Field(4)), (Bytes{3, 0, 0, 0, 0, 0}));

  try {
    // Document 2 has held id 0 since the padding for document 5, so recording it now counts as a
    // second time even though it was never given a length.
    writer.record(2, Field(0), 1);
    FAIL();
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Cannot register a given fieldnorm twice");
  }
}

TEST(FieldNormsFile, SectionsInFieldOrderAndReadersOverThem) {
  const Index index = Index::create_in_ram(norms_schema());
  const Segment segment = index.new_segment();
  FieldNormsWriter writer = FieldNormsWriter::for_schema(index.schema());
  // Field 2 is recorded before field 0 on purpose: the order of the sections in the file must not
  // depend on the order of these calls.
  writer.record(1, Field(2), 3);
  writer.record(0, Field(0), 41);
  writer.fill_up_to_max_doc(3);
  auto file = segment.open_write(SegmentComponent::FieldNorms);
  ASSERT_TRUE(file.has_value());
  // The writer is moved into `serialize`, so it cannot take more norms once the file is written.
  ASSERT_TRUE(std::move(writer).serialize(FieldNormsSerializer::from_write(std::move(*file))).has_value());

  auto slice = segment.open_read(SegmentComponent::FieldNorms);
  ASSERT_TRUE(slice.has_value());
  // Sections of 3 bytes each for fields 0, 2 and 4, back to back.
  auto payload = slice->read_bytes();
  ASSERT_TRUE(payload.has_value());
  // Field 0 holds id 40 for the length 41, field 2 has its 3 at document 1, and field 4 was never
  // recorded, so its section is only padding.
  EXPECT_EQ(Bytes(payload->as_slice().begin(), payload->as_slice().begin() + 9),
            (Bytes{40, 0, 0, 0, 3, 0, 0, 0, 0}));

  auto readers = FieldNormReaders::open(*slice);
  ASSERT_TRUE(readers.has_value());
  // The outer result reports a read error and the inner optional whether the field has a section.
  // Field 1 has norms off and gives an empty optional without an error.
  auto c = readers->get_field(Field(2));
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->num_docs(), 3u);
  EXPECT_EQ((*c)->fieldnorm_id(1), 3);
  EXPECT_EQ((*c)->fieldnorm(1), 3u);
  auto b = readers->get_field(Field(1));
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->has_value());

}

// Lookups of a document's id are unchecked, and the footer has no checksum
// of the sections: where max_doc is known, a section of any other length
// (a cut or padded file) is refused instead of read past.
TEST(FieldNormsFile, SectionOfAnotherLengthThanMaxDocIsCorruption) {
  SchemaBuilder builder;
  builder.add_text_field("a", TextOptions().set_indexing_options(TextFieldIndexing()));
  builder.add_text_field("b", TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(false)));
  const Schema schema = std::move(builder).build();
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  writer.record(0, Field(0), 41);
  writer.fill_up_to_max_doc(3);
  auto state = std::make_shared<tessary::testing::SinkState>();
  ASSERT_TRUE(std::move(writer).serialize(FieldNormsSerializer::from_write(tessary::testing::buffered_sink(state)))
                  .has_value());
  auto readers = FieldNormReaders::open(FileSlice::from_bytes(state->snapshot()));
  ASSERT_TRUE(readers.has_value());

  // Three ids were written and three documents are expected, so the reader is handed out and 41
  // comes back as 40.
  auto checked = readers->get_field_checked(Field(0), 3);
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  EXPECT_EQ((*checked)->fieldnorm(0), 40u);
  // One count below and one above the real 3, so a section that is too long is refused as well as
  // one that is too short.
  for (const std::uint32_t max_doc : {2u, 4u}) {
    auto wrong = readers->get_field_checked(Field(0), max_doc);
    ASSERT_FALSE(wrong.has_value());
    ASSERT_EQ(wrong.error().kind(), TessaryError::Kind::DataCorruption);
    EXPECT_EQ(wrong.error().data_corruption()->comment(),
              fmt::format("The field norms of field 0 hold 3 bytes, but the segment has {} documents", max_doc));
  }
  // Field 1 has no section whose length could be wrong, so even with a count of 4 the answer is an
  // empty optional and not corruption.
  auto none = readers->get_field_checked(Field(1), 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The worked example of docs/format/tessary_fieldnorm.md.
TEST(FieldNormsFile, TwoSectionsGolden) {
  SchemaBuilder builder;
  const auto text = [](bool norms) {
    return TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(norms));
  };
  builder.add_text_field("a", text(true));
  builder.add_text_field("b", text(false));
  builder.add_text_field("c", text(true));
  const Schema schema = std::move(builder).build();
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  writer.record(0, Field(0), 41);
  writer.record(1, Field(2), 3);
  writer.fill_up_to_max_doc(3);
  auto state = std::make_shared<tessary::testing::SinkState>();
  ASSERT_TRUE(std::move(writer).serialize(FieldNormsSerializer::from_write(tessary::testing::buffered_sink(state)))
                  .has_value());
  // The first six bytes are the two sections of three ids: 0x28 is 40, the id for length 41, and
  // the 3 of field 2 stands at document 1. Field 1 adds no bytes. The exact comparison fixes the
  // rest of the file too, so any change of layout shows here.
  EXPECT_EQ(state->snapshot(), (Bytes{0x28, 0, 0, 0, 3, 0, 0x82, 0x80, 0, 0, 0, 0, 0x80, 0x83, 2, 0, 0, 0, 0x80, 0x0D,
                                      0, 0, 0}));
}

TEST(FieldNormsFile, NoFieldWithNormsGivesAnEmptyIndex) {
  SchemaBuilder builder;
  // The text field has no indexing options, so it gets no buffer and the writer has nothing to put
  // before the index.
  builder.add_text_field("d", TextOptions());
  const Index index = Index::create_in_ram(std::move(builder).build());
  const Segment segment = index.new_segment();
  auto file = segment.open_write(SegmentComponent::FieldNorms);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(FieldNormsWriter::for_schema(index.schema())
                  .serialize(FieldNormsSerializer::from_write(std::move(*file)))
                  .has_value());
  auto slice = segment.open_read(SegmentComponent::FieldNorms);
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->read_bytes()->as_slice().size(), 5u);  // the empty composite index and its length
}

TEST(FieldNormsFile, NotACompositeFileIsAnIoError) {
  // Two bytes are fewer than the five of a file without any sections, so opening has to fail
  // instead of giving readers with no fields.
  auto readers = FieldNormReaders::open(FileSlice::from_bytes({1, 2}));
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().kind(), TessaryError::Kind::IoError);
}

TEST(FieldNormReader, ConstantGivesItsIdToEveryDocument) {
  // Takes the number of documents and then the length they all share. For 1 the id and the length
  // are the same number, because short lengths are exact.
  const FieldNormReader reader = FieldNormReader::constant(10, 1);
  EXPECT_TRUE(reader.is_constant());
  EXPECT_EQ(reader.num_docs(), 10u);
  EXPECT_EQ(reader.fieldnorm_id(7), 1);
  EXPECT_EQ(reader.fieldnorm(7), 1u);
}

}  // namespace
}  // namespace tessary::fieldnorm
