// The segment serializer: the six files it creates and completes, the field
// norm serializer taken out or left in, and a file that cannot be created.
#include "tessary/src/indexer/segment_serializer.h"

#include <gtest/gtest.h>

#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_builder.h"
#include "tests/cpp/tessary/directory/test_util.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

using tessary::testing::RecordingDirectory;

Schema one_text_field() {
  SchemaBuilder builder;
  builder.add_text_field("text", TextOptions().set_stored().set_indexing_options(TextFieldIndexing()));
  return std::move(builder).build();
}

TEST(SegmentSerializer, CloseCompletesEveryFile) {
  const Index index = Index::create_in_ram(one_text_field());
  const Segment segment = index.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_TRUE(serializer.has_value());
  document::CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("kept"));
  ASSERT_TRUE(serializer->store_writer().store(doc, index.schema()).has_value());
  ASSERT_TRUE(std::move(*serializer).close().has_value());

  // Without the extraction, close gives ".fieldnorm" an empty composite index.
  auto norms = segment.open_read(SegmentComponent::FieldNorms);
  ASSERT_TRUE(norms.has_value());
  auto readers = fieldnorm::FieldNormReaders::open(*norms);
  ASSERT_TRUE(readers.has_value());
  EXPECT_FALSE(readers->get_field(Field(0))->has_value());
  for (const SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
    (void)testing::open_composite(segment, c);
  }
  auto fast = segment.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->len(), 0u);  // nothing was written to it
  auto stored = testing::open_store(segment).get(0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->get_first(Field(0))->as_value().as_str(), "kept");
}

TEST(SegmentSerializer, RegistersItsSixFilesWithOneSave) {
  auto shared = std::make_shared<RecordingDirectory::Shared>();
  IndexBuilder builder;
  builder.schema(one_text_field());
  auto index = builder.create(std::make_unique<RecordingDirectory>(shared));
  ASSERT_TRUE(index.has_value());
  const Segment segment = index->new_segment();
  const int saves_before = shared->atomic_writes.load();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_TRUE(serializer.has_value());
  EXPECT_EQ(shared->atomic_writes.load(), saves_before + 1);
  const auto registered = index->directory().managed_paths();
  for (const SegmentComponent c : {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                   SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
    EXPECT_TRUE(registered.contains(segment.relative_path(c))) << segment.relative_path(c);
  }
  EXPECT_EQ(shared->open_writes.load(), 6);
  ASSERT_TRUE(std::move(*serializer).close().has_value());
  EXPECT_EQ(shared->atomic_writes.load(), saves_before + 1);
}

TEST(SegmentSerializer, ExtractedFieldNormsAreNotTouchedAgain) {
  const Index index = Index::create_in_ram(one_text_field());
  const Segment segment = index.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_TRUE(serializer.has_value());
  auto fieldnorms = serializer->extract_fieldnorms_serializer();
  ASSERT_TRUE(fieldnorms.has_value());
  EXPECT_FALSE(serializer->extract_fieldnorms_serializer().has_value());
  const std::vector<std::uint8_t> ids = {4, 0, 9};
  ASSERT_TRUE(fieldnorms->serialize_field(Field(0), ids).has_value());
  ASSERT_TRUE(std::move(*fieldnorms).close().has_value());
  ASSERT_TRUE(std::move(*serializer).close().has_value());
  EXPECT_EQ(testing::read_norm_ids(segment, Field(0), 3), ids);
}

TEST(SegmentSerializer, AFileThatCannotBeCreatedIsAnOpenWriteError) {
  const Index index = Index::create_in_ram(one_text_field());
  const Segment segment = index.new_segment();
  auto taken = segment.open_write(SegmentComponent::FastFields);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*taken)).has_value());
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_FALSE(serializer.has_value());
  EXPECT_EQ(serializer.error().kind(), TessaryError::Kind::OpenWriteError);
  // ".store" was created before ".fast", so it cannot be created again. Whether
  // its unfinished bytes can be read depends on how far the document store's
  // compressor thread got before it was dropped, so that is not asserted.
  EXPECT_FALSE(segment.open_write(SegmentComponent::Store).has_value());
}

}  // namespace
}  // namespace tessary::indexer
