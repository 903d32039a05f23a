// The column file of a schema without fast fields: written with zero
// columns and the document count, read back through its footer, and
// refused when the footer is damaged.
#include <gtest/gtest.h>

#include <functional>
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
    EXPECT_EQ(readers->columnar()->num_columns(), 0u);
  }
}

TEST(ColumnarReader, DamagedFootersAreErrors) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  const std::string too_short = "columnar file shorter than its footer or directory";
  const std::vector<Case> cases = {
      {"magic", [](Bytes& b) { b.back() ^= 1; }, "Invalid data"},
      {"version 3", [](Bytes& b) { b[b.size() - 8] = 3; }, "Invalid data"},
      {"version 0", [](Bytes& b) { b[b.size() - 8] = 0; }, "Invalid data"},
      {"directory longer than the file", [](Bytes& b) { b[b.size() - 20] = 33; }, too_short},
      {"huge directory length", [](Bytes& b) { b[b.size() - 13] = 0xFF; }, too_short},
      {"cut to 19 bytes", [](Bytes& b) { b.erase(b.begin(), b.end() - 19); }, too_short},
      {"empty", [](Bytes& b) { b.clear(); }, too_short},
  };
  for (const Case& c : cases) {
    Bytes file = written_file(5);
    c.damage(file);
    auto reader = ColumnarReader::open(FileSlice::from_bytes(file));
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().kind(), IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(reader.error().message(), c.message) << c.name;
  }
  // A directory that is not a sorted-string table: its own error.
  Bytes file = written_file(5);
  file[28] = 9;
  EXPECT_FALSE(ColumnarReader::open(FileSlice::from_bytes(file)).has_value());
}

}  // namespace
}  // namespace tessary::fastfield
