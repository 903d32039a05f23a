// The index handle and builder over both directories, and opening a writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_builder.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"
#include "tessary/src/tokenizer/raw_tokenizer.h"
#include "tests/cpp/support/temp_dir.h"

namespace tessary {
namespace {

using quorvex::test_support::TempDir;

using ::testing::HasSubstr;

// These tests cover the life of an index handle: creating, reopening and copying it, writing
// segment files, and opening a writer under the directory's lock. The IndexOnBackend bodies run
// once in a folder and once in memory, so both directories must behave alike. Writer tests feed a
// made-up processor count through processors() to make the split of the memory budget predictable.
// Later tests check the builder's validation and what differs between the backends, such as the
// lock file that stays on disk. Many tests provoke a failure first and then check that no lock or
// file change is left behind.
Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | STORED);
  builder.add_text_field("text", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("default")));
  return std::move(builder).build();
}

// A view without a copy, so the text must outlive the span. The string literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One body over both backends: the on-disk index in a fresh folder and the
// in-memory one.
class IndexOnBackend : public ::testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] bool on_disk() const { return GetParam(); }

  // Every test gets its own fixture object and so its own folder, which means that creation on
  // disk never meets an earlier index.
  Index create() {
    if (!on_disk()) return Index::create_in_ram(text_schema());
    auto index = Index::create_in_dir(dir_.path(), text_schema());
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    return std::move(*index);
  }

  // The fixture outlives the locals of a test body, so indexes and writers are gone before the
  // folder object is destroyed.
  TempDir dir_;
};

TEST_P(IndexOnBackend, CreateWritesMetaAndOpenReadsItBack) {
  const Index index = create();
  auto exists = Index::exists(index.directory());
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  EXPECT_EQ(index.schema(), text_schema());
  EXPECT_EQ(index.settings(), IndexSettings());
  EXPECT_TRUE(index.executor().is_single_thread());
  EXPECT_THAT(index.tokenizers().names(), ::testing::ElementsAre("default", "en_stem", "raw", "whitespace"));
  EXPECT_THAT(index.fast_field_tokenizers().names(), ::testing::ElementsAre("default", "en_stem", "raw", "whitespace"));
  // The two managers list the same names but are separate registries: a tokenizer added to one
  // does not appear in the other.
  EXPECT_FALSE(index.tokenizers().shares_registry_with(index.fast_field_tokenizers()));

  const auto meta = index.load_metas();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  auto searchable = index.searchable_segments();
  ASSERT_TRUE(searchable.has_value());
  EXPECT_TRUE(searchable->empty());

  // In memory there is no path to open again, so a clone of the directory handle is used, which
  // reaches the same stored files.
  auto reopened = on_disk() ? Index::open_in_dir(dir_.path()) : Index::open(index.directory().box_clone());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->schema(), text_schema());
  EXPECT_EQ(reopened->settings(), IndexSettings());
  EXPECT_THAT(reopened->tokenizers().names(), ::testing::ElementsAre("default", "en_stem", "raw", "whitespace"));
}

TEST_P(IndexOnBackend, CopiesShareRegistriesAndInventory) {
  Index index = create();
  const Index copy = index;
  // Registering through the copy changes the registry that both handles share, so the original
  // sees "keyword" too.
  copy.tokenizers().register_tokenizer("keyword", tokenizer::TextAnalyzer(tokenizer::RawTokenizer()));
  EXPECT_TRUE(index.tokenizers().get("keyword").has_value());
  EXPECT_FALSE(index.fast_field_tokenizers().get("keyword").has_value());

  const Segment segment = copy.new_segment();
  EXPECT_EQ(segment.meta().max_doc(), 0u);
  EXPECT_FALSE(segment.meta().has_deletes());
  // The list follows live metas: the one held by segment counts here, and it is visible through
  // index although copy made it.
  const auto all = index.list_all_segment_metas();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id(), segment.id());
  // The temporary segment dies at the end of this statement and leaves the inventory with it.
  EXPECT_NE(index.new_segment().id(), segment.id());

  // This meta reuses the segment's id but is tracked on its own, so the inventory counts two
  // entries as long as both are held.
  const SegmentMeta meta = index.new_segment_meta(segment.id(), 12);
  EXPECT_EQ(meta.max_doc(), 12u);
  EXPECT_EQ(copy.list_all_segment_metas().size(), 2u);  // the second new_segment is gone already

  // Replacing a registry affects only the handle it is set on.
  index.set_tokenizers(TokenizerManager());
  EXPECT_FALSE(index.tokenizers().get("default").has_value());
  EXPECT_TRUE(copy.tokenizers().get("default").has_value());
}

TEST_P(IndexOnBackend, SegmentFilesAreManagedAndCarryAFooter) {
  const Index index = create();
  const Segment segment = index.new_segment();
  auto writer = segment.open_write(SegmentComponent::Store);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_all(bytes_of("stored bytes")).has_value());
  // Terminating consumes the writer and completes the file, so it has to happen before the read
  // below.
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)).has_value());

  const std::string path = segment.relative_path(SegmentComponent::Store);
  EXPECT_EQ(path, segment.id().uuid_string() + ".store");
  EXPECT_TRUE(index.directory().managed_paths().contains(path));
  // open_read gives back the payload alone. The raw read further down shows that the file holds
  // more than that.
  auto slice = segment.open_read(SegmentComponent::Store);
  ASSERT_TRUE(slice.has_value());
  auto read = slice->read_bytes();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->len()), "stored bytes");
  // The raw file is longer: the footer follows the payload.
  auto raw = index.directory().atomic_read(path);
  ASSERT_TRUE(raw.has_value());
  EXPECT_GT(raw->size(), std::string_view("stored bytes").size());

  auto missing = segment.open_read(SegmentComponent::Postings);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_file_does_not_exist(missing.error()));
  // A segment file is written once: opening the same component again is refused instead of
  // replacing the content.
  auto again = segment.open_write(SegmentComponent::Store);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_file_already_exists(again.error()));

  // with_max_doc returns a new segment under the same id and leaves the original as it was.
  const Segment filled = segment.with_max_doc(3);
  EXPECT_EQ(filled.meta().max_doc(), 3u);
  EXPECT_EQ(filled.id(), segment.id());
  const Segment deleted = filled.with_delete_meta(1, 9);
  // The second argument of with_delete_meta, 9, becomes part of the file name. Only the name is
  // worked out here, so no such file has to exist.
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), segment.id().uuid_string() + ".9.del");
  EXPECT_EQ(deleted.schema(), text_schema());
}

// Stands in for the query of the machine's processor count. n is captured by value, so the
// returned callable does not depend on the caller's variables.
std::function<IoResult<std::size_t>()> processors(std::size_t n) {
  return [n]() -> IoResult<std::size_t> { return n; };
}

TEST_P(IndexOnBackend, WriterBudgetTable) {
  const Index index = create();
  struct Case {
    std::size_t budget;
    std::size_t processors;
    std::size_t threads;      // 0: refused
    std::size_t per_thread;
    const char* message;
  };
  // The number of threads is the budget divided by 15000000, at most the processor count and at
  // most 8, but at least 1. For 50000000 on 8 processors that is 3 threads of 16666666 bytes, and
  // the remainder is dropped. 200000000 on 32 would allow 13 and is held to 8. The size limits
  // apply to the share after division: twice 4293967295 plus 1 on two processors rounds down to
  // the maximum and passes.
  const Case cases[] = {
      {50'000'000, 8, 3, 16'666'666, nullptr},
      {50'000'000, 2, 2, 25'000'000, nullptr},
      {200'000'000, 32, 8, 25'000'000, nullptr},
      {15'000'000, 8, 1, 15'000'000, nullptr},
      {14'999'999, 8, 0, 0, "The memory arena in bytes per thread needs to be at least 15000000."},
      {0, 8, 0, 0, "The memory arena in bytes per thread needs to be at least 15000000."},
      {4'293'967'295, 1, 1, 4'293'967'295, nullptr},
      {4'293'967'296, 1, 0, 0, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {4'293'967'295ULL * 2 + 1, 2, 2, 4'293'967'295, nullptr},
      {4'293'967'296ULL * 2, 2, 0, 0, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {50'000'000, 0, 1, 50'000'000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.budget << " bytes on " << c.processors << " processors");
    {
      // The inner block ends the writer's life before the next one is opened. Without it an
      // accepted writer would still hold the lock.
      auto writer = index.writer_with_parallelism(c.budget, processors(c.processors));
      if (c.threads != 0) {
        ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
        // Only the first two options follow from the budget. The third is 4 in every case.
        EXPECT_EQ(writer->options(), (IndexWriterOptions{c.per_thread, c.threads, 4}));
        EXPECT_EQ(writer->committed_opstamp(), 0u);
      } else {
        ASSERT_FALSE(writer.has_value());
        EXPECT_EQ(writer.error().kind(), TessaryError::Kind::InvalidArgument);
        ASSERT_NE(writer.error().text(), nullptr);
        EXPECT_EQ(*writer.error().text(), c.message);
      }
    }
    // Once the writer is gone or was refused, no lock is left held.
    auto next = index.writer_with_num_threads(1, 15'000'000);
    EXPECT_TRUE(next.has_value());
  }
}

TEST_P(IndexOnBackend, SecondWriterFailsWhileTheFirstLives) {
  const Index index = create();
  auto first = index.writer_with_parallelism(50'000'000, processors(4));
  ASSERT_TRUE(first.has_value());
  // The copy works on the same directory, so the lock is shared between handles and not tied to
  // one Index object.
  const Index copy = index;
  auto second = copy.writer_with_num_threads(1, 20'000'000);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), TessaryError::Kind::LockFailure);
  const auto* payload = second.error().lock_failure();
  ASSERT_NE(payload, nullptr);
  EXPECT_TRUE(payload->error.is_lock_busy());
  EXPECT_EQ(payload->message,
            "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
            "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  // The refused attempt leaves the first writer intact. 50000000 / 15000000 gives 3 threads, below
  // the 4 processors on offer.
  EXPECT_EQ(first->options().num_worker_threads, 3u);

  // Assigning an error destroys the writer held in first, which releases the lock without ending
  // the scope.
  first = quorvex::make_error(TessaryError::invalid_argument("dropped"));
  auto third = copy.writer_with_num_threads(1, 20'000'000);
  EXPECT_TRUE(third.has_value());
}

TEST_P(IndexOnBackend, WriterReportsParallelismAndMetaErrorsAndReleasesTheLock) {
  const Index index = create();
  // An error from the processor query is passed on as an IoError, and no thread count is assumed
  // in its place.
  auto no_processors = index.writer_with_parallelism(
      50'000'000, []() -> IoResult<std::size_t> { return quorvex::make_error(IoError(IoErrorKind::Other, "no")); });
  ASSERT_FALSE(no_processors.has_value());
  EXPECT_EQ(no_processors.error().kind(), TessaryError::Kind::IoError);

  // Without meta.json a writer cannot learn the committed opstamp, so opening it must fail
  // although the budget is valid.
  ASSERT_TRUE(index.directory().delete_file("meta.json").has_value());
  auto without_meta = index.writer_with_num_threads(1, 20'000'000);
  ASSERT_FALSE(without_meta.has_value());
  EXPECT_EQ(without_meta.error().kind(), TessaryError::Kind::OpenReadError);
  // Taking the lock directly shows that the failed attempt gave it back.
  auto lock = index.directory().acquire_lock(INDEX_WRITER_LOCK);
  EXPECT_TRUE(lock.has_value());
}

TEST_P(IndexOnBackend, WriterStartsFromTheCommittedOpstamp) {
  const Index index = create();
  IndexMeta meta = IndexMeta::with_schema(text_schema());
  meta.opstamp = 41;
  // The meta is saved behind the back of the handle, which was created at opstamp 0. The writer
  // has to read it from the directory when it opens, and so reports 41.
  ASSERT_TRUE(save_metas(meta, index.directory()).has_value());
  auto writer = index.writer_with_num_threads(2, 20'000'000);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->committed_opstamp(), 41u);
  // Here 20000000 is the share of each thread and is not divided by the two threads, unlike the
  // total budget that writer_with_parallelism takes.
  EXPECT_EQ(writer->options(), (IndexWriterOptions{20'000'000, 2, 4}));
}

// The parameter is the answer of on_disk(): true runs a body in a folder and false in memory.
INSTANTIATE_TEST_SUITE_P(Backends, IndexOnBackend, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mmap" : "Ram"; });

// The split by itself refuses nothing: 14999999 and 0 each give one thread with the whole amount,
// and it is opening a writer that rejects them. Zero processors also give one thread, and SIZE_MAX
// must divide without overflow.
TEST(SplitMemoryBudget, ThreadsAndShares) {
  struct Case {
    std::size_t budget;
    std::size_t parallelism;
    WriterBudget expected;
  };
  const Case cases[] = {
      {50'000'000, 8, {3, 16'666'666}}, {50'000'000, 2, {2, 25'000'000}}, {50'000'000, 1, {1, 50'000'000}},
      {14'999'999, 8, {1, 14'999'999}}, {15'000'000, 8, {1, 15'000'000}}, {0, 4, {1, 0}},
      {50'000'000, 0, {1, 50'000'000}}, {1'000'000'000, 64, {8, 125'000'000}},
      {SIZE_MAX, 3, {3, SIZE_MAX / 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_memory_budget(c.budget, c.parallelism), c.expected) << c.budget << " on " << c.parallelism;
  }
}

TEST(AvailableParallelism, WriterSplitsTheBudgetOverThisProcessesProcessors) {
  auto n = available_parallelism();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  const Index index = Index::create_in_ram(text_schema());
  auto writer = index.writer(50'000'000);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  // The processor count depends on the machine, so the expected split is computed from it.
  // 50000000 allows at most 3 threads, which leaves each at least 16666666 bytes, so the writer
  // opens whatever the count is.
  const WriterBudget expected = split_memory_budget(50'000'000, *n);
  EXPECT_EQ(writer->options(), (IndexWriterOptions{expected.per_thread, expected.num_threads, 4}));
}

TEST(IndexBuilder, RefusesToCreateWithoutSchemaAndWritesNothing) {
  const IndexBuilder builder;
  auto validated = builder.validate();
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().kind(), TessaryError::Kind::InvalidArgument);
  EXPECT_EQ(*validated.error().text(), "no schema passed");
  // The missing schema is reported in two ways: validate gives InvalidArgument, while this
  // accessor names the missing argument in an error kind of its own.
  auto schema = builder.get_expect_schema();
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().kind(), TessaryError::Kind::IndexBuilderMissingArgument);
  EXPECT_EQ(*schema.error().text(), "schema");

  auto ram = std::make_unique<RamDirectory>();
  // create takes ownership of the directory, so a clone made beforehand is the way to look at the
  // same storage afterwards.
  auto probe = ram->box_clone();
  auto created = builder.create(std::move(ram));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), TessaryError::Kind::InvalidArgument);
  EXPECT_FALSE(*probe->exists("meta.json"));
  EXPECT_FALSE(*probe->exists(".managed.json"));
}

TEST(IndexBuilder, IndexGetsTheBuildersRegistries) {
  IndexBuilder builder;
  builder.schema(text_schema());
  builder.tokenizer_manager().register_tokenizer("keyword", tokenizer::TextAnalyzer(tokenizer::RawTokenizer()));
  auto index = builder.create_in_ram();
  ASSERT_TRUE(index.has_value());
  // The index shares the builder's registries and does not take a snapshot of them, so the
  // tokenizer registered above is found in it.
  EXPECT_TRUE(index->tokenizers().shares_registry_with(builder.tokenizer_manager()));
  EXPECT_TRUE(index->fast_field_tokenizers().shares_registry_with(builder.fast_field_tokenizer_manager()));
  EXPECT_TRUE(index->tokenizers().get("keyword").has_value());
}

TEST(IndexOnDisk, CreateOverAnExistingIndexFailsAndTouchesNothing) {
  TempDir dir;
  ASSERT_TRUE(Index::create_in_dir(dir.path(), text_schema()).has_value());
  const std::string meta_path = dir.file("meta.json");
  std::ifstream in(meta_path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> listing_before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listing_before.push_back(entry.path().filename().string());
  }

  // A different schema makes sure that an overwrite of meta.json would change its content and be
  // noticed.
  SchemaBuilder other;
  other.add_text_field("other", TextOptions());
  auto again = Index::create_in_dir(dir.path(), std::move(other).build());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TessaryError::Kind::IndexAlreadyExists);

  std::ifstream in_after(meta_path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in_after)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  std::vector<std::string> listing_after;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listing_after.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the two listings are compared as sets of names.
  EXPECT_THAT(listing_after, ::testing::UnorderedElementsAreArray(listing_before));
}

TEST(IndexOnDisk, OpenAndCreateErrors) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  // The folder has to exist already. Creating an index in a missing one fails and does not make
  // the folder.
  auto created = Index::create_in_dir(missing, text_schema());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), TessaryError::Kind::OpenDirectoryError);
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto opened_missing = Index::open_in_dir(missing);
  ASSERT_FALSE(opened_missing.has_value());
  EXPECT_EQ(opened_missing.error().kind(), TessaryError::Kind::OpenDirectoryError);

  // The folder exists here but holds no index, so the error moves from opening the directory to
  // reading meta.json, and its payload says that the file is absent.
  auto opened_empty = Index::open_in_dir(dir.path());
  ASSERT_FALSE(opened_empty.has_value());
  EXPECT_EQ(opened_empty.error().kind(), TessaryError::Kind::OpenReadError);
  ASSERT_NE(opened_empty.error().open_read_error(), nullptr);
  EXPECT_TRUE(is_file_does_not_exist(*opened_empty.error().open_read_error()));

  auto directory = MmapDirectory::open(dir.path());
  ASSERT_TRUE(directory.has_value());
  // Asking whether an index exists treats the absent meta.json as a plain false and not as an
  // error.
  auto exists = Index::exists(*directory);
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);

  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the index is opened.
  std::ofstream(dir.file("meta.json")) << "{ not json";
  auto damaged = Index::open_in_dir(dir.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), TessaryError::Kind::DataCorruption);
}

TEST(IndexOnDisk, LockFileStaysButTheNextWriterOpens) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), text_schema());
  ASSERT_TRUE(index.has_value());
  auto refused = index->writer_with_parallelism(14'999'999, processors(8));
  ASSERT_FALSE(refused.has_value());
  // flock is released; the file itself stays on disk.
  EXPECT_TRUE(std::filesystem::exists(dir.file(".tessary-writer.lock")));
  auto reopened = Index::open_in_dir(dir.path());
  ASSERT_TRUE(reopened.has_value());
  // The leftover lock file must not count as a held lock, not even for a handle opened afresh from
  // the same folder.
  EXPECT_TRUE(reopened->writer_with_num_threads(1, 15'000'000).has_value());
}

// The same refusal as in the test on disk, but in memory no lock file may remain afterwards.
TEST(IndexInRam, RefusedWriterLeavesNoLockFile) {
  const Index index = Index::create_in_ram(text_schema());
  ASSERT_FALSE(index.writer_with_parallelism(14'999'999, processors(8)).has_value());
  auto exists = index.directory().exists(".tessary-writer.lock");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

}  // namespace
}  // namespace tessary
