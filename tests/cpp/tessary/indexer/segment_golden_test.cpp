// A three-document segment of a product schema, pinned byte for byte: its
// ".fieldnorm", ".idx", ".pos" and ".fast" files (footers removed), derived
// by hand from the layouts in docs/format (tessary_composite_file.md,
// tessary_fieldnorm.md, tessary_postings.md, tessary_columnar.md).
#include <gtest/gtest.h>

#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_writer.h"

namespace tessary::indexer {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes payload(const Segment& segment, SegmentComponent component) {
  auto slice = segment.open_read(component);
  EXPECT_TRUE(slice.has_value());
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SegmentGolden, ProductSchemaThreeDocuments) {
  SchemaBuilder builder;
  // 0 "id": raw, documents only, stored; 1 "text": default, positions.
  const Field id = builder.add_text_field(
      "id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  const Field text = builder.add_text_field(
      "text", TextOptions().set_indexing_options(
                  TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  const Index index = Index::create_in_ram(std::move(builder).build());
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(15'000'000, segment);
  ASSERT_TRUE(writer.has_value());
  const std::pair<std::string_view, std::string_view> docs[] = {{"a1", "red fox"}, {"b2", "fox fox"}, {"c3", "Red"}};
  Opstamp opstamp = 1;
  for (const auto& [id_value, text_value] : docs) {
    document::CompactDoc doc;
    doc.add_field_value(id, id_value);
    doc.add_field_value(text, text_value);
    ASSERT_TRUE(writer->add_document(AddOperation{opstamp++, std::move(doc)}).has_value());
  }
  ASSERT_TRUE(std::move(*writer).finalize().has_value());

  // Composite index of two sub-files: count 2; (start 0, field 0, idx 0);
  // (start delta, field 1, idx 0); then its length, 13.
  const auto index_of = [](std::uint8_t second_start) {
    return Bytes{0x82, 0x80, 0, 0, 0, 0, 0x80, second_start, 1, 0, 0, 0, 0x80, 0x0D, 0, 0, 0};
  };

  // Norm ids: "id" one token per document, "text" 2, 2, 1.
  EXPECT_EQ(payload(segment, SegmentComponent::FieldNorms),
            concat({{1, 1, 1}, {2, 2, 1}, index_of(0x83)}));

  // "id": 3 tokens; "a1" doc 0, "b2" doc 1, "c3" doc 2 (one VInt each).
  // "text": 5 tokens; "fox" docs 0, 1 (delta 1) with frequencies 1, 2;
  // "red" docs 0, 2 with frequencies 1, 1.
  EXPECT_EQ(payload(segment, SegmentComponent::Postings),
            concat({{3, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x81, 0x82},
                    {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x81, 0x81, 0x82, 0x80, 0x82, 0x81, 0x81},
                    index_of(0x8B)}));

  // "id" keeps no positions: an empty sub-file. "fox": no full block, then
  // 1 (doc 0), 0 and 1 (doc 1); "red": no full block, then 0 and 0.
  EXPECT_EQ(payload(segment, SegmentComponent::Positions),
            concat({{0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x80}, index_of(0x80)}));

  // No column: the empty directory table and the footer with 3 rows.
  EXPECT_EQ(payload(segment, SegmentComponent::FastFields),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 3, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
}

}  // namespace
}  // namespace tessary::indexer
