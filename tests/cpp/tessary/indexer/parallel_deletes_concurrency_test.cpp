// Deletions applied to many segments side by side: every segment ends as the
// one-at-a-time loop leaves it, whatever the thread count, the first failing
// entry's error is the one returned, and an exception thrown on a helper
// thread reaches the caller after every thread is joined.
#include "tessary/src/indexer/parallel_deletes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/stamper.h"
#include "tessary/src/indexer/term_deletion.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Doc;
using testing::make_index;
using testing::TestIndex;
using testing::text_schema;
using testing::write_segment;

constexpr std::size_t NUM_SEGMENTS = 7;
constexpr std::size_t DOCS_PER_SEGMENT = 5;

// Segments written one after the other, each registered with a cursor
// skipped to its first document as a worker registers it; each document i
// of segment s has the id "s-i" and the words "seg<s>" and "doc<i>".
// After segment 3 "doc1" is deleted (older segments lose their document 1),
// at the end every "s-0" id and "doc4" (every segment loses those).
struct ManySegments {
  TestIndex t = make_index(testing::Backend::Ram);
  DeleteQueue queue;
  Stamper stamper{1};
  std::vector<SegmentEntry> entries;

  ManySegments() {
    const auto fields = text_schema();
    const auto delete_term = [&](Field field, const std::string& text) {
      auto deletion = std::make_shared<const TermDeletion>(Term::from_field_text(field, text), t.index.schema());
      queue.push_term_stamped(stamper, deletion);
    };
    for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) {
      std::vector<Doc> docs;
      for (std::size_t i = 0; i < DOCS_PER_SEGMENT; ++i) {
        docs.push_back({std::to_string(s) + "-" + std::to_string(i), "seg" + std::to_string(s) + " doc" + std::to_string(i)});
      }
      DeleteCursor cursor = queue.cursor();
      const Opstamp first = stamper.stamp();
      for (std::size_t i = 1; i < docs.size(); ++i) (void)stamper.stamp();
      cursor.skip_to(first);
      entries.emplace_back(write_segment(t.index, docs, first).meta(), cursor, std::nullopt);
      if (s == 3) delete_term(fields.text, "doc1");
    }
    for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) delete_term(fields.id, std::to_string(s) + "-0");
    delete_term(fields.text, "doc4");
  }

  std::vector<DocId> alive_docs(const SegmentEntry& entry) const {
    auto reader = SegmentReader::open(t.index.segment(entry.meta));
    EXPECT_TRUE(reader.has_value());
    std::vector<DocId> out;
    for (const DocId doc : reader->doc_ids_alive()) out.push_back(doc);
    return out;
  }
};

TEST(AdvanceDeletesOfSegmentsConcurrency, EverySegmentEndsAsAppliedAloneWhateverTheThreadCount) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, NUM_SEGMENTS, std::size_t{64}}) {
    ManySegments m;
    const Opstamp target = m.stamper.stamp();
    ASSERT_TRUE(advance_deletes_of_segments(m.t.index, m.entries, target, threads).has_value()) << threads;
    for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) {
      const std::vector<DocId> expected = s <= 3 ? std::vector<DocId>{2, 3} : std::vector<DocId>{1, 2, 3};
      EXPECT_EQ(m.alive_docs(m.entries[s]), expected) << threads << " threads, segment " << s;
      EXPECT_EQ(m.entries[s].meta.num_deleted_docs(), DOCS_PER_SEGMENT - expected.size()) << threads;
      EXPECT_EQ(m.entries[s].meta.delete_opstamp(), target) << threads;
      EXPECT_EQ(m.entries[s].delete_cursor.get(), nullptr) << threads << ": every deletion applied";
    }
  }
}

TEST(AdvanceDeletesOfSegmentsConcurrency, TheFirstFailingEntryGivesTheError) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    ManySegments m;
    // The delete file of every segment cannot be opened: the error is the
    // one of the first entry, as the one-at-a-time loop reports it.
    m.t.faults->fail_open_write_suffix = ".del";
    auto applied = advance_deletes_of_segments(m.t.index, m.entries, m.stamper.stamp(), threads);
    ASSERT_FALSE(applied.has_value()) << threads;
    EXPECT_EQ(applied.error().kind(), TessaryError::Kind::OpenWriteError) << threads;
    EXPECT_NE(applied.error().to_string().find(m.entries[0].meta.id().uuid_string()), std::string::npos)
        << threads << ": " << applied.error().to_string();
  }
}

// A weight that only deletions use: a commit never scores or explains it.
class DeletionOnlyWeight : public query::Weight {
 public:
  TessaryResult<std::unique_ptr<query::Scorer>> scorer(const SegmentReader&, query::Score) const override {
    throw std::logic_error("no scorer");
  }
  TessaryResult<scoring::Explanation> explain(const SegmentReader&, DocId) const override {
    throw std::logic_error("no explanation");
  }
};

// A deletion that throws, as a broken invariant does.
class ThrowingWeight final : public DeletionOnlyWeight {
 public:
  TessaryResult<void> for_each_no_score(const SegmentReader&, query::DocBlockCallback) const override {
    throw std::logic_error("broken deletion");
  }
};

TEST(AdvanceDeletesOfSegmentsConcurrency, AnExceptionOnAHelperThreadReachesTheCaller) {
  ManySegments m;
  m.queue.push_stamped(m.stamper, std::make_shared<ThrowingWeight>());
  EXPECT_THROW((void)advance_deletes_of_segments(m.t.index, m.entries, m.stamper.stamp(), 4), std::logic_error);
}

// A deletion that notes the threads it runs on and matches nothing.
class ThreadNotingWeight final : public DeletionOnlyWeight {
 public:
  TessaryResult<void> for_each_no_score(const SegmentReader&, query::DocBlockCallback) const override {
    const std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    return {};
  }
  std::set<std::thread::id> threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> threads_;
};

// Once every segment was opened for a commit's deletions (and not given a
// new delete file since), a commit of a few more deletions applies them on
// the calling thread: starting helpers would cost more than the lookups.
// Many deletions use the helpers again, with the same outcome.
TEST(AdvanceDeletesOfSegmentsConcurrency, AFewDeletionsOverSegmentsKeptOpenRunOnTheCallingThread) {
  ManySegments m;
  ASSERT_TRUE(advance_deletes_of_segments(m.t.index, m.entries, m.stamper.stamp(), 4).has_value());
  m.queue.push_stamped(m.stamper, std::make_shared<ThreadNotingWeight>());
  ASSERT_TRUE(advance_deletes_of_segments(m.t.index, m.entries, m.stamper.stamp(), 4).has_value());
  auto noting = std::make_shared<ThreadNotingWeight>();
  for (std::size_t i = 0; i < LIGHT_DELETIONS; ++i) m.queue.push_stamped(m.stamper, noting);
  ASSERT_TRUE(advance_deletes_of_segments(m.t.index, m.entries, m.stamper.stamp(), 4).has_value());
  EXPECT_EQ(noting->threads(), std::set<std::thread::id>{std::this_thread::get_id()});

  const std::vector<DocId> before = m.alive_docs(m.entries[6]);
  for (std::size_t i = 0; i <= LIGHT_DELETIONS; ++i) m.queue.push_stamped(m.stamper, noting);
  const Opstamp target = m.stamper.stamp();
  ASSERT_TRUE(advance_deletes_of_segments(m.t.index, m.entries, target, 4).has_value());
  for (SegmentEntry& entry : m.entries) EXPECT_EQ(entry.delete_cursor.get(), nullptr);
  EXPECT_EQ(m.alive_docs(m.entries[6]), before);
}

}  // namespace
}  // namespace tessary::indexer
