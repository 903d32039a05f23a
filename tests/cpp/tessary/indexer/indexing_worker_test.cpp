// One indexing worker on its own thread: which segment it registers and
// which of its documents the deletions queued so far remove; the end of the
// stream ending it with success; every failing step ending it with that
// error and killing the writer status; and a killed updater making it drop
// its segment and keep draining; documents taken ahead in runs staying in
// order across a segment that fills.
#include "tessary/src/indexer/indexing_worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessary/src/indexer/segment_entry.h"
#include "tessary/src/store/store_reader.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::make_index;
using testing::TestIndex;

constexpr std::size_t kBudget = 15'000'000;

// A writer's parts around one worker: the stamper, the delete queue, the
// updater, and the channel the worker reads through its status.
class OneWorker {
 public:
  explicit OneWorker(std::optional<Index> index = std::nullopt, std::size_t channel_capacity = 16)
      : t_(make_index(Backend::Ram)), index_(index ? std::move(*index) : t_.index), stamper_(1) {
    auto updater = SegmentUpdater::create(index_, stamper_, queue_.cursor());
    EXPECT_TRUE(updater.has_value());
    updater_.emplace(std::move(*updater));
    auto [sender, receiver] = make_channel<OperationBatch>(channel_capacity);
    sender_ = std::move(sender);
    status_.emplace(std::move(receiver));
  }
  ~OneWorker() {
    sender_.reset();
    if (result_.valid()) (void)result_.get();
    updater_->kill();
    updater_->shutdown();
  }

  TestIndex& index() { return t_; }
  const IndexWriterStatus& status() const { return *status_; }
  const SegmentUpdater& updater() const { return *updater_; }

  void start() {
    std::optional<Receiver<OperationBatch>> receiver = status_->operation_receiver();
    ASSERT_TRUE(receiver.has_value());
    IndexingWorker worker{std::move(*receiver), queue_.cursor(), status_->create_bomb(), kBudget, index_,
                          *updater_, nullptr};
    result_ = std::async(std::launch::async,
                         [worker = std::move(worker)]() mutable { return indexing_worker_body(std::move(worker)); });
  }

  // Sends the documents with these ids as one batch, stamped in order.
  bool add(const std::vector<std::string>& ids, const std::string& text = "some text") {
    const testing::TextSchema fields = testing::text_schema();
    OperationBatch batch;
    for (const std::string& id : ids) {
      document::CompactDoc doc;
      doc.add_field_value(fields.id, std::string_view(id));
      doc.add_field_value(fields.text, std::string_view(text));
      batch.push_back(AddOperation{stamper_.stamp(), std::move(doc)});
    }
    return sender_.send(std::move(batch));
  }

  void delete_id(const std::string& id) {
    const Term term = Term::from_field_text(testing::text_schema().id, id);
    auto weight = query::TermQuery(term, IndexRecordOption::Basic)
                      .weight(query::EnableScoring::disabled_from_schema(index_.schema()));
    ASSERT_TRUE(weight.has_value());
    queue_.push_stamped(stamper_, std::shared_ptr<const query::Weight>(std::move(*weight)));
  }

  // Closes the stream and returns the worker's result.
  TessaryResult<void> finish() {
    sender_.reset();
    return result_.get();
  }

 private:
  TestIndex t_;
  Index index_;
  Stamper stamper_;
  DeleteQueue queue_;
  std::optional<SegmentUpdater> updater_;
  Sender<OperationBatch> sender_;
  std::optional<IndexWriterStatus> status_;
  std::future<TessaryResult<void>> result_;
};

// A RAM directory whose segment store files cannot be created: opening one
// throws, the way a failed allocation would.
class ThrowingDirectory final : public Directory {
 public:
  explicit ThrowingDirectory(std::shared_ptr<Directory> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<ThrowingDirectory>(inner_); }
  std::string fmt() const override { return "ThrowingDirectory"; }
  quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    return inner_->get_file_handle(path);
  }
  quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override {
    return inner_->open_read(path);
  }
  quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override {
    return inner_->delete_file(path);
  }
  quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override { return inner_->exists(path); }
  quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    if (path.ends_with(".store")) throw std::runtime_error("store file refused");
    return inner_->open_write(path);
  }
  quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override {
    return inner_->atomic_read(path);
  }
  IoResult<void> atomic_write(const std::string& path, std::span<const std::uint8_t> bytes) const override {
    return inner_->atomic_write(path, bytes);
  }
  IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 private:
  std::shared_ptr<Directory> inner_;
};

// The alive flags of an entry's documents; all true without a bitset.
std::vector<bool> alive_flags(const SegmentEntry& entry) {
  std::vector<bool> alive;
  for (std::uint32_t doc = 0; doc < entry.meta.max_doc(); ++doc) {
    alive.push_back(!entry.alive_bitset || entry.alive_bitset->contains(doc));
  }
  return alive;
}

TEST(IndexWriterStatus, AnUndefusedBombKillsTheStatusAndDropsItsReceiver) {
  for (const bool defused : {true, false}) {
    SCOPED_TRACE(defused ? "defused" : "not defused");
    auto [sender, receiver] = make_channel<OperationBatch>(4);
    const IndexWriterStatus status(std::move(receiver));
    {
      IndexWriterBomb bomb = status.create_bomb();
      IndexWriterBomb moved = std::move(bomb);  // only the last holder counts
      if (defused) moved.defuse();
    }
    EXPECT_EQ(status.is_alive(), defused);
    EXPECT_EQ(status.operation_receiver().has_value(), defused);
    // Once the status let go of the only receiver, senders fail at once
    // instead of filling a queue nobody reads.
    EXPECT_EQ(sender.send(OperationBatch{}), defused);
  }
}

TEST(IndexingWorkerConcurrency, RegistersOneSegmentWithTheDeletionsQueuedBeforeItsDocuments) {
  struct Step {
    enum Kind { Add, Delete } kind;
    std::vector<std::string> ids;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // all sent before the worker starts
    std::vector<bool> alive;  // per document, in sending order
    bool has_bitset;
  };
  const std::vector<Case> cases = {
      // A deletion newer than every document of the segment waits for the
      // commit: the worker runs those up to its newest document only.
      {"add, then delete it", {{Step::Add, {"a"}}, {Step::Delete, {"a"}}}, {true}, false},
      {"add, delete it, add another", {{Step::Add, {"a"}}, {Step::Delete, {"a"}}, {Step::Add, {"b"}}}, {false, true}, true},
      {"delete before the add", {{Step::Delete, {"a"}}, {Step::Add, {"a"}}}, {true}, false},
      {"the same id added around a delete",
       {{Step::Add, {"a", "x"}}, {Step::Delete, {"a"}}, {Step::Add, {"a"}}},
       {false, true, true},
       true},
      {"a delete matching nothing", {{Step::Add, {"a", "b"}}, {Step::Delete, {"zzz"}}}, {true, true}, false},
      {"no delete, several batches", {{Step::Add, {"a"}}, {Step::Add, {}}, {Step::Add, {"b", "c"}}}, {true, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneWorker w;
    for (const Step& step : c.steps) {
      if (step.kind == Step::Add) {
        ASSERT_TRUE(w.add(step.ids));
      } else {
        w.delete_id(step.ids.front());
      }
    }
    w.start();
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_TRUE(w.status().is_alive()) << "a worker ending with the stream must defuse its bomb";
    const std::vector<SegmentEntry> entries = w.updater().segment_manager().segment_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].alive_bitset.has_value(), c.has_bitset);
    EXPECT_EQ(alive_flags(entries[0]), c.alive);
  }
}

TEST(IndexingWorkerConcurrency, ASegmentClosesOnceItsMemoryReachesTheBudgetLessTheMarginAndTheNextOneTakesOver) {
  OneWorker w;
  w.start();
  // Documents of many distinct words fill the arena within a few hundred.
  constexpr int kDocs = 300;
  for (int d = 0; d < kDocs; ++d) {
    std::string text;
    for (int i = 0; i < 1000; ++i) fmt::format_to(std::back_inserter(text), "w{}x{} ", d, i);
    ASSERT_TRUE(w.add({fmt::format("d{}", d)}, text));
  }
  ASSERT_TRUE(w.finish().has_value());
  const std::vector<SegmentEntry> entries = w.updater().segment_manager().segment_entries();
  EXPECT_GE(entries.size(), 2U);
  std::uint32_t total = 0;
  for (const SegmentEntry& entry : entries) total += entry.meta.max_doc();
  EXPECT_EQ(total, static_cast<std::uint32_t>(kDocs));
}

TEST(IndexingWorkerConcurrency, DocumentsTakenInRunsKeepTheirOrderAcrossAFullSegmentAndEmptyBatchesAreSkipped) {
  // Everything is queued before the worker starts, so it takes full runs,
  // and a segment fills in the middle of one: the rest of that run must
  // open the next segment, in order, with nothing lost or repeated.
  constexpr int kDocs = 300;
  OneWorker w(std::nullopt, 512);
  for (int d = 0; d < kDocs; ++d) {
    if (d % 7 == 3) {
      ASSERT_TRUE(w.add({}));
    }
    std::string text;
    for (int i = 0; i < 1000; ++i) fmt::format_to(std::back_inserter(text), "w{}x{} ", d, i);
    ASSERT_TRUE(w.add({fmt::format("{}", d)}, text));
  }
  w.start();
  ASSERT_TRUE(w.finish().has_value());

  std::vector<std::vector<int>> per_segment;
  for (const SegmentEntry& entry : w.updater().segment_manager().segment_entries()) {
    store::StoreReader store = testing::open_store(w.index().index.segment(entry.meta));
    std::vector<int>& ids = per_segment.emplace_back();
    for (DocId doc = 0; doc < entry.meta.max_doc(); ++doc) {
      auto stored = store.get(doc);
      ASSERT_TRUE(stored.has_value());
      const auto id = stored->get_first(testing::text_schema().id);
      ASSERT_TRUE(id.has_value());
      ids.push_back(std::stoi(std::string(id->as_value().as_str().value_or("-1"))));
    }
  }
  EXPECT_GE(per_segment.size(), 2U);
  std::sort(per_segment.begin(), per_segment.end());
  std::vector<int> all;
  for (const std::vector<int>& ids : per_segment) all.insert(all.end(), ids.begin(), ids.end());
  std::vector<int> expected(kDocs);
  std::iota(expected.begin(), expected.end(), 0);
  // Sorted by first id, the segments laid end to end give every document
  // once, in the order sent.
  EXPECT_EQ(all, expected);
}

TEST(IndexingWorkerConcurrency, EndsWithSuccessOnAnEmptyStreamAndDropsSegmentsOfAKilledUpdater) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "updater killed" : "nothing sent");
    OneWorker w;
    if (killed) {
      w.updater().kill();
      ASSERT_TRUE(w.add({"a"}));
      ASSERT_TRUE(w.add({"b"}));
    }
    w.start();
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_TRUE(w.status().is_alive());
    EXPECT_TRUE(w.updater().segment_manager().segment_entries().empty());
  }
}

TEST(IndexingWorkerConcurrency, AFailingStepEndsTheWorkerWithItsErrorAndKillsTheStatus) {
  struct Case {
    std::string name;
    std::string fail_open_write_suffix;
    std::string fail_terminate_suffix;
    std::string fail_read_suffix;
    bool with_delete;  // makes the worker open a reader on its segment
    bool fails = true;
  };
  const std::vector<Case> cases = {
      {"segment creation", ".store", "", "", false},
      {"finalize", "", ".term", "", false},
      {"reader", "", "", ".idx", true},
      // Nothing queued: the segment is registered without opening a reader.
      {"no reader without a queued delete", "", "", ".idx", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneWorker w;
    w.index().faults->fail_open_write_suffix = c.fail_open_write_suffix;
    w.index().faults->fail_terminate_suffix = c.fail_terminate_suffix;
    w.index().faults->fail_read_suffix = c.fail_read_suffix;
    ASSERT_TRUE(w.add({"a"}));
    if (c.with_delete) w.delete_id("a");
    ASSERT_TRUE(w.add({"b"}));
    w.start();
    EXPECT_EQ(w.finish().has_value(), !c.fails);
    EXPECT_EQ(w.status().is_alive(), !c.fails);
    EXPECT_EQ(w.status().operation_receiver().has_value(), !c.fails);
    EXPECT_EQ(w.updater().segment_manager().segment_entries().size(), c.fails ? 0U : 1U);
  }
}

TEST(IndexingWorkerConcurrency, AnExceptionBecomesAnErrorInThreadWithItsTextAndKillsTheStatus) {
  ThrowingDirectory directory(std::make_shared<RamDirectory>());
  ASSERT_TRUE(save_new_metas(testing::text_schema().schema, IndexSettings(), directory).has_value());
  auto index = Index::open(directory.box_clone());
  ASSERT_TRUE(index.has_value());
  OneWorker w(std::move(*index));
  ASSERT_TRUE(w.add({"a"}));
  w.start();
  const TessaryResult<void> result = w.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TessaryError::Kind::ErrorInThread);
  ASSERT_NE(result.error().text(), nullptr);
  EXPECT_EQ(*result.error().text(), "store file refused");
  EXPECT_FALSE(w.status().is_alive());
  EXPECT_FALSE(w.status().operation_receiver().has_value());
}

}  // namespace
}  // namespace tessary::indexer
