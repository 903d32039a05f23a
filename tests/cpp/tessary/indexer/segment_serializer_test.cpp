// The segment serializer: the six files it creates and completes, the field
// norm serializer taken out or left in, a file that cannot be created, and
// files on disk whose syncs fail.
#include "tessary/src/indexer/segment_serializer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "src/common/crash_points.h"

#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_builder.h"
#include "tests/cpp/tessary/directory/test_util.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"

namespace tessary::indexer {
namespace {

using tessary::testing::RecordingDirectory;
using tessary::testing::TempDir;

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

// Fails the sync of every file whose name ends in one of the given
// extensions with its errno, for the life of the object.
class FailingSyncs {
 public:
  explicit FailingSyncs(std::map<std::string, int> errors) : errors_(std::move(errors)) {
    quorvex::crash_points::set_fault_handler([this](quorvex::crash_points::FileOp op, const std::string& path) {
      if (op != quorvex::crash_points::FileOp::Sync) return 0;
      for (const auto& [extension, error] : errors_) {
        if (path.ends_with(extension)) return error;
      }
      return 0;
    });
  }
  ~FailingSyncs() { quorvex::crash_points::set_fault_handler({}); }

 private:
  const std::map<std::string, int> errors_;
};

// The files are synced together, but the error is the one closing them in
// their order gives: the first failing file among ".fieldnorm" (closed by
// `close` or taken out before), ".fast", ".term", ".idx", ".pos", then
// ".store".
TEST(SegmentSerializer, AFailedSyncFailsCloseWithTheFirstFilesError) {
  struct Case {
    std::map<std::string, int> failing;
    bool norms_taken_out;  // closed by the caller in a `DeferSyncs`, as a segment writer does
    int expected;          // 0: close succeeds
  };
  const Case cases[] = {
      {{}, false, 0},
      {{}, true, 0},
      {{{".term", EIO}}, false, EIO},
      {{{".fieldnorm", ENOSPC}}, false, ENOSPC},
      {{{".fieldnorm", ENOSPC}, {".fast", EIO}}, true, ENOSPC},
      {{{".fast", EIO}, {".pos", ENOSPC}}, false, EIO},
      {{{".store", ENOSPC}}, false, ENOSPC},
      {{{".idx", EIO}, {".store", ENOSPC}}, true, EIO},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    auto index = Index::create_in_dir(dir.path().string(), one_text_field());
    ASSERT_TRUE(index.has_value());
    const Segment segment = index->new_segment();
    auto serializer = SegmentSerializer::for_segment(segment);
    ASSERT_TRUE(serializer.has_value());
    document::CompactDoc doc;
    doc.add_field_value(Field(0), std::string_view("kept"));
    ASSERT_TRUE(serializer->store_writer().store(doc, index->schema()).has_value());
    TessaryResult<void> closed;
    {
      const FailingSyncs faults(c.failing);
      if (c.norms_taken_out) {
        const DeferSyncs defer(serializer->deferred_syncs());
        auto fieldnorms = serializer->extract_fieldnorms_serializer();
        ASSERT_TRUE(fieldnorms.has_value());
        const std::vector<std::uint8_t> ids = {7};
        ASSERT_TRUE(fieldnorms->serialize_field(Field(0), ids).has_value());
        // Its sync is left to `close`, so a failure to come is not seen yet.
        ASSERT_TRUE(std::move(*fieldnorms).close().has_value());
      }
      closed = std::move(*serializer).close();
    }
    if (c.expected == 0) {
      ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
      auto stored = testing::open_store(segment).get(0);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->get_first(Field(0))->as_value().as_str(), "kept");
      continue;
    }
    ASSERT_FALSE(closed.has_value()) << c.expected << (c.norms_taken_out ? " norms taken out" : "");
    ASSERT_EQ(closed.error().kind(), TessaryError::Kind::IoError);
    EXPECT_EQ((*closed.error().io_error())->os_code(), c.expected) << closed.error().to_string();
    std::move(*serializer).abandon();
  }
}

}  // namespace
}  // namespace tessary::indexer
