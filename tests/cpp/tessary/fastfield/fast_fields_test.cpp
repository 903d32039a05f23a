// The column file of a schema without fast fields: written with zero
// columns and the document count, and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/fastfield/fast_fields_writer.h"

namespace tessary::fastfield {
namespace {

using Bytes = std::vector<std::uint8_t>;

Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("text", TextOptions().set_stored());
  return std::move(builder).build();
}

Bytes written_file(std::uint32_t num_docs) {
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(text_schema(), tokenizer::TokenizerManager());
  EXPECT_TRUE(writer.has_value());
  for (std::uint32_t i = 0; i < num_docs; ++i) EXPECT_TRUE(writer->add_document(document::CompactDoc()).has_value());
  EXPECT_EQ(writer->num_docs(), num_docs);
  VecSink sink;
  EXPECT_TRUE(std::move(*writer).serialize(sink).has_value());
  return sink.take();
}

TEST(FastFieldsWriter, ZeroColumnsForFiveDocumentsIsThe52ByteFile) {
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00,                          // end of blocks
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // index length 0
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // index offset 4
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0 keys
      0x03, 0x00, 0x00, 0x00,                          // table version 3
      0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // directory length 32
      0x05, 0x00, 0x00, 0x00,                          // rows
      0x02, 0x00, 0x00, 0x00,                          // format version
      0x02, 0x71, 0x77, 0x42,                          // magic
  };
  EXPECT_EQ(written_file(5), expected);
}

TEST(FastFieldsWriter, MemUsageIsThatOfAnEmptyColumnRecorder) {
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(text_schema(), tokenizer::TokenizerManager());
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->mem_usage(), 7'340'224u);
}

TEST(FastFieldsWriter, DeclaredFastFieldsAreRefused) {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_fast())));
  auto writer =
      FastFieldsWriter::from_schema_and_tokenizer_manager(std::move(builder).build(), tokenizer::TokenizerManager());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), TessaryError::Kind::InvalidArgument);
}

TEST(FastFieldReaders, OpenTheWrittenFile) {
  for (const std::uint32_t num_docs : {0u, 1u, 5u, 70'000u}) {
    auto readers = FastFieldReaders::open(FileSlice::from_bytes(written_file(num_docs)), text_schema());
    ASSERT_TRUE(readers.has_value()) << num_docs;
    EXPECT_EQ(readers->columnar()->num_docs(), num_docs);
    auto columns = readers->columnar()->iter_columns();
    ASSERT_TRUE(columns.has_value());
    EXPECT_TRUE(columns->empty());
  }
}

// The reader's own errors reach the caller unchanged.
TEST(FastFieldReaders, ADamagedFooterIsInvalidData) {
  Bytes file = written_file(5);
  file.back() ^= 1;
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), text_schema());
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(readers.error().message(), "Invalid data");
}

}  // namespace
}  // namespace tessary::fastfield
