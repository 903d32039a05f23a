// Garbage collection after commits: which files go and which stay (foreign
// files, meta.json, .managed.json, files of segments something still holds),
// a collection without the meta lock, and a random run of commits that checks
// after every collection that each live meta's files exist, that nothing
// unreferenced survives, and that segment readers held across collections
// still return the same postings and stored documents.
#include "tessary/src/indexer/garbage_collection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tests/cpp/tessary/indexer/segment_contents.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::backend_name;
using testing::make_index;
using testing::numbered_docs;
using testing::TestIndex;
using testing::write_segment;

// Drives a segment updater over real segment files and looks at the directory after each commit to
// see what collection removed. A segment's files can be kept by a registration that the commit
// retains or by a Segment object the test still owns, so the lifetime of local variables is part
// of each scenario. Paths are therefore saved as plain strings before a segment is let go, and
// counted afterwards. Each segment is expected to have the six components listed here, which is
// where the 6 in the expectations comes from.
constexpr std::array<SegmentComponent, 6> WRITTEN_COMPONENTS = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store};

// Nothing is pushed to the local queue, so the updater starts with no deletions to apply and the
// file changes come from registrations and commits alone.
SegmentUpdater make_updater(const Index& index) {
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(index, Stamper(0), queue.cursor());
  EXPECT_TRUE(updater.has_value());
  return std::move(*updater);
}

// The cursor has no operations ahead of it, so the entry's deletions are just those recorded in
// the meta passed in.
SegmentEntry entry_of(const SegmentMeta& meta) {
  DeleteQueue queue;
  return SegmentEntry(meta, queue.cursor(), std::nullopt);
}

// Asks the directory inside the fault wrapper, so the answer does not depend on the managed file
// list. A failed lookup is reported as a test failure and counts as absent.
bool exists(const TestIndex& t, const std::string& path) {
  auto found = t.faults->inner->exists(path);
  EXPECT_TRUE(found.has_value()) << path;
  return found.has_value() && *found;
}

bool segment_files_exist(const TestIndex& t, const SegmentMeta& meta) {
  for (const SegmentComponent component : WRITTEN_COMPONENTS) {
    if (!exists(t, meta.relative_path(component))) return false;
  }
  return true;
}

// The parameter picks the directory backend, so each test below runs against both memory and disk.
class GarbageCollection : public ::testing::TestWithParam<Backend> {};

// The paths of a segment's written files (holding these keeps nothing alive).
std::vector<std::string> paths_of(const SegmentMeta& meta) {
  std::vector<std::string> paths;
  for (const SegmentComponent component : WRITTEN_COMPONENTS) paths.push_back(meta.relative_path(component));
  return paths;
}

int count_existing(const TestIndex& t, const std::vector<std::string>& paths) {
  int n = 0;
  for (const std::string& path : paths) n += exists(t, path) ? 1 : 0;
  return n;
}

// Four segments differ in who keeps them: one is registered, one is only held, one is held until
// the second commit, and one is registered with no document left alive.
TEST_P(GarbageCollection, ACommitRemovesExactlyTheManagedFilesNoLiveMetaNames) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  const Segment committed = write_segment(t.index, numbered_docs(2, "c"));
  const Segment held = write_segment(t.index, numbered_docs(2, "h"));
  std::optional<Segment> orphan = write_segment(t.index, numbered_docs(2, "o"));
  std::optional<Segment> emptied = write_segment(t.index, numbered_docs(2, "e"));
  const std::vector<std::string> orphan_files = paths_of(orphan->meta());
  const std::vector<std::string> emptied_files = paths_of(emptied->meta());
  ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(committed.meta()))).wait().has_value());
  // Two deletions on a two-document segment leave nothing alive, so the commit drops it from
  // meta.json.
  ASSERT_TRUE(
      std::move(updater.schedule_add_segment(entry_of(emptied->meta().with_delete_meta(2, 1)))).wait().has_value());
  // The test's own hold has to end before the commit, otherwise the emptied segment's files would
  // stay.
  emptied.reset();

  // A file the engine did not write, and a managed one removed by hand.
  auto foreign = t.faults->inner->open_write("notes.txt");
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*foreign)).has_value());
  // Opened through the index's directory, this file enters the managed list; deleting it through
  // the inner directory below leaves the list entry behind. The foreign file took the opposite
  // path and was never listed.
  auto by_hand = t.index.directory().open_write("gone.idx");
  ASSERT_TRUE(by_hand.has_value());
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*by_hand)).has_value());
  ASSERT_TRUE(t.faults->inner->delete_file("gone.idx").has_value());
  ASSERT_TRUE(t.index.directory().managed_paths().contains("gone.idx"));

  ASSERT_TRUE(std::move(updater.schedule_commit(3, std::nullopt)).wait().has_value());
  EXPECT_EQ(count_existing(t, orphan_files), 6) << "still held by this test";
  EXPECT_EQ(count_existing(t, emptied_files), 0) << "left meta.json and nobody holds it";
  EXPECT_FALSE(t.index.directory().managed_paths().contains("gone.idx")) << "counted as deleted";

  // Dropping the last holder deletes nothing by itself; the files go with the collection that the
  // next commit runs.
  orphan.reset();
  ASSERT_TRUE(std::move(updater.schedule_commit(4, std::nullopt)).wait().has_value());
  EXPECT_EQ(count_existing(t, orphan_files), 0);
  EXPECT_TRUE(segment_files_exist(t, committed.meta()));
  // This segment was never registered and survives both commits only because the local variable is
  // still in scope.
  EXPECT_TRUE(segment_files_exist(t, held.meta()));
  for (const char* kept : {"notes.txt", "meta.json", ".managed.json"}) EXPECT_TRUE(exists(t, kept)) << kept;
  updater.kill();
  updater.shutdown();
}

TEST_P(GarbageCollection, WithoutTheMetaLockNothingIsDeletedAndTheCommitStands) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  std::optional<Segment> orphan = write_segment(t.index, numbered_docs(1));
  const std::vector<std::string> orphan_files = paths_of(orphan->meta());
  // From here on nothing holds the segment, so the failing lock alone keeps its six files in
  // place.
  orphan.reset();
  t.faults->fail_meta_lock = true;
  // Called directly because a commit does not pass the collection's error on; this is where the
  // lock failure can be observed.
  auto gc = garbage_collect_files(updater);
  ASSERT_FALSE(gc.has_value());
  EXPECT_EQ(gc.error().kind(), TessaryError::Kind::LockFailure);
  auto committed = std::move(updater.schedule_commit(2, std::nullopt)).wait();
  ASSERT_TRUE(committed.has_value()) << "a failed collection is not the commit's failure";
  EXPECT_EQ(count_existing(t, orphan_files), 6);
  // The next commit finds the same files, which shows that the failed collections left them on the
  // managed list.
  t.faults->fail_meta_lock = false;
  ASSERT_TRUE(std::move(updater.schedule_commit(3, std::nullopt)).wait().has_value());
  EXPECT_EQ(count_existing(t, orphan_files), 0);
  updater.kill();
  updater.shutdown();
}

// A segment held by the test through a segment reader opened on it, and
// what the reader must keep returning.
// Some keep the segment's meta too, others only the reader: an opened
// reader keeps working after its files were collected.
struct HeldSegment {
  // Empty when only the readers are kept; the segment's files may then be collected while the
  // readers stay in use.
  std::optional<Segment> segment;
  std::shared_ptr<const SegmentReader> reader;
  std::shared_ptr<const InvertedIndexReader> text;
  std::shared_ptr<const store::StoreReader> store;
  testing::FieldTerms terms;
  // Indexed by document id.
  std::vector<std::vector<std::uint8_t>> stored;
};

// On a read error the failure is recorded and an empty vector returned, so the calling loops carry
// on with the remaining documents.
std::vector<std::uint8_t> stored_bytes(const store::StoreReader& store, DocId doc) {
  auto bytes = store.get_document_bytes(doc);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

// The held reader's postings of every term the segment was written with.
testing::FieldTerms read_terms(const HeldSegment& held) {
  const testing::TextSchema fields = testing::text_schema();
  testing::FieldTerms out;
  for (const auto& [key, expected] : held.terms) {
    auto postings = held.text->read_postings(Term::from_field_text(fields.text, key),
                                             IndexRecordOption::WithFreqsAndPositions);
    EXPECT_TRUE(postings.has_value() && postings->has_value()) << key;
    // A term that cannot be read is left out of the result, so the caller's comparison of whole
    // maps fails as well.
    if (!postings || !*postings) continue;
    postings::SegmentPostings& cursor = **postings;
    std::vector<testing::Posting>& list = out[key];
    // The cursor already stands on its first document, so doc() is read before any advance.
    // Frequency and positions belong to the current document and must be taken before moving on.
    for (DocId doc = cursor.doc(); doc != TERMINATED; doc = cursor.advance()) {
      testing::Posting p{doc, cursor.term_freq(), {}};
      cursor.positions(p.positions);
      list.push_back(std::move(p));
    }
  }
  return out;
}

// Must run before the next commit, while the files are certain to exist. The expected contents are
// read through separate readers, so later checks do not compare the held readers with themselves.
HeldSegment hold(const Segment& segment, bool keep_meta) {
  const testing::TextSchema fields = testing::text_schema();
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value());
  HeldSegment held;
  if (keep_meta) held.segment = segment;
  held.reader = std::make_shared<const SegmentReader>(std::move(*reader));
  auto text = held.reader->inverted_index(fields.text);
  EXPECT_TRUE(text.has_value());
  held.text = *text;
  auto store = held.reader->get_store_reader(0);
  EXPECT_TRUE(store.has_value());
  held.store = std::make_shared<const store::StoreReader>(std::move(*store));
  // What the files held at write time, read with the plain readers.
  held.terms = testing::read_field_terms(segment, fields.text, IndexRecordOption::WithFreqsAndPositions);
  const store::StoreReader fresh = testing::open_store(segment);
  // Ascending ids with one entry per document make the vector index equal the document id.
  for (DocId doc = 0; doc < segment.meta().max_doc(); ++doc) held.stored.push_back(stored_bytes(fresh, doc));
  return held;
}

TEST_P(GarbageCollection, RandomCommitsKeepEveryFileALiveMetaNames) {
  TestIndex t = make_index(GetParam());
  SegmentUpdater updater = make_updater(t.index);
  // The fixed seed makes the sequence of segments, holds and releases repeatable, so a failing
  // round can be run again.
  std::mt19937 random(26);
  std::vector<HeldSegment> held;
  Opstamp opstamp = 1;
  const int rounds = GetParam() == Backend::Ram ? 12 : 5;
  for (int round = 0; round < rounds; ++round) {
    const int new_segments = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < new_segments; ++s) {
      const std::size_t docs = 1 + random() % 4;
      // The handle lives for one pass of the loop. Unless the segment is registered or held below,
      // nothing refers to it by the time of the commit.
      const Segment segment = write_segment(t.index, numbered_docs(docs, fmt::format("r{}s", round)));
      switch (random() % 3) {
        case 0:  // registered
          ASSERT_TRUE(std::move(updater.schedule_add_segment(entry_of(segment.meta()))).wait().has_value());
          break;
        case 1:  // registered with every document deleted: leaves at commit
          ASSERT_TRUE(std::move(updater.schedule_add_segment(
                                    entry_of(segment.meta().with_delete_meta(segment.meta().max_doc(), opstamp))))
                          .wait()
                          .has_value());
          break;
        default:  // never registered: an abandoned segment
          break;
      }
      // About half the segments are held, and about half of those keep the meta, which protects
      // the files; the others keep just the open readers.
      if (random() % 2 == 0) held.push_back(hold(segment, random() % 2 == 0));
    }
    // Let go of some held segments.
    for (std::size_t i = held.size(); i-- > 0;) {
      // Walking backwards keeps the erase simple: only entries already visited shift. An empty
      // vector ends the loop at once.
      if (random() % 3 == 0) held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The stamp is raised first, so round 0 registers deletions at opstamp 1 and commits at 2.
    ASSERT_TRUE(std::move(updater.schedule_commit(++opstamp, std::nullopt)).wait().has_value());

    // Taken after the commit has finished, so it describes the state its collection left. The two
    // loops check opposite directions: live metas must have their files, and managed paths must be
    // in this set.
    absl::flat_hash_set<std::string> living = updater.list_files();
    for (const SegmentMeta& meta : t.index.list_all_segment_metas()) {
      EXPECT_TRUE(segment_files_exist(t, meta)) << "round " << round << " " << meta.debug_string();
    }
    for (const std::string& path : t.index.directory().managed_paths()) {
      EXPECT_TRUE(living.contains(path)) << "round " << round << ": " << path << " survived unreferenced";
    }
    // Covers segments held since earlier rounds too, so one reader may be checked after several
    // collections.
    for (const HeldSegment& h : held) {
      EXPECT_EQ(read_terms(h), h.terms) << "round " << round;
      for (DocId doc = 0; doc < h.stored.size(); ++doc) EXPECT_EQ(stored_bytes(*h.store, doc), h.stored[doc]);
    }
  }
  updater.kill();
  updater.shutdown();
}

// Without this the parameterized tests would not run. GoogleTest needs the generated names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, GarbageCollection, ::testing::Values(Backend::Ram, Backend::Disk),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
}  // namespace tessary::indexer
