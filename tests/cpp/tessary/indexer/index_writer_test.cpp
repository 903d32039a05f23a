// The index writer: worker threads and their names, opstamps, deletions
// through a worker's segment and at commit, a failing worker and the commit
// after it, workers that cannot start, and destruction (meta.json, the lock,
// threads and running merges).
#include "tessary/src/indexer/index_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/src/indexer/log_merge_policy.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/merge_all_policy.h"
#include "tests/cpp/tessary/indexer/writer_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::committed_ids;
using testing::count_threads_named;
using testing::doc_of;
using testing::id_term;
using testing::make_index;
using testing::TestIndex;

// One budget for all the writers opened here, whatever their number of workers. The test documents
// are tiny, so a segment is normally closed by a commit and not by running out of memory.
constexpr std::size_t kBudget = 15'000'000;
// Compared for equality with the error of a refused addition, so the doubled full stop is part of
// the expected text.
constexpr const char* kAddAfterKill =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
// The text for a refused extra worker. A killed writer words this differently from a refused
// addition, so the two constants can't be merged.
constexpr const char* kWorkerAfterKill =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";

// Opens a writer the ordinary way, with the default thread spawner. The failure message is
// evaluated only when the expectation fails, so error() isn't called on a result that holds a
// writer.
IndexWriter open_writer(const Index& index, std::size_t workers = 1) {
  auto writer = index.writer_with_num_threads(workers, kBudget);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  return std::move(*writer);
}

// Starts plain threads until told to fail.
struct FailableSpawner {
  // Held through shared pointers because spawner() returns a closure the writer keeps: the copies
  // share these flags, so a test can change them after the writer was created.
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  // How many more threads may start before starting fails. The default of -1 sets no limit, and 0
  // refuses.
  std::shared_ptr<std::atomic<int>> fail_after = std::make_shared<std::atomic<int>>(-1);

  // With fail_after at 1, the first call sees 1, lowers it to 0 and starts its thread; the second
  // call sees 0 and throws. With -1 neither test on the counter applies and only `fail` can
  // refuse.
  ThreadPool::ThreadSpawner spawner() const {
    return [fail = fail, fail_after = fail_after](std::function<void()> body) {
      if (fail_after->load() == 0 || fail->load()) {
        // The exception and error code with which std::thread itself reports that the system has
        // no thread to give.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      if (fail_after->load() > 0) fail_after->fetch_sub(1);
      return std::thread(std::move(body));
    };
  }
};

// Builds the writer through IndexWriter::create, which accepts a spawner. This path expects the
// caller to have taken the writer lock, so it is acquired here and its ownership moves into the
// call.
TessaryResult<IndexWriter> create_writer(const Index& index, std::size_t workers, const FailableSpawner& spawner) {
  auto lock = index.directory().acquire_lock(INDEX_WRITER_LOCK);
  EXPECT_TRUE(lock.has_value());
  return IndexWriter::create(index, IndexWriterOptions{kBudget, workers, NUM_MERGE_THREADS}, std::move(*lock),
                             spawner.spawner());
}

// Checks the kind and, unless `text` is empty, the exact message. The ASSERTs leave only this
// helper, so the calling test carries on after a failure here.
void expect_error(const TessaryResult<void>& result, TessaryError::Kind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  if (!text.empty()) {
    // text() returns a pointer that may be null, so it is checked before the comparison
    // dereferences it.
    ASSERT_NE(result.error().text(), nullptr) << result.error().to_string();
    EXPECT_EQ(*result.error().text(), text);
  }
}

// Drops the value and keeps a copy of the error, so that expect_error can take results of any
// type.
template <class T>
TessaryResult<void> as_void(const TessaryResult<T>& result) {
  if (result) return {};
  return quorvex::make_error(result.error());
}

// Numbers are not reused: three workers take 0 to 2, the commit's replacements 3 to 5, the extra
// worker 6, and the next commit's four replacements 7 to 10.
TEST(IndexWriter, WorkerNamesCarryANumberThatGrowsOverTheWritersLife) {
  TestIndex t = make_index(Backend::Ram);
  // Counted first so that the checks below measure only the threads this writer adds.
  const std::size_t before = count_threads_named("thrd-tessary-in");
  IndexWriter writer = open_writer(t.index, 3);
  EXPECT_EQ(writer.worker_names(),
            (std::vector<std::string>{"thrd-tessary-index0", "thrd-tessary-index1", "thrd-tessary-index2"}));
  // The kernel keeps the first 15 bytes.
  EXPECT_EQ(count_threads_named("thrd-tessary-in"), before + 3);
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(writer.worker_names(),
            (std::vector<std::string>{"thrd-tessary-index3", "thrd-tessary-index4", "thrd-tessary-index5"}));
  // The names have moved on but the number of threads has not: a new generation must not pile up
  // on top of the old one.
  EXPECT_EQ(count_threads_named("thrd-tessary-in"), before + 3);
  ASSERT_TRUE(writer.add_indexing_worker().has_value());
  EXPECT_EQ(writer.worker_names().back(), "thrd-tessary-index6");
  // One replacement per joined worker.
  ASSERT_TRUE(writer.commit().has_value());
  // The extra worker is now part of the generation, so the commit replaces four workers and not
  // the three the writer was opened with.
  EXPECT_EQ(writer.worker_names().size(), 4u);
  EXPECT_EQ(writer.worker_names().front(), "thrd-tessary-index7");
}

// The first operation takes the committed opstamp itself, not the one after it: from 7, two
// deletes get 7 and 8 and the commit 9. A delete_term that can't be compiled still uses up a
// stamp.
TEST(IndexWriter, OpstampsStartAtTheCommittedOneAndEveryOperationTakesOne) {
  enum class Op { Add, Delete, DeleteUnindexed };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    std::vector<Opstamp> stamps;
    Opstamp commit;
  };
  const std::vector<Case> cases = {
      {"two deletes", {Op::Delete, Op::Delete}, {7, 8}, 9},
      // Registering the segment searches for merges, which takes 9.
      {"two additions", {Op::Add, Op::Add}, {7, 8}, 10},
      {"a delete the schema cannot compile", {Op::DeleteUnindexed, Op::Delete}, {7, 8}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaBuilder builder;
    const testing::TextSchema fields = testing::text_schema();
    // The fields of the shared text schema go in first and in their own order, so that the field
    // handles used by doc_of and id_term also fit this larger schema.
    for (const auto& [field, entry] : fields.schema.fields()) builder.add_field(*entry);
    // Stored but not indexed, which is why a term on this field can't be compiled into a delete.
    const Field note = builder.add_text_field("note", TextOptions().set_stored());
    TestIndex t = make_index(Backend::Ram, std::move(builder).build());
    IndexMeta meta = IndexMeta::with_schema(t.index.schema());
    meta.opstamp = 7;
    // Must precede opening the writer, which takes its starting opstamp from the saved metadata.
    ASSERT_TRUE(save_metas(meta, t.index.directory()).has_value());
    IndexWriter writer = open_writer(t.index);
    EXPECT_EQ(writer.committed_opstamp(), 7u);
    std::vector<Opstamp> stamps;
    for (const Op op : c.ops) {
      if (op == Op::Add) {
        auto stamp = writer.add_document(doc_of("a"));
        ASSERT_TRUE(stamp.has_value());
        stamps.push_back(*stamp);
      } else {
        stamps.push_back(writer.delete_term(op == Op::Delete ? id_term("a") : Term::from_field_text(note, "x")));
      }
    }
    EXPECT_EQ(stamps, c.stamps);
    auto committed = writer.commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(*committed, c.commit);
    // The opstamp returned by commit must also be the one in the saved metadata, since the next
    // writer starts from it.
    EXPECT_EQ(writer.segment_updater().load_meta()->opstamp, c.commit);
  }
}

// Unlike delete_term, which stamps even a term it can't compile, delete_query reports the error
// before taking a stamp. The fresh index starts at 0, so the next two deletes getting 0 and 1
// shows that the refused one used none.
TEST(IndexWriter, DeleteQueryReturnsTheCompileErrorAndTakesNoOpstamp) {
  SchemaBuilder builder;
  const Schema base = testing::text_schema().schema;
  for (const auto& [field, entry] : base.fields()) builder.add_field(*entry);
  const Field note = builder.add_text_field("note", TextOptions().set_stored());
  TestIndex t = make_index(Backend::Ram, std::move(builder).build());
  IndexWriter writer = open_writer(t.index);
  auto refused = writer.delete_query(query::TermQuery(Term::from_field_text(note, "x"), IndexRecordOption::Basic));
  expect_error(as_void(refused), TessaryError::Kind::SchemaError, "Field \"note\" is not indexed.");
  EXPECT_EQ(writer.delete_term(id_term("a")), 0u);
  auto queued = writer.delete_query(query::TermQuery(id_term("b"), IndexRecordOption::Basic));
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, 1u);
}

// Operations of the deletion scenarios, one worker, so that the documents
// of one generation share one segment.
struct Add {
  std::string id;
};
struct Delete {
  std::string id;
};
// Ends a generation: additions after it go to a new segment, and deletes after it reach documents
// that are already committed.
struct Commit {};
using Step = std::variant<Add, Delete, Commit>;

// A worker applies deletes only up to its segment's newest document. Add a, delete a, add b take
// stamps 0, 1, 2: the delete is older than b, so the worker applies it. Add a, add x, delete a
// leaves the delete newest, and it waits for the commit.
TEST(IndexWriter, DeletionsRemoveOnlyDocumentsStampedBeforeThem) {
  struct Case {
    std::string name;
    std::vector<Step> steps;  // a final commit follows
    // The alive flags of the segment the last generation built, when it
    // has a bitset of its own.
    std::optional<std::vector<bool>> new_segment_alive;
    // In the sorted order committed_ids gives, not in the order of the steps.
    std::vector<std::string> alive;
    // Deleted documents of each committed segment, largest first; every
    // non-zero count is recorded under the final commit's opstamp.
    std::vector<std::uint32_t> deleted;
  };
  const std::vector<Case> cases = {
      {"delete after the segment's last document: applied by the commit",
       {Add{"a"}, Add{"x"}, Delete{"a"}}, std::nullopt, {"x"}, {1}},
      {"delete between two documents of one segment: applied by the worker",
       {Add{"a"}, Delete{"a"}, Add{"b"}}, std::vector<bool>{false, true}, {"b"}, {1}},
      {"delete before the addition", {Delete{"a"}, Add{"a"}}, std::nullopt, {"a"}, {0}},
      {"delete matching nothing", {Add{"a"}, Delete{"z"}}, std::nullopt, {"a"}, {0}},
      {"delete of a committed document", {Add{"a"}, Add{"b"}, Commit{}, Delete{"a"}}, std::nullopt, {"b"}, {1}},
      // A segment without an alive document leaves meta.json.
      {"every document deleted", {Add{"a"}, Delete{"a"}}, std::nullopt, {}, {}},
      {"re-added after its delete",
       {Add{"a"}, Add{"x"}, Commit{}, Delete{"a"}, Add{"a"}}, std::nullopt, {"a", "x"}, {1, 0}},
  };
  for (const Backend backend : {Backend::Ram, Backend::Disk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " on " + testing::backend_name(backend));
      TestIndex t = make_index(backend);
      IndexWriter writer = open_writer(t.index);
      for (const Step& step : c.steps) {
        if (const Add* add = std::get_if<Add>(&step)) {
          ASSERT_TRUE(writer.add_document(doc_of(add->id)).has_value());
        } else if (const Delete* del = std::get_if<Delete>(&step)) {
          (void)writer.delete_term(id_term(del->id));
        } else {
          ASSERT_TRUE(writer.commit().has_value());
        }
      }
      // Preparing and committing are split so that the segments can be inspected in between, when
      // the workers have registered them but the commit has not yet applied the remaining deletes.
      auto prepared = writer.prepare_commit();
      ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
      const Opstamp commit_opstamp = prepared->opstamp();
      // Stays empty when no segment has a bitset. That differs from a bitset with all documents
      // alive, and the cases rely on the difference to tell who applied a delete.
      std::optional<std::vector<bool>> new_alive;
      for (const SegmentEntry& entry : writer.segment_updater().segment_manager().segment_entries()) {
        if (!entry.alive_bitset) continue;
        new_alive.emplace();
        for (std::uint32_t doc = 0; doc < entry.meta.max_doc(); ++doc) {
          new_alive->push_back(entry.alive_bitset->contains(doc));
        }
      }
      EXPECT_EQ(new_alive, c.new_segment_alive);
      ASSERT_TRUE(std::move(*prepared).commit().has_value());

      EXPECT_EQ(committed_ids(t.index), c.alive);
      auto metas = t.index.searchable_segment_metas();
      ASSERT_TRUE(metas.has_value());
      std::vector<std::uint32_t> deleted;
      for (const SegmentMeta& meta : *metas) {
        deleted.push_back(meta.num_deleted_docs());
        if (meta.has_deletes()) {
          // Holds for deletes the worker applied too: what is recorded is the commit's opstamp,
          // not the stamp of the delete.
          EXPECT_EQ(meta.delete_opstamp(), commit_opstamp);
        }
      }
      // In the re-added case the older segment holds a and x with a deleted, and the newer one
      // holds only the new a. Largest first, that gives 1 and 0.
      EXPECT_EQ(deleted, c.deleted);
    }
  }
}

// Both workers of the second generation end without having received a document. A worker must not
// create segment files before it has one, or each idle commit would leave an empty segment.
TEST(IndexWriter, ACommitWithoutNewDocumentsCreatesNoSegment) {
  TestIndex t = make_index(Backend::Disk);
  IndexWriter writer = open_writer(t.index, 2);
  ASSERT_TRUE(writer.add_document(doc_of("a")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  // Discards the calls logged so far, so that the loop below sees only those of the second commit.
  t.faults->take_calls();
  ASSERT_TRUE(writer.commit().has_value());
  for (const std::string& call : t.faults->take_calls()) {
    EXPECT_FALSE(call.starts_with("open_write")) << call;
  }
  EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"a"}));
}

// A schema whose "n" field takes unsigned integers only.
Schema schema_with_number() {
  SchemaBuilder builder;
  const Schema base = testing::text_schema().schema;
  for (const auto& [field, entry] : base.fields()) builder.add_field(*entry);
  builder.add_field(FieldEntry("n", FieldType::u64(NumericOptions().set_indexed())));
  return std::move(builder).build();
}

// Adds until an addition fails, which it must within a few seconds once
// the only worker has failed.
TessaryResult<void> add_until_refused(const IndexWriter& writer) {
  // The worker fails on its own thread, so some additions may still be accepted first. The pauses
  // give it at least five seconds in all; if no addition is refused, the success returned makes
  // the caller's expect_error fail.
  for (int i = 0; i < 5000; ++i) {
    auto added = writer.add_document(doc_of(fmt::format("filler{}", i)));
    if (!added) return quorvex::make_error(added.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// Each case arms one fault, lets the only worker run into it, and checks that the commit returns
// the worker's own error. The fault is then removed and the same writer must index and commit
// again.
TEST(IndexWriter, AFailingWorkerKillsItsGenerationAndTheNextCommitReportsItsError) {
  struct Case {
    std::string name;
    // Runs after the writer is open, because the registration case needs the updater to install
    // its policy.
    std::function<void(TestIndex&, const IndexWriter&)> arm;
    // The failing document is the first; a delete of an unrelated id then
    // makes the worker open a reader on its segment.
    bool with_delete;
    bool wrong_type;
    // The worker fails as soon as it takes the document, not when the
    // commit makes it finish its segment.
    bool fails_at_once;
    TessaryError::Kind kind;
    // Empty where only the kind of the error is checked.
    std::string text;
    // The ids committed afterwards: a registration that failed after
    // entering the register keeps its segment.
    std::vector<std::string> after = {"b"};
  };
  const std::vector<Case> cases = {
      {"segment creation", [](TestIndex& t, const IndexWriter&) { t.faults->fail_open_write_suffix = ".store"; },
       false, false, true, TessaryError::Kind::OpenWriteError, ""},
      {"a value of the wrong type", [](TestIndex&, const IndexWriter&) {}, false, true, true,
       TessaryError::Kind::SchemaError, "Expected a U64 for field \"n\""},
      {"an exception", [](TestIndex& t, const IndexWriter&) { t.faults->throw_open_write_suffix = ".pos"; }, false,
       false, true, TessaryError::Kind::ErrorInThread, ""},
      {"finalize", [](TestIndex& t, const IndexWriter&) { t.faults->fail_terminate_suffix = ".term"; }, false,
       false, false, TessaryError::Kind::IoError, ""},
      {"segment reader", [](TestIndex& t, const IndexWriter&) { t.faults->fail_read_suffix = ".idx"; }, true, false,
       false, TessaryError::Kind::OpenReadError, ""},
      // The registration task throws in its merge search.
      {"registration",
       [](TestIndex&, const IndexWriter& writer) {
         // Throws from the merge search that follows a registration. By then the segment is in the
         // register, which is why this case still finds "a" after the next commit.
         struct ThrowingPolicy final : MergePolicy {
           std::string fmt() const override { return "ThrowingPolicy"; }
           std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override {
             throw std::runtime_error("no merge search");
           }
         };
         writer.segment_updater().set_merge_policy(std::make_shared<ThrowingPolicy>());
       },
       false, false, false, TessaryError::Kind::SystemError, SEGMENT_UPDATER_FUTURE_FAILED, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex t = make_index(Backend::Ram, schema_with_number());
    IndexWriter writer = open_writer(t.index);
    c.arm(t, writer);
    document::CompactDoc first = doc_of("a");
    // A string where the field wants a number. The addition itself still succeeds, since the value
    // is checked only when the worker indexes the document.
    if (c.wrong_type) first.add_field_value(*t.index.schema().get_field("n"), std::string_view("7"));
    ASSERT_TRUE(writer.add_document(std::move(first)).has_value());
    if (c.with_delete) (void)writer.delete_term(id_term("z"));
    // Only these faults show before a commit. The others need the worker to finish its segment, so
    // polling with additions would not be refused.
    if (c.fails_at_once) {
      expect_error(add_until_refused(writer), TessaryError::Kind::ErrorInThread, kAddAfterKill);
      expect_error(writer.add_indexing_worker(), TessaryError::Kind::ErrorInThread, kWorkerAfterKill);
      // The refused extra worker must not leave a name behind.
      EXPECT_EQ(writer.worker_names().size(), 1u);
    }
    // The commit must report the original cause, not the general text that the additions got after
    // the kill.
    expect_error(as_void(writer.commit()), c.kind, c.text);
    // All faults are cleared whichever was armed, and before the next addition, since the new
    // generation would run into them as well.
    t.faults->fail_open_write_suffix.clear();
    t.faults->throw_open_write_suffix.clear();
    t.faults->fail_terminate_suffix.clear();
    t.faults->fail_read_suffix.clear();
    // The throwing policy would also fail the registration of the next segment.
    writer.segment_updater().set_merge_policy(std::make_shared<LogMergePolicy>());

    // The writer goes on with a full generation; the failed segment's
    // documents are lost.
    EXPECT_EQ(writer.worker_names().size(), 1u);
    ASSERT_TRUE(writer.add_document(doc_of("b")).has_value());
    auto committed = writer.commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    // The filler documents accepted before the refusal are gone too: apart from the registration
    // case, only "b" remains.
    EXPECT_EQ(committed_ids(t.index), c.after);
  }
}

// One document reaches only one of the two workers, yet the failed commit must leave a complete
// generation that drains the channel.
TEST(IndexWriter, AdditionsAfterAFailedCommitAreNeitherBlockedNorLost) {
  TestIndex t = make_index(Backend::Ram);
  IndexWriter writer = open_writer(t.index, 2);
  t.faults->fail_open_write_suffix = ".store";
  ASSERT_TRUE(writer.add_document(doc_of("lost")).has_value());
  ASSERT_FALSE(writer.commit().has_value());
  t.faults->fail_open_write_suffix.clear();
  // More than the channel holds: without workers the additions would wait
  // forever, and the next commit would drop them.
  constexpr std::size_t kCount = 20'000;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(writer.add_document(doc_of(fmt::format("d{}", i), "x")).has_value()) << i;
  }
  auto committed = writer.commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  auto metas = t.index.searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  std::uint64_t num_docs = 0;
  for (const SegmentMeta& meta : *metas) num_docs += meta.num_docs();
  // Summed over the segments, because how the documents are spread over them depends on the two
  // workers and on merges.
  EXPECT_EQ(num_docs, kCount);
}

TEST(IndexWriter, CommitsRunTheNextWorkersOnTheThreadsTheyHaveAndAnExtraWorkerThatCannotStartFailsTheAdditions) {
  TestIndex t = make_index(Backend::Ram);
  const std::size_t before = count_threads_named("thrd-tessary-in");
  FailableSpawner spawner;
  auto writer = create_writer(t.index, 2, spawner);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add_document(doc_of("a")).has_value());
  // From here on any attempt to start a thread throws, so a commit that succeeds proves it reused
  // the threads it had.
  spawner.fail->store(true);
  // No thread is started: the joined workers' threads take the new ones.
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(writer->worker_names().size(), 2u);
  EXPECT_EQ(count_threads_named("thrd-tessary-in"), before + 2);

  // An extra worker needs a thread of its own; without it the additions
  // are refused until the next commit, which needs no new thread.
  expect_error(writer->add_indexing_worker(), TessaryError::Kind::IoError, "");
  EXPECT_EQ(writer->worker_names().size(), 2u);
  expect_error(as_void(writer->add_document(doc_of("lost"))), TessaryError::Kind::ErrorInThread, kAddAfterKill);
  // The commit lifts the refusal: it sets up a new generation of two on the existing threads, and
  // additions are accepted again.
  ASSERT_TRUE(writer->commit().has_value());
  ASSERT_TRUE(writer->add_document(doc_of("b")).has_value());
  ASSERT_TRUE(writer->commit().has_value());

  spawner.fail->store(false);
  ASSERT_TRUE(writer->add_indexing_worker().has_value());
  ASSERT_TRUE(writer->add_document(doc_of("c")).has_value());
  ASSERT_TRUE(writer->commit().has_value());
  // The extra worker counts from now on, so the commit renews three workers.
  EXPECT_EQ(writer->worker_names().size(), 3u);
  // "lost" is missing because its addition was refused, not because a commit dropped it.
  EXPECT_EQ(committed_ids(t.index), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(IndexWriter, CreationThatCannotStartEveryWorkerReleasesTheLockAndJoinsTheOthers) {
  TestIndex t = make_index(Backend::Disk);
  const std::size_t baseline = testing::thread_names().size();
  FailableSpawner spawner;
  // The first worker starts and the second is refused, so creation fails with one thread already
  // running that has to be joined.
  spawner.fail_after->store(1);
  auto writer = create_writer(t.index, 2, spawner);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), TessaryError::Kind::IoError);
  EXPECT_EQ(testing::settled_thread_count(baseline), baseline);
  // Can succeed only if the failed creation gave the writer lock back.
  auto next = t.index.writer_with_num_threads(1, kBudget);
  EXPECT_TRUE(next.has_value());
}

// Returns the raw content of meta.json, so that tests can show by plain comparison that nothing
// rewrote it.
std::string read_meta(const TestIndex& t) {
  auto bytes = t.index.directory().atomic_read("meta.json");
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(IndexWriter, DestructionDropsUncommittedDocumentsAndEndsEveryThread) {
  TestIndex t = make_index(Backend::Disk);
  const std::size_t baseline = testing::thread_names().size();
  std::string meta_before;
  {
    IndexWriter writer = open_writer(t.index, 2);
    ASSERT_TRUE(writer.add_document(doc_of("a")).has_value());
    ASSERT_TRUE(writer.commit().has_value());
    // Taken after the only full commit: whatever follows in this scope must leave the file as it
    // is.
    meta_before = read_meta(t);
    // Registered but uncommitted, and still queued.
    ASSERT_TRUE(writer.add_document(doc_of("b")).has_value());
    // The prepared commit is discarded without commit(), so the segment with "b" is registered but
    // does not reach meta.json.
    ASSERT_TRUE(writer.prepare_commit().has_value());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.add_document(doc_of(fmt::format("c{}", i))).has_value());
    (void)writer.delete_term(id_term("a"));
  }
  EXPECT_EQ(read_meta(t), meta_before);
  EXPECT_EQ(testing::settled_thread_count(baseline), baseline);
  // Kernel thread names hold 15 bytes, so a longer prefix would match nothing and the check would
  // pass without testing anything.
  for (const char* prefix : {"thrd-tessary-in", "segment_updater", "merge_thread_", "docstore-compr"}) {
    EXPECT_EQ(quorvex::test_support::settled_count_threads_named(prefix), 0u) << prefix;
  }
  const Index reopened = t.reopen();
  // Opening another writer also shows that the destroyed one released its lock.
  IndexWriter next = open_writer(reopened);
  // Only "a" is left: the delete of "a" was as uncommitted as the additions after it, so it is
  // dropped with them.
  EXPECT_EQ(committed_ids(reopened), (std::vector<std::string>{"a"}));
}

using testing::MergeAllPolicy;

// The hook holds the merge until the updater is killed, so destruction is certain to meet a
// running merge. It must end that merge, join its thread and leave the two committed segments in
// place.
TEST(IndexWriter, DestructionStopsARunningMergeAndJoinsItsThread) {
  TestIndex t = make_index(Backend::Disk);
  std::string meta_before;
  // Both flags are atomic because the merge thread sets them while the test thread reads them.
  // They live outside the inner scope, so they outlast the writer whose merge thread refers to
  // them.
  std::atomic<bool> merge_started{false};
  std::atomic<bool> merge_saw_kill{false};
  {
    IndexWriter writer = open_writer(t.index);
    const SegmentUpdater* updater = &writer.segment_updater();
    // Policy and hook are installed before the first addition, so that the merge search after
    // either commit already uses them.
    updater->set_merge_policy(std::make_shared<MergeAllPolicy>());
    // The merge waits until the writer's destruction has begun.
    updater->set_merge_hooks(MergeHooks{[&, updater] {
                                          merge_started = true;
                                          // Turns false once destruction kills the updater.
                                          // Without this wait the merge could finish first and the
                                          // test would show nothing.
                                          while (updater->is_alive()) {
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          }
                                          merge_saw_kill = true;
                                        },
                                        nullptr, nullptr});
    // A commit for each document gives two segments, the input for the merge.
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(writer.add_document(doc_of(id)).has_value());
      ASSERT_TRUE(writer.commit().has_value());
    }
    for (int i = 0; i < 5000 && !merge_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(merge_started);
    // Read while the hook still holds the merge, so it describes the two unmerged segments.
    meta_before = read_meta(t);
  }
  // Set only after the hook's loop ends, so it shows that destruction killed the updater and
  // waited for the merge thread.
  EXPECT_TRUE(merge_saw_kill);
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("merge_thread_"), 0u);
  EXPECT_EQ(read_meta(t), meta_before);
  const Index reopened = t.reopen();
  auto metas = reopened.searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  // Still two segments: the stopped merge neither published its result nor removed its inputs.
  EXPECT_EQ(metas->size(), 2u);
  EXPECT_EQ(committed_ids(reopened), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessary::indexer
