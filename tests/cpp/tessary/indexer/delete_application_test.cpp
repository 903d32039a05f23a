// Deletions applied at commit: which documents die (the opstamp rule, the
// commit opstamp as the last one applied), when a delete file is written
// and under which name, what a second commit does, segments that lose every
// document, and the failures that must leave the registers and meta.json as
// they were.
#include "tessary/src/indexer/delete_application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::backend_name;
using testing::Doc;
using testing::make_index;
using testing::TestIndex;
using testing::write_segment;

// A writer's bookkeeping without its workers: one stamper, one delete
// queue, an updater, and segments written and registered by hand the way a
// worker registers them.
class Deletes {
 public:
  // The stamper starts at 1, so in a fresh fixture the first document added carries opstamp 1. The
  // updater is built in the body because creation can fail and because it needs the index, the
  // stamper and a queue cursor to exist first.
  explicit Deletes(Backend backend) : t_(make_index(backend)), stamper_(1) {
    auto updater = SegmentUpdater::create(t_.index, stamper_, queue_.cursor());
    EXPECT_TRUE(updater.has_value());
    updater_.emplace(std::move(*updater));
  }
  // The updater is stopped before the members are destroyed, since the queue and the stamper it
  // was created with belong to this same object.
  ~Deletes() {
    updater_->kill();
    updater_->shutdown();
  }

  // Stamps the documents, writes them as one segment and registers it with
  // a cursor skipped to its first document, like a worker does.
  Segment add(const std::vector<Doc>& docs, std::optional<BitSet> alive = std::nullopt) {
    // The cursor starts wherever the queue hands it out and is only moved once the first stamp is
    // known. Example: with a delete at 1 and two documents at 2 and 3, skip_to(2) leaves the
    // delete behind, so it can never reach these older-looking matches.
    DeleteCursor cursor = queue_.cursor();
    const Opstamp first = stamper_.stamp();
    // One stamp per document, the first having been taken above: three documents in a fresh
    // fixture use 1, 2 and 3, and the next operation gets 4. Tests that work out opstamps by hand
    // depend on this.
    for (std::size_t i = 1; i < docs.size(); ++i) (void)stamper_.stamp();
    cursor.skip_to(first);
    Segment segment = write_segment(t_.index, docs, first);
    // Waiting here means the segment is registered before the caller pushes a delete or commits.
    EXPECT_TRUE(std::move(updater_->schedule_add_segment(SegmentEntry(segment.meta(), cursor, std::move(alive))))
                    .wait()
                    .has_value());
    return segment;
  }

  // Queues a deletion of the documents containing the word and returns the opstamp it was given.
  // The weight is built from the schema alone, without a searcher, because the segments it will
  // run on are chosen later by the commit.
  Opstamp delete_word(const std::string& word) {
    const Term term = Term::from_field_text(testing::text_schema().text, word);
    auto weight = query::TermQuery(term, IndexRecordOption::Basic)
                      .weight(query::EnableScoring::disabled_from_schema(t_.index.schema()));
    EXPECT_TRUE(weight.has_value());
    return queue_.push_stamped(stamper_, std::shared_ptr<const query::Weight>(std::move(*weight)));
  }

  // The commit takes its own stamp at the time of the call, so its opstamp is higher than those of
  // the deletes queued before it and they all fall within its target. On success the result is
  // that opstamp, which the tests use to derive delete file names.
  TessaryResult<Opstamp> commit() {
    return std::move(updater_->schedule_commit(stamper_.stamp(), std::nullopt)).wait();
  }

  // The segment as meta.json lists it now (none when it is not listed).
  std::optional<SegmentMeta> committed(const SegmentId& id) const {
    // The metas are loaded through a reopened index, so the answer reflects what was persisted
    // rather than the updater's registers in memory.
    auto metas = t_.reopen().load_metas();
    EXPECT_TRUE(metas.has_value());
    for (const SegmentMeta& meta : metas->segments) {
      if (meta.id() == id) return meta;
    }
    return std::nullopt;
  }

  // The alive documents of the committed segment, read back through a
  // segment reader of a fresh index handle.
  std::vector<DocId> alive_docs(const SegmentId& id) const {
    // A segment missing from the metas gives an empty list, the same as one with no document left
    // alive; use committed() to tell the two apart.
    const Index index = t_.reopen();
    auto metas = index.load_metas();
    std::vector<DocId> out;
    for (const SegmentMeta& meta : metas->segments) {
      if (meta.id() != id) continue;
      auto reader = SegmentReader::open(index.segment(meta));
      EXPECT_TRUE(reader.has_value());
      for (const DocId doc : reader->doc_ids_alive()) out.push_back(doc);
    }
    return out;
  }

  // Reads from the directory beneath the fault layer, so a read failure armed for a test does not
  // touch this check and the read is not made through the recording layer.
  std::string meta_json() const {
    auto bytes = t_.faults->inner->atomic_read("meta.json");
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
  }

  // Taking the calls empties the log, so a result covers only what happened since the last time it
  // was taken. Tests therefore also call this and drop the result, just to start counting from
  // that point.
  std::vector<std::string> delete_files_written() {
    std::vector<std::string> out;
    for (const std::string& call : t_.faults->take_calls()) {
      // The prefix "open_write " is 11 characters long, so substr(11) leaves the bare file name.
      if (call.starts_with("open_write ") && call.ends_with(".del")) out.push_back(call.substr(11));
    }
    return out;
  }

  // The declaration order matters: members are destroyed in reverse, so the updater goes first and
  // the index, queue and stamper outlive it.
  TestIndex t_;
  DeleteQueue queue_;
  Stamper stamper_;
  std::optional<SegmentUpdater> updater_;
};

// Builds the expected name from the segment id and the opstamp of the commit that wrote the file,
// not that of the delete: a commit at 5 gives a name ending in ".5.del".
std::string del_name(const Segment& segment, Opstamp opstamp) {
  return segment.id().uuid_string() + "." + std::to_string(opstamp) + ".del";
}

// Test bodies using this fixture run once for the in-memory backend and once for the disk backend.
class CommitDeletes : public ::testing::TestWithParam<Backend> {};

TEST_P(CommitDeletes, ADeleteOlderThanTheDocumentsRemovesThemAndNamesTheFileAfterTheCommit) {
  Deletes d(GetParam());
  const Segment segment = d.add({{"a", "apple pie"}, {"b", "banana"}, {"c", "apple tart"}});  // 1, 2, 3
  // The documents hold 1 to 3, so the delete is stamped 4 and the commit 5. The delete is newer
  // than both matching documents, which is what lets it remove them.
  EXPECT_GT(d.delete_word("apple"), 3u);
  d.delete_files_written();
  auto committed = d.commit();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(d.delete_files_written(), std::vector<std::string>{del_name(segment, *committed)});
  const auto meta = d.committed(segment.id());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->num_deleted_docs(), 2u);
  EXPECT_EQ(meta->delete_opstamp(), committed.value());
  // Documents 0 and 2 contain "apple"; only document 1 is left.
  EXPECT_EQ(d.alive_docs(segment.id()), std::vector<DocId>{1});
}

TEST_P(CommitDeletes, NothingIsWrittenWhenNoDocumentDies) {
  struct Case {
    const char* name;
    // When true, the delete takes stamp 1 and the documents 2 and 3, so the word matches but the
    // delete is too old to apply. When false, the documents take 1 and 2 and the delete 3, which
    // is new enough but matches nothing.
    bool delete_first;  // the delete precedes the documents
    const char* word;
  };
  const std::vector<Case> cases = {
      {"a delete matching nothing", false, "cherry"},
      {"a delete older than the matching document", true, "apple"},
  };
  for (const Case& c : cases) {
    Deletes d(GetParam());
    if (c.delete_first) d.delete_word(c.word);
    const Segment segment = d.add({{"a", "apple"}, {"b", "banana"}});
    if (!c.delete_first) d.delete_word(c.word);
    d.delete_files_written();
    ASSERT_TRUE(d.commit().has_value()) << c.name;
    EXPECT_TRUE(d.delete_files_written().empty()) << c.name;
    const auto meta = d.committed(segment.id());
    ASSERT_TRUE(meta.has_value()) << c.name;
    // The delete opstamp names a delete file, so a commit that wrote none must leave it unset even
    // though it went through a delete.
    EXPECT_FALSE(meta->delete_opstamp().has_value()) << c.name;
    EXPECT_EQ(d.alive_docs(segment.id()), (std::vector<DocId>{0, 1})) << c.name;
    // The cursor of the committed entry went past the delete.
    for (SegmentEntry entry : d.updater_->segment_manager().segment_entries()) {
      // A null operation means nothing is left ahead of the cursor. A deletion without effect must
      // still be consumed, or later commits would run it again.
      EXPECT_EQ(entry.delete_cursor.get(), nullptr) << c.name;
    }
  }
}

TEST_P(CommitDeletes, ASecondCommitKeepsEarlierDeletionsAndRewritesOnlyWhenMoreDie) {
  Deletes d(GetParam());
  const Segment segment = d.add({{"a", "one"}, {"b", "two"}, {"c", "three"}});  // 1..3
  d.delete_word("one");
  const Opstamp first = *d.commit();
  // This also empties the call log, so the loop below sees only the calls of the second commit.
  EXPECT_EQ(d.delete_files_written(), std::vector<std::string>{del_name(segment, first)});

  // Nothing new: the segment's files are neither read nor written.
  ASSERT_TRUE(d.commit().has_value());
  for (const std::string& call : d.t_.faults->take_calls()) {
    EXPECT_EQ(call.find(segment.id().uuid_string()), std::string::npos) << call;
  }
  // The opstamp stays that of the commit which wrote the file, although a later commit has
  // succeeded since.
  EXPECT_EQ(d.committed(segment.id())->delete_opstamp(), first);

  d.delete_word("two");
  const Opstamp third = *d.commit();
  EXPECT_EQ(d.delete_files_written(), std::vector<std::string>{del_name(segment, third)});
  // The new file replaces the old one rather than adding to it, so it has to carry document 0 from
  // the first commit as well as document 1: two deletions in total.
  EXPECT_EQ(d.committed(segment.id())->num_deleted_docs(), 2u);
  EXPECT_EQ(d.alive_docs(segment.id()), std::vector<DocId>{2});
  // The first file is named by no live meta any more.
  EXPECT_FALSE(*d.t_.faults->inner->exists(del_name(segment, first)));
  EXPECT_TRUE(*d.t_.faults->inner->exists(del_name(segment, third)));
}

// A segment is opened once for the deletions of many commits: the reader
// is kept until a delete file of its own makes it stale. Each step: the word
// deleted, whether the segment's files are read, its alive documents after.
TEST_P(CommitDeletes, ASegmentIsReadAgainOnlyWhenItsDeletesChanged) {
  struct Step {
    const char* word;
    // Words that match nothing can still cause a read, because a reader is needed to run the query
    // at all. What decides is whether a usable reader is already held, not whether a document
    // dies.
    bool reads_segment;
    std::vector<DocId> alive;
  };
  const std::vector<Step> steps = {
      {"cherry", true, {0, 1, 2}},  // first deletion: opened
      {"plum", false, {0, 1, 2}},   // kept reader
      {"apple", false, {1, 2}},     // kept reader; writes a delete file
      {"fig", true, {1, 2}},        // its delete file is new: opened again
      {"kiwi", false, {1, 2}},
      {"banana", false, {2}},
  };
  Deletes d(GetParam());
  const Segment segment = d.add({{"a", "apple"}, {"b", "banana"}, {"c", "pear"}});
  const std::string uuid = segment.id().uuid_string();
  for (const Step& step : steps) {
    // Drops the calls left from setup or from the previous step, so that the reads counted below
    // belong to this step's commit.
    d.t_.faults->take_calls();
    d.delete_word(step.word);
    ASSERT_TRUE(d.commit().has_value()) << step.word;
    bool read = false;
    for (const std::string& call : d.t_.faults->take_calls()) {
      // Only reads of the segment's other files count as opening it; reads of its delete file are
      // left out.
      read = read || (call.starts_with("read " + uuid) && !call.ends_with(".del"));
    }
    EXPECT_EQ(read, step.reads_segment) << step.word;
    EXPECT_EQ(d.alive_docs(segment.id()), step.alive) << step.word;
  }
}

TEST_P(CommitDeletes, ASegmentBuiltWithAnAliveBitsetIsReReadButNotRewritten) {
  Deletes d(GetParam());
  // Bits 0 to 2 are set and 0 is then cleared, leaving two alive documents before any commit has
  // run.
  BitSet alive = BitSet::with_max_value_and_full(3);
  alive.remove(0);  // a worker already applied a delete to document 0
  const Segment segment = d.add({{"a", "one"}, {"b", "two"}, {"c", "three"}}, alive);
  d.delete_files_written();
  // No delete was queued, yet this commit must write a file: the bitset that came with the entry
  // is the only record that document 0 is dead, and meta.json needs a file to refer to.
  const Opstamp first = *d.commit();
  EXPECT_EQ(d.delete_files_written(), std::vector<std::string>{del_name(segment, first)});
  ASSERT_TRUE(d.commit().has_value());
  std::vector<std::string> second = d.t_.faults->take_calls();
  EXPECT_NE(std::find(second.begin(), second.end(), "read " + del_name(segment, first)), second.end())
      << "the segment is re-read";
  // The log was already moved into `second`, so delete_files_written() would find nothing here and
  // the copy is searched instead.
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& call) { return call.ends_with(".del") && call.starts_with("open_write"); }), 0);
  EXPECT_EQ(d.committed(segment.id())->delete_opstamp(), first);
  EXPECT_EQ(d.alive_docs(segment.id()), (std::vector<DocId>{1, 2}));
  // The entry's own bitset is left as the worker made it.
  for (const SegmentEntry& entry : d.updater_->segment_manager().segment_entries()) {
    ASSERT_TRUE(entry.alive_bitset.has_value());
    EXPECT_EQ(entry.alive_bitset->len(), 2u);
  }
}

TEST_P(CommitDeletes, ASegmentLosingEveryDocumentGetsItsFileAndLeavesMetaJson) {
  Deletes d(GetParam());
  const Segment doomed = d.add({{"a", "gone"}, {"b", "gone too"}});
  const Segment kept = d.add({{"c", "stays"}});
  d.delete_word("gone");
  d.delete_files_written();
  const Opstamp committed = *d.commit();
  // The file is written for the doomed segment even though the same commit then drops that segment
  // from meta.json. The kept segment has no match and gets no file.
  EXPECT_EQ(d.delete_files_written(), std::vector<std::string>{del_name(doomed, committed)});
  EXPECT_FALSE(d.committed(doomed.id()).has_value());
  EXPECT_TRUE(d.committed(kept.id()).has_value());
  // The emptied segment must leave the updater's registers too, not just meta.json, or a later
  // commit could list it again.
  EXPECT_EQ(d.updater_->segment_manager().segment_entries().size(), 1u);
}

TEST_P(CommitDeletes, ACursorMadeWhileDeletesArePendingSeesThem) {
  // The committed segments of a new writer share the cursor it makes at
  // creation; a delete pushed before that, still pending, reaches them.
  TestIndex t = make_index(GetParam());
  // The segment is written with first opstamp 0, so its documents take 0 and 1. Saving the metas
  // by hand with opstamp 2 makes it a committed segment before any updater exists.
  const Segment segment = write_segment(t.index, {{"a", "apple"}, {"b", "banana"}}, 0);
  IndexMeta meta = IndexMeta::with_schema(t.index.schema());
  meta.segments = {segment.meta()};
  meta.opstamp = 2;
  ASSERT_TRUE(save_metas(meta, t.index.directory()).has_value());

  DeleteQueue queue;
  Stamper stamper(2);
  const Term apple = Term::from_field_text(testing::text_schema().text, "apple");
  auto weight = query::TermQuery(apple, IndexRecordOption::Basic)
                    .weight(query::EnableScoring::disabled_from_schema(t.index.schema()));
  ASSERT_TRUE(weight.has_value());
  queue.push_stamped(stamper, std::shared_ptr<const query::Weight>(std::move(*weight)));  // 2, pending
  // The cursor is requested after the push and must still stand at the pending delete. If it
  // started at the end of the queue, "apple" would survive the commit.
  auto updater = SegmentUpdater::create(t.index, stamper, queue.cursor());
  ASSERT_TRUE(updater.has_value());
  ASSERT_TRUE(std::move(updater->schedule_commit(stamper.stamp(), std::nullopt)).wait().has_value());  // 3
  // The Deletes fixture is not used here, so the updater has to be stopped by hand before the
  // result is read back.
  updater->kill();
  updater->shutdown();
  auto committed = t.reopen().load_metas();
  ASSERT_TRUE(committed.has_value());
  ASSERT_EQ(committed->segments.size(), 1u);
  EXPECT_EQ(committed->segments[0].num_deleted_docs(), 1u);
  EXPECT_EQ(committed->segments[0].delete_opstamp(), std::optional<Opstamp>(3));
}

TEST(ComputeDeletedBitset, TheOpstampRuleAndTheTargetBoundary) {
  Deletes d(Backend::Ram);
  // The segment is written but not registered, because compute_deleted_bitset is called directly
  // here and the updater plays no part.
  const Segment segment = write_segment(d.t_.index, {{"a", "x"}, {"b", "x"}, {"c", "x"}}, 0);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value());
  struct Case {
    const char* name;
    // With a mapping, a document dies only if its opstamp is strictly lower than the delete's. For
    // {3, 5, 7} and a delete at 5, document 0 dies since 3 < 5, while document 1, stamped equal,
    // stays alive.
    std::vector<Opstamp> doc_opstamps;  // empty: no mapping
    std::vector<Opstamp> delete_opstamps;
    // The target is inclusive. With deletes at 4, 6 and 8 and target 6, the first two are applied
    // and the cursor stops at 8 for a later commit.
    Opstamp target;
    std::vector<bool> alive;
    std::optional<Opstamp> stands;  // the cursor's operation afterwards
    // Expected return value: true only when a document was actually removed. A delete at 2 against
    // documents from 3 up is consumed but gives false.
    bool changed;
  };
  const std::vector<Case> cases = {
      {"with map: only older documents die", {3, 5, 7}, {5}, 10, {false, true, true}, std::nullopt, true},
      {"with map: a delete older than all", {3, 5, 7}, {2}, 10, {true, true, true}, std::nullopt, false},
      {"no map: every match dies", {}, {5}, 10, {false, false, false}, std::nullopt, true},
      {"target applies equal, stops above", {}, {4, 6, 8}, 6, {false, false, false}, 8, true},
      {"target below every delete", {}, {4}, 3, {true, true, true}, 4, false},
  };
  for (const Case& c : cases) {
    DeleteQueue queue;
    // Taken while the queue is still empty, the cursor must see the operations pushed afterwards.
    // Pushing with explicit stamps bypasses the stamper, so a case can pick its exact opstamps.
    DeleteCursor cursor = queue.cursor();
    const Term term = Term::from_field_text(testing::text_schema().text, "x");
    for (const Opstamp stamp : c.delete_opstamps) {
      auto weight = query::TermQuery(term, IndexRecordOption::Basic)
                        .weight(query::EnableScoring::disabled_from_schema(d.t_.index.schema()));
      ASSERT_TRUE(weight.has_value());
      queue.push(DeleteOperation{stamp, std::shared_ptr<const query::Weight>(std::move(*weight))});
    }
    BitSet alive = BitSet::with_max_value_and_full(3);
    const auto mapping = c.doc_opstamps.empty() ? DocToOpstampMapping::none()
                                                : DocToOpstampMapping::with_map(c.doc_opstamps);
    auto changed = compute_deleted_bitset(alive, *reader, cursor, mapping, c.target);
    ASSERT_TRUE(changed.has_value()) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    for (DocId doc = 0; doc < 3; ++doc) EXPECT_EQ(alive.contains(doc), c.alive[doc]) << c.name << " doc " << doc;
    // Checked after the bitset because the position is part of the contract: operations up to the
    // target are passed, and the first one above it stays current.
    const DeleteOperation* at = cursor.get();
    EXPECT_EQ(at ? std::optional<Opstamp>(at->opstamp) : std::nullopt, c.stands) << c.name;
  }
}

// A deletion whose query fails the first `failures` times it runs, then
// matches nothing.
class FlakyWeight final : public query::Weight {
 public:
  explicit FlakyWeight(int failures) : failures_(failures) {}
  // Only the walk without scores is usable in this weight. Code that applied deletions through a
  // scorer would get an internal error and fail the test.
  TessaryResult<std::unique_ptr<query::Scorer>> scorer(const SegmentReader&, query::Score) const override {
    return quorvex::make_error(TessaryError::internal_error("no scorer"));
  }
  TessaryResult<scoring::Explanation> explain(const SegmentReader&, DocId) const override {
    return quorvex::make_error(TessaryError::internal_error("no explanation"));
  }
  TessaryResult<void> for_each_no_score(const SegmentReader&, query::DocBlockCallback callback) const override {
    // fetch_sub returns the value before the decrement. With one failure configured, the first
    // call sees 1 and fails, the second sees 0 and succeeds. The counter is mutable because the
    // method is const, and atomic so that the walk may run on another thread.
    if (failures_.fetch_sub(1) > 0) {
      return quorvex::make_error(TessaryError(IoError(IoErrorKind::InvalidData, "postings unreadable")));
    }
    callback({});
    return {};
  }

 private:
  mutable std::atomic<int> failures_;
};

// A deletion whose walk reports the given ids, as damaged postings could.
class FixedWeight final : public query::Weight {
 public:
  explicit FixedWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  TessaryResult<std::unique_ptr<query::Scorer>> scorer(const SegmentReader&, query::Score) const override {
    return quorvex::make_error(TessaryError::internal_error("no scorer"));
  }
  TessaryResult<scoring::Explanation> explain(const SegmentReader&, DocId) const override {
    return quorvex::make_error(TessaryError::internal_error("no explanation"));
  }
  TessaryResult<void> for_each_no_score(const SegmentReader&, query::DocBlockCallback callback) const override {
    // The ids are handed over as one block with no range check, which leaves the check to the code
    // receiving them.
    callback(docs_);
    return {};
  }

 private:
  std::vector<DocId> docs_;
};

TEST(ComputeDeletedBitset, AnIdBeyondTheSegmentIsCorruptionNotAnOutOfBoundsWrite) {
  Deletes d(Backend::Ram);
  const Segment segment = write_segment(d.t_.index, {{"a", "x"}, {"b", "x"}, {"c", "x"}}, 0);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.has_value());
  // Opstamp 0 is older than the delete at 5 for these three documents, so the opstamp rule spares
  // none of them and only the range check can make a difference.
  const std::vector<Opstamp> doc_opstamps = {0, 0, 0};
  // Both paths need the check: an id of 3 is past the end of the three-document bitset, and with a
  // mapping it is past the end of the opstamp list as well.
  for (const bool with_map : {false, true}) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    // A valid id comes before the bad one, so the error has to be raised in the middle of a block.
    // What the bitset holds after the error is not checked.
    queue.push(DeleteOperation{5, std::make_shared<FixedWeight>(std::vector<DocId>{1, 3})});
    BitSet alive = BitSet::with_max_value_and_full(3);
    auto result = compute_deleted_bitset(
        alive, *reader, cursor, with_map ? DocToOpstampMapping::with_map(doc_opstamps) : DocToOpstampMapping::none(),
        10);
    ASSERT_FALSE(result.has_value()) << with_map;
    EXPECT_EQ(result.error().kind(), TessaryError::Kind::DataCorruption) << with_map;
    ASSERT_NE(cursor.get(), nullptr) << "the failing deletion stays at the cursor";
    EXPECT_EQ(cursor.get()->opstamp, 5u);
  }
}

TEST_P(CommitDeletes, AFailureWhileApplyingDeletesFailsTheCommitAndChangesNothing) {
  struct Case {
    const char* name;
    const char* fail_read;
    bool flaky_query;
    const char* open_write;
    const char* write;
    const char* terminate;
    TessaryError::Kind kind;
    // Null for the kinds that do not wrap an IoError, where there is no such message to compare.
    const char* message;  // of an IoError
  };
  const std::vector<Case> cases = {
      {"segment reader", ".fieldnorm", false, "", "", "", TessaryError::Kind::OpenReadError, nullptr},
      {"delete query", "", true, "", "", "", TessaryError::Kind::IoError, "postings unreadable"},
      {"delete file open", "", false, ".del", "", "", TessaryError::Kind::OpenWriteError, nullptr},
      {"delete file write", "", false, "", ".del", "", TessaryError::Kind::IoError, "write failed"},
      {"delete file terminate", "", false, "", "", ".del", TessaryError::Kind::IoError, "terminate failed"},
  };
  for (const Case& c : cases) {
    Deletes d(GetParam());
    const Segment segment = d.add({{"a", "apple"}, {"b", "banana"}});
    // Commits the segment before any delete, so there is a valid meta.json to compare with. The
    // reader case also relies on this commit leaving no open reader behind, otherwise its read
    // failure would never be met.
    ASSERT_TRUE(d.commit().has_value());
    const std::string before = d.meta_json();
    if (c.flaky_query) {
      // Queued ahead of the "apple" delete and set to fail once: the failing commit stops at the
      // first of two pending deletions, and the retry gets through both.
      d.queue_.push_stamped(d.stamper_, std::make_shared<FlakyWeight>(1));
    }
    d.delete_word("apple");
    d.t_.faults->fail_read_suffix = c.fail_read;
    d.t_.faults->fail_open_write_suffix = c.open_write;
    d.t_.faults->fail_write_suffix = c.write;
    d.t_.faults->fail_terminate_suffix = c.terminate;
    // Spends a stamp to learn the next one. Without the flaky query: documents 1 and 2, first
    // commit 3, delete 4, this stamp 5, so the failing commit runs at 6 and the retry at 7.
    const Opstamp failed_at = d.stamper_.stamp() + 1;  // the next stamp goes to the commit
    auto failed = d.commit();
    ASSERT_FALSE(failed.has_value()) << c.name;
    // An ASSERT, because the message check below dereferences the inner IoError, which is only
    // there when the kind matches.
    ASSERT_EQ(failed.error().kind(), c.kind) << c.name << ": " << failed.error().to_string();
    if (c.message != nullptr) {
      EXPECT_EQ((*failed.error().io_error())->message(), c.message) << c.name;
    }
    // meta.json and the registers are as before the commit.
    EXPECT_EQ(d.meta_json(), before) << c.name;
    EXPECT_FALSE(d.committed(segment.id())->delete_opstamp().has_value()) << c.name;
    for (SegmentEntry entry : d.updater_->segment_manager().segment_entries()) {
      EXPECT_FALSE(entry.meta.delete_opstamp().has_value()) << c.name;
      // The cursor in the registers must not move on failure. If it had passed the deletes, the
      // retry would find nothing to apply and "apple" would stay alive.
      EXPECT_NE(entry.delete_cursor.get(), nullptr) << c.name << ": the deletes are still ahead";
    }
    // The next commit applies them; a file the failed one left is collected.
    d.t_.faults->fail_read_suffix.clear();
    d.t_.faults->fail_open_write_suffix.clear();
    d.t_.faults->fail_write_suffix.clear();
    d.t_.faults->fail_terminate_suffix.clear();
    auto retried = d.commit();
    ASSERT_TRUE(retried.has_value()) << c.name;
    EXPECT_EQ(d.alive_docs(segment.id()), std::vector<DocId>{1}) << c.name;
    // A failure while writing or terminating can leave a file named after the failed opstamp. No
    // meta refers to it, so it must be gone after the successful commit.
    EXPECT_FALSE(*d.t_.faults->inner->exists(del_name(segment, failed_at))) << c.name;
    EXPECT_TRUE(*d.t_.faults->inner->exists(del_name(segment, *retried))) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CommitDeletes, ::testing::Values(Backend::Ram, Backend::Disk),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace tessary::indexer
