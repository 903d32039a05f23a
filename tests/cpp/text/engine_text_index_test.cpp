/*
 * Drives EngineTextIndex from opening through indexing, deletion, commit and search to shutdown.
 * Documents and deletions are queued first and reach search results only through a commit, so most
 * tests write, commit and then query with ids_of. The EngineTextIndexTest cases run once per
 * storage backend, while the others target opening, a failed worker, reopening and process exit.
 * Several checks count threads or descriptors of the whole process, so an index must be gone by
 * the end of the test that opened it. An index on disk also holds a lock on its directory, which
 * has to be released before the next open.
 */
#include "src/text/engine/engine_text_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/text_index_meta.h"
#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/text/text_index_fixture.h"

// POSIX leaves this declaration to the program. run_child passes it on so that the child gets the
// same environment.
extern char** environ;

namespace quorvex::text::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using test_support::TempDir;

// Reads the file as raw bytes, so comparisons are exact. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces existing contents. The stream flushes and closes on return, so the file is complete for
// whatever opens it next.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The name is 15 characters long, which is the most Linux keeps for a thread, so it has to be
// matched in this cut form.
std::size_t indexing_threads() { return quorvex::test_support::count_threads_named("thrd-tessary-in"); }

TEST(EngineTextIndexOpenTest, NewIndexWritesTheTextIndexMetaAndCreatesParents) {
  TempDir temp;
  // None of these three levels exists yet, so open has to create the whole chain.
  const auto dir = temp / "a" / "b" / "text_index";
  auto index = EngineTextIndex::open(dir);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(read_file(dir / "meta.json"), test_support::NEW_TEXT_INDEX_META_JSON);
}

TEST(EngineTextIndexOpenTest, SecondOpenOfOneDirectoryIsRefusedWhileTheFirstLives) {
  TempDir temp;
  auto first = EngineTextIndex::open(temp.path());
  ASSERT_TRUE(first.has_value());
  auto second = EngineTextIndex::open(temp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(),
              HasSubstr("Failed to acquire index lock. If you are using a regular directory, this means there is "
                        "already an `IndexWriter` working on this `Directory`, in this process or in a different "
                        "process."));
  // Destroying the first index releases the directory lock. The open below would fail if the lock
  // outlived its owner.
  first->reset();
  EXPECT_TRUE(EngineTextIndex::open(temp.path()).has_value());
}

// The writer's budget is writer_buffer_mb decimal megabytes, split over at
// most 8 threads with at least 15,000,000 bytes each; a product past 2^64
// saturates instead of wrapping to a small budget.
TEST(EngineTextIndexOpenTest, BudgetTable) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 18,446,744,073,710 MB wraps to 448,384 bytes in 64 bits.
  constexpr std::uint64_t wraps_to_small = 18'446'744'073'710;
  struct Case {
    std::uint64_t mb;
    const char* error;  // nullptr: opens
  };
  // The floor is 15,000,000 bytes per thread, so 14 fails, 15 just fits one thread, and 50 has
  // room for three. The last two products saturate near 2^64, and even split over 8 threads they
  // far exceed the upper limit. Had the first of them wrapped to 448,384 bytes, the error would be
  // the "at least" one instead.
  const Case cases[] = {
      {0, "needs to be at least 15000000."},
      {14, "The memory arena in bytes per thread needs to be at least 15000000."},
      {15, nullptr},
      {50, nullptr},
      {wraps_to_small, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {max, "The memory arena in bytes per thread cannot exceed 4293967295"},
  };
  for (const Case& c : cases) {
    auto index = EngineTextIndex::open_in_memory_with_config(TextSearchConfig{c.mb});
    if (c.error == nullptr) {
      EXPECT_TRUE(index.has_value()) << c.mb;
    } else {
      ASSERT_FALSE(index.has_value()) << c.mb;
      EXPECT_THAT(index.error().message(), HasSubstr(c.error)) << c.mb;
    }
  }
  EXPECT_EQ(writer_budget_bytes(TextSearchConfig{50}), 50'000'000u);
  EXPECT_EQ(writer_budget_bytes(TextSearchConfig{max}), std::numeric_limits<std::size_t>::max());
}

TEST(EngineTextIndexOpenTest, FifteenMegabytesRunOneIndexingThread) {
  const std::size_t before = indexing_threads();
  // The counts below mean something only if no other index is alive in the process, so this stops
  // the test early in that case.
  ASSERT_EQ(before, 0u);
  auto index = EngineTextIndex::open_in_memory_with_config(TextSearchConfig{15});
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(indexing_threads(), before + 1);
  // The count is read right after this without waiting, so dropping the index must end its worker
  // before it returns.
  index->reset();
  EXPECT_EQ(indexing_threads(), before);
}

// An index left by something else: fields 0 and 1 must be the text fields
// "id" and "text", or documents would land in the wrong fields (or past the
// end of the schema).
TEST(EngineTextIndexOpenTest, ForeignSchemaIsRefusedNamingTheMismatch) {
  using namespace tessary;
  const auto text = [] { return TextOptions().set_indexing_options(TextFieldIndexing()); };
  struct Case {
    const char* name;
    // A function rather than a ready schema, because build() consumes its builder and each case
    // needs a fresh one.
    std::function<Schema()> schema;
    const char* error;
  };
  const Case cases[] = {
      {"one field",
       [&] {
         SchemaBuilder b;
         b.add_text_field("id", text() | STORED);
         return std::move(b).build();
       },
       "found 1 field(s)"},
      {"swapped",
       [&] {
         SchemaBuilder b;
         // Both fields have the right type here, so only the check on names can catch the swap.
         b.add_text_field("text", text());
         b.add_text_field("id", text() | STORED);
         return std::move(b).build();
       },
       "field 0 must be the text field \"id\""},
      {"numeric text",
       [&] {
         SchemaBuilder b;
         b.add_text_field("id", text() | STORED);
         // The name is right and only the type is wrong, the counterpart of the swapped case.
         b.add_field(FieldEntry("text", FieldType::u64(NumericOptions())));
         return std::move(b).build();
       },
       "field 1 must be the text field \"text\""},
  };
  for (const Case& c : cases) {
    TempDir temp;
    // The foreign index is written by the library directly, without EngineTextIndex, and its
    // handle is dropped within this statement, before the open below.
    ASSERT_TRUE(Index::create_in_dir(temp.path().string(), c.schema()).has_value()) << c.name;
    auto opened = EngineTextIndex::open(temp.path());
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_THAT(opened.error().message(), HasSubstr("The text index schema does not match")) << c.name;
    EXPECT_THAT(opened.error().message(), HasSubstr(c.error)) << c.name;
  }
  // Extra fields after the two are kept as they are.
  TempDir temp;
  SchemaBuilder b;
  b.add_text_field("id", text() | STORED);
  b.add_text_field("text", text());
  b.add_text_field("extra", text());
  ASSERT_TRUE(Index::create_in_dir(temp.path().string(), std::move(b).build()).has_value());
  EXPECT_TRUE(EngineTextIndex::open(temp.path()).has_value());
}

TEST(EngineTextIndexOpenTest, DamagedMetaOrAFileInPlaceOfTheDirectoryIsAnError) {
  TempDir temp;
  // The JSON breaks off inside an array, as after an interrupted write. Open must report this and
  // not start a fresh index over it.
  write_file(temp / "meta.json", "{\"segments\": [");
  auto corrupt = EngineTextIndex::open(temp.path());
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_FALSE(corrupt.error().message().empty());

  write_file(temp / "plain", "not a folder");
  auto plain = EngineTextIndex::open(temp / "plain");
  ASSERT_FALSE(plain.has_value());
  // The error must carry its I/O cause, so that callers can tell a file system problem from
  // damaged contents.
  EXPECT_TRUE(plain.error().io_cause().has_value()) << plain.error().message();
  auto below = EngineTextIndex::open(temp / "plain" / "below");
  ASSERT_FALSE(below.has_value());
  // Neither refused open may have replaced or truncated the file standing in the way.
  EXPECT_EQ(read_file(temp / "plain"), "not a folder");
}

// Runs each test against the backend given by GetParam(). The directory belongs to the fixture,
// which outlives the test body, so an index held in a local variable is closed before its files
// are removed.
class EngineTextIndexTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<EngineTextIndex> open(TextSearchConfig config = TextSearchConfig{}) {
    return open_index(GetParam(), temp_.path(), config);
  }
  // Commits sync their files; /dev/shm keeps the many-commit tests short.
  TempDir temp_{"quorvex-text", true};
};

TEST_P(EngineTextIndexTest, DocumentsBecomeVisibleAtCommitAndNotBefore) {
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_THAT(ids_of(*index, "apple"), IsEmpty());
  ASSERT_TRUE(index->index_document("a", "apple pie").has_value());
  EXPECT_THAT(ids_of(*index, "apple"), IsEmpty());
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "apple"), ElementsAre("a"));

  // Deletions are queued just like additions: the document stays searchable until the next commit.
  index->delete_document("a");
  EXPECT_THAT(ids_of(*index, "apple"), ElementsAre("a"));
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "apple"), IsEmpty());
}

// Indexing an id replaces its earlier text in two different situations: "first" is already
// committed, while "second" is still pending when "third" arrives. Neither may survive the commit.
TEST_P(EngineTextIndexTest, SecondTextOfAnIdBeforeCommitIsTheOnlyOneThatMatches) {
  auto index = open();
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->index_document("a", "first").has_value());
  ASSERT_TRUE(index->commit().has_value());
  ASSERT_TRUE(index->index_document("a", "second").has_value());
  ASSERT_TRUE(index->index_document("a", "third").has_value());
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "first"), IsEmpty());
  EXPECT_THAT(ids_of(*index, "second"), IsEmpty());
  EXPECT_THAT(ids_of(*index, "third"), ElementsAre("a"));
}

TEST_P(EngineTextIndexTest, DeletingAnUnknownIdChangesNothing) {
  auto index = open();
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->index_document("a", "kept").has_value());
  index->delete_document("nobody");
  // An empty id is treated like another unknown one and must not match the document stored under
  // "a".
  index->delete_document("");
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "kept"), ElementsAre("a"));
}

// The indexer drops tokens longer than 65,530 bytes, and the raw "id" token
// is the whole id: a longer id could never be deleted again, so it is
// refused before anything is queued.
TEST_P(EngineTextIndexTest, IdsUpToTheTokenLimitAreDeletableLongerOnesRefused) {
  auto index = open();
  ASSERT_TRUE(index);
  // Exactly at the limit, so the id must still be indexed, returned in full and deleted. One more
  // byte makes 65,531 and is refused below.
  const std::string longest(MAX_TEXT_ID_BYTES, 'x');
  ASSERT_TRUE(index->index_document(longest, "zebra").has_value());
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "zebra"), ElementsAre(longest));
  index->delete_document(longest);
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "zebra"), IsEmpty());

  // A bystander document: it shows that the refused call neither disturbed existing data nor
  // stopped later commits.
  ASSERT_TRUE(index->index_document("y", "okapi").has_value());
  ASSERT_TRUE(index->commit().has_value());
  const std::string too_long = longest + "y";
  auto refused = index->index_document(too_long, "zebra");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Text document id is too long: 65531 bytes (at most 65530)");
  // Committing after the refusal would bring up a document that had been queued despite the error.
  ASSERT_TRUE(index->commit().has_value());
  EXPECT_THAT(ids_of(*index, "zebra"), IsEmpty());
  EXPECT_THAT(ids_of(*index, "okapi"), ElementsAre("y"));
}

// Each round queries straight after its commit with no retry or pause, so commit may return only
// once searches can see the new documents. The 200 small commits also make the index go through
// many segments.
TEST_P(EngineTextIndexTest, EachRoundsNewWordIsFoundRightAfterItsCommit) {
  auto index = open();
  ASSERT_TRUE(index);
  for (int round = 0; round < 200; ++round) {
    const std::string id = "r" + std::to_string(round);
    const std::string word = "word" + std::to_string(round);
    ASSERT_TRUE(index->index_document(id, "common " + word).has_value());
    ASSERT_TRUE(index->commit().has_value());
    ASSERT_THAT(ids_of(*index, word), ElementsAre(id)) << round;
  }
  // The explicit limit of 1000 keeps the result limit from cutting off the 200 expected hits.
  EXPECT_EQ(ids_of(*index, "common", 1000).size(), 200u);
}

// Documents are built in buffers the workers hand back: long and short
// texts alternate, so that a short document often reuses a long one's
// buffer; each must index its own words only.
TEST_P(EngineTextIndexTest, ReusedDocumentBuffersIndexOnlyTheirOwnText) {
  auto index = open();
  ASSERT_TRUE(index);
  constexpr int DOCS = 3000;
  // The second round indexes the same ids again, so each document is also replaced once. A
  // leftover first copy would show up as a duplicate id in the checks below.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < DOCS; ++i) {
      const std::string n = std::to_string(i);
      // Even numbers get a long text and odd ones a single word. Document 4 becomes "own4", a run
      // of 200 p's ending in 4, and "tail4", while document 5 is just "own5".
      const std::string text = i % 2 == 0 ? "own" + n + " " + std::string(200, 'p') + n + " tail" + n : "own" + n;
      ASSERT_TRUE(index->index_document("d" + n, text).has_value());
    }
    ASSERT_TRUE(index->commit().has_value());
  }
  // An odd step visits long and short documents in turn: 0, 7, 14 and so on.
  for (int i = 0; i < DOCS; i += 7) {
    const std::string n = std::to_string(i);
    ASSERT_THAT(ids_of(*index, "own" + n), ElementsAre("d" + n)) << i;
    if (i % 2 == 0) {
      ASSERT_THAT(ids_of(*index, "tail" + n), ElementsAre("d" + n)) << i;
    }
  }
  // Three different documents must match, two short and one long, which also checks that OR joins
  // the results.
  EXPECT_EQ(ids_of(*index, "own1 OR own2 OR own3", 10).size(), 3u);
}

TEST_P(EngineTextIndexTest, OpeningAndDroppingLeavesNoThreadOrDescriptor) {
  { auto warm = open(); }
  // Measured after one index has been opened and dropped, so things set up once per process are
  // already part of the baseline and do not look like leaks.
  const std::size_t threads = settled_thread_count(1);
  const std::string names = thread_names();
  const std::size_t descriptors = descriptor_count();
  for (int i = 0; i < 200; ++i) {
    auto index = open();
    ASSERT_TRUE(index);
    // Iterations 0, 50, 100 and 150 drop the index with an uncommitted document, since shutdown
    // with work still queued has to free everything as well.
    if (i % 50 == 0) {
      ASSERT_TRUE(index->index_document("a", "pending").has_value());
    }
  }
  // Exiting threads may take a moment to disappear, hence the settled count. The names from before
  // and after are printed to show which thread stayed.
  EXPECT_EQ(settled_thread_count(threads), threads) << names << " then" << thread_names();
  EXPECT_EQ(descriptor_count(), descriptors);
}

// Each TEST_P above runs twice, with backend_name supplying the suffix that tells the two runs
// apart.
INSTANTIATE_TEST_SUITE_P(Backends, EngineTextIndexTest, ::testing::Values(Backend::Disk, Backend::Memory),
                         backend_name);

// A worker that cannot write its segment (the folder vanished under it)
// stops the writer: further documents get the engine's error-in-thread text,
// the commit reports the worker's error, and nothing crashes or hangs.
TEST(EngineTextIndexDeadWriterTest, DocumentsAfterAWorkerDiedGetTheKilledWriterText) {
  TempDir temp("quorvex-text", true);
  const auto dir = temp / "index";
  // 15 MB allows just one worker, so a single failed segment is enough to stop indexing.
  auto opened = EngineTextIndex::open_with_config(dir, TextSearchConfig{15});
  ASSERT_TRUE(opened.has_value());
  EngineTextIndex& index = **opened;
  // Removed while the index is open. Files already open stay usable on Linux, but new segment
  // files can no longer be created by path.
  std::filesystem::remove_all(dir);
  StoreResult<void> added;
  int written = 0;
  // Distinct words fill the single worker's 15 MB arena within a few
  // thousand documents; its segment then cannot be written.
  for (int doc = 0; doc < 200'000 && added.has_value(); ++doc) {
    std::string text;
    // The document number is part of each word, as in "w3x0" to "w3x99", so the vocabulary keeps
    // growing and fills the arena quickly. The cap of 200,000 documents ends the loop if the
    // worker does not fail.
    for (int word = 0; word < 100; ++word) text += fmt::format("w{}x{} ", doc, word);
    added = index.index_document(std::to_string(doc), text);
    written += added.has_value() ? 1 : 0;
  }
  ASSERT_FALSE(added.has_value());
  // The worker fails in the background, so earlier calls succeed and the error surfaces in a later
  // one.
  EXPECT_GT(written, 0);
  EXPECT_EQ(added.error().message(),
            "An error occurred in a thread: 'An index writer was killed.. A worker thread encountered an error "
            "(io::Error most likely) or panicked.'");
  EXPECT_FALSE(index.commit().has_value());
}

TEST(EngineTextIndexReopenTest, ReopenKeepsCommittedDocumentsAndLosesPendingOnes) {
  TempDir temp;
  {
    // The inner scope closes this index without a final commit. That discards the queued work and
    // releases the lock, which the second open needs.
    auto index = EngineTextIndex::open(temp.path());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE((*index)->index_document("a", "committed").has_value());
    ASSERT_TRUE((*index)->index_document("gone", "committed").has_value());
    ASSERT_TRUE((*index)->commit().has_value());
    ASSERT_TRUE((*index)->index_document("b", "pending").has_value());
    (*index)->delete_document("gone");
  }
  auto index = EngineTextIndex::open(temp.path());
  ASSERT_TRUE(index.has_value()) << index.error().message();
  // "gone" is still present because its deletion was pending when the index closed. Both texts are
  // identical, so the order of the two hits is left open.
  EXPECT_THAT(ids_of(**index, "committed"), UnorderedElementsAre("a", "gone"));
  EXPECT_THAT(ids_of(**index, "pending"), IsEmpty());
}

// Starts the child program with one argument and returns its raw wait status, not an exit code, so
// callers must decode it with WIFEXITED and WEXITSTATUS. If spawning fails it returns -1, which
// WIFEXITED rejects as well. The argument is taken by value because argv needs writable strings.
int run_child(std::string where) {
  std::string program = TEXT_INDEX_TEST_CHILD;
  std::vector<char*> argv = {program.data(), where.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so only EINTR leads to another try.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A process that ends right after a commit, its index still open (its
// writer, watcher and reader threads alive), exits normally, and the commit
// is there for the next open.
TEST(EngineTextIndexProcessTest, ChildExitingRightAfterACommitExitsZero) {
  TempDir temp;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& where : {temp.path().string(), std::string(":memory:")}) {
      const int status = run_child(where);
      // This is false if a signal ended the child, so a crash during shutdown is reported apart
      // from a nonzero exit code.
      ASSERT_TRUE(WIFEXITED(status)) << where << " " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << where;
    }
  }
  auto index = EngineTextIndex::open(temp.path());
  ASSERT_TRUE(index.has_value()) << index.error().message();
  // Five children wrote to this directory, yet one hit is expected, so each run must replace the
  // document with the same id and not add another. This open also shows that no lock outlived the
  // children.
  EXPECT_THAT(ids_of(**index, "written"), ElementsAre("child"));
}

}  // namespace
}  // namespace quorvex::text::test
