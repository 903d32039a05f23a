// The index reader: generations and their ids, reload policies, failed
// reloads (the meta lock refused among them), and searchers that outlive a
// reload.
#include "tessary/src/reader/index_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"
#include "tests/cpp/tessary/reader/reader_test_util.h"

namespace tessary {
namespace {

using reader_testing::count_hits;
using search_testing::body_schema;
using search_testing::commit;
using search_testing::write_segment;

// Exercises the reader through small in-memory indexes. Most tests write segments by hand, commit
// a chosen list of them and compare generation ids and hit counts before and after a reload. The
// ids are the main evidence: building a reader takes 0, and later ids show which reloads got far
// enough to draw one, even when they failed. This helper builds a reader that moves only on
// reload(), which keeps those ids predictable; only the test of the default policy waits for a
// background reload.
IndexReader manual_reader(const Index& index) {
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::move(*reader);
}

TEST(IndexReaderBuilder, Defaults) {
  const Index index = Index::create_in_ram(body_schema());
  IndexReaderBuilder builder = index.reader_builder();
  EXPECT_EQ(builder.reload_policy(), ReloadPolicy::OnCommitWithDelay);
  EXPECT_TRUE(builder.warmers().empty());
  EXPECT_EQ(builder.num_warming_threads(), 1u);
  EXPECT_EQ(builder.doc_store_cache_num_blocks(), 100u);
  // The builder's index is another handle on the same index, so tokenizers registered through
  // either one are seen by both.
  EXPECT_TRUE(builder.index().tokenizers().shares_registry_with(index.tokenizers()));
  // Given an argument, the same name sets the policy and returns the builder, so calls can be
  // chained.
  EXPECT_EQ(builder.reload_policy(ReloadPolicy::Manual).reload_policy(), ReloadPolicy::Manual);
}

TEST(IndexReaderBuilder, DocStoreCacheSizeReachesEveryStoreReader) {
  const Index index = Index::create_in_ram(body_schema());
  commit(index, {write_segment(index, {"a b", "a"})}, 1);
  // The same document read twice: a second read is a cache hit only when
  // the store reader was given room for a block.
  for (const std::size_t num_blocks : {std::size_t{0}, std::size_t{1}, std::size_t{1024}}) {
    auto reader =
        index.reader_builder().reload_policy(ReloadPolicy::Manual).doc_store_cache_num_blocks(num_blocks).try_into();
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const Searcher searcher = reader->searcher();
    ASSERT_TRUE(searcher.doc(DocAddress{0, 0}).has_value());
    // Documents 0 and 1 share one store block. With no room in the cache both reads miss; with
    // room for one block the first read misses and the second hits.
    ASSERT_TRUE(searcher.doc(DocAddress{0, 1}).has_value());
    const store::StoreReader& store = searcher.inner()->store_readers()[0];
    EXPECT_EQ(store.cache_hits(), num_blocks == 0 ? 0u : 1u) << num_blocks << " blocks";
    EXPECT_EQ(store.cache_misses(), num_blocks == 0 ? 2u : 1u) << num_blocks << " blocks";
  }
}

TEST(IndexReader, EmptyIndexGivesGenerationZeroWithoutSegments) {
  const Index index = Index::create_in_ram(body_schema());
  const IndexReader reader = manual_reader(index);
  const Searcher searcher = reader.searcher();
  // Building the reader already loads a searcher and draws id 0, with no commit needed.
  EXPECT_EQ(searcher.generation().generation_id(), 0u);
  EXPECT_TRUE(searcher.generation().segments().empty());
  EXPECT_TRUE(searcher.segment_readers().empty());
  EXPECT_EQ(count_hits(searcher, "a"), 0u);
}

TEST(IndexReader, ManualReloadsDrawIdsAndShowCommitsOnlyWhenAsked) {
  const Index index = Index::create_in_ram(body_schema());
  const SegmentMeta first = write_segment(index, {"a b", "a"});
  commit(index, {first}, 1);
  const IndexReader reader = manual_reader(index);
  const Searcher before = reader.searcher();
  EXPECT_EQ(before.generation().generation_id(), 0u);
  EXPECT_EQ(count_hits(before, "a"), 2u);

  const SegmentMeta second = write_segment(index, {"a c"});
  commit(index, {first, second}, 2);
  // Leaves time for a background reload to show itself, if there were one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);  // nothing watches under Manual
  EXPECT_EQ(count_hits(reader.searcher(), "a"), 2u);

  ASSERT_TRUE(reader.reload().has_value());
  // The second reload finds nothing new and still draws an id: the two calls take 1 and 2.
  ASSERT_TRUE(reader.reload().has_value());
  const Searcher after = reader.searcher();
  EXPECT_EQ(after.generation().generation_id(), 2u);
  EXPECT_EQ(after.generation().segments().size(), 2u);
  EXPECT_EQ(count_hits(after, "a"), 3u);
  EXPECT_EQ(after.segment_readers()[0].segment_id(), first.id());  // meta.json order

  // The old searcher still answers from its own generation, stored
  // documents included, and is listed while it lives.
  EXPECT_EQ(count_hits(before, "a"), 2u);
  auto doc = before.doc(DocAddress{0, 1});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->get_all(search_testing::BODY).at(0).as_value().as_str(), "a");
  std::vector<std::uint64_t> live;
  for (const TrackedGeneration& g : reader.live_generations()) live.push_back(g->generation_id());
  // Generation 1 is missing because the second reload replaced its searcher and nobody else held
  // it. Generation 0 lives on through the variable before.
  EXPECT_EQ(live, (std::vector<std::uint64_t>{0, 2}));
}

// A reload keeps the reader of a segment it already had, unless its
// deletes changed: the kept reader is the same (its opened inverted index is
// shared), a segment with new deletes is read again and counts them.
TEST(IndexReader, ReloadKeepsTheReadersOfUnchangedSegments) {
  using search_testing::with_deletes;
  const Index index = Index::create_in_ram(body_schema());
  const SegmentMeta kept = write_segment(index, {"a b", "a"});
  const SegmentMeta pruned = write_segment(index, {"a", "a c"});
  commit(index, {kept, pruned}, 1);
  const IndexReader reader = manual_reader(index);
  const Searcher before = reader.searcher();
  ASSERT_EQ(count_hits(before, "a"), 4u);

  const SegmentMeta added = write_segment(index, {"a"});
  // Drops document 0 of the second segment and adds a segment with one hit: 2 + 1 + 1 makes 4
  // again, so the hit count alone cannot show the change. The num_docs checks below do.
  commit(index, {kept, with_deletes(index, pruned, {0}, 2), added}, 2);
  ASSERT_TRUE(reader.reload().has_value());
  const Searcher after = reader.searcher();
  ASSERT_EQ(after.segment_readers().size(), 3u);
  EXPECT_EQ(count_hits(after, "a"), 4u);
  EXPECT_EQ(count_hits(before, "a"), 4u);
  const auto index_of = [](const Searcher& searcher, std::size_t ord) {
    return searcher.segment_readers()[ord].inverted_index(search_testing::BODY).value();
  };
  EXPECT_EQ(after.segment_readers()[0].segment_id(), kept.id());
  // Compares the opened indexes themselves, not their contents: equal means the reader was carried
  // over, unequal that the segment was opened again.
  EXPECT_EQ(index_of(after, 0), index_of(before, 0));
  EXPECT_EQ(after.segment_readers()[1].segment_id(), pruned.id());
  EXPECT_NE(index_of(after, 1), index_of(before, 1));
  EXPECT_EQ(after.segment_readers()[1].num_docs(), 1u);
  EXPECT_EQ(before.segment_readers()[1].num_docs(), 2u);
}

TEST(IndexReader, FailedReloadKeepsTheCurrentSearcher) {
  const Index index = Index::create_in_ram(body_schema());
  const SegmentMeta first = write_segment(index, {"a"});
  commit(index, {first}, 1);
  const IndexReader reader = manual_reader(index);

  const SegmentMeta broken = write_segment(index, {"a b"});
  // The file goes away before the commit, so the committed list names a segment whose postings
  // cannot be opened.
  ASSERT_TRUE(index.directory().delete_file(broken.relative_path(SegmentComponent::Postings)).has_value());
  commit(index, {first, broken}, 2);
  const auto reloaded = reader.reload();
  ASSERT_FALSE(reloaded.has_value());
  // This failure comes before an id is drawn. The last part of the test proves it: with 0 for the
  // first searcher and 1 for the store failure, the good reload gets 2.
  EXPECT_EQ(reloaded.error().kind(), TessaryError::Kind::OpenReadError);
  const Searcher current = reader.searcher();
  EXPECT_EQ(current.generation().generation_id(), 0u);
  EXPECT_EQ(count_hits(current, "a"), 1u);

  // A document store that cannot be opened fails the reload as IoError,
  // after the generation drew its id.
  const SegmentMeta bad_store = write_segment(index, {"a"});
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  segment_reader_testing::replace_file(index, bad_store.relative_path(SegmentComponent::Store), garbage);
  commit(index, {first, bad_store}, 3);
  const auto store_failure = reader.reload();
  ASSERT_FALSE(store_failure.has_value());
  EXPECT_EQ(store_failure.error().kind(), TessaryError::Kind::IoError);
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);

  // A later good commit is picked up; the store failure consumed id 1.
  commit(index, {first, write_segment(index, {"a"})}, 4);
  ASSERT_TRUE(reader.reload().has_value());
  EXPECT_EQ(reader.searcher().generation().generation_id(), 2u);
  EXPECT_EQ(count_hits(reader.searcher(), "a"), 2u);
}

// The kind is asserted before lock_failure() is dereferenced, so another kind of error ends the
// helper instead of reaching through the pointer.
void expect_lock_failure(const TessaryResult<void>& result) {
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), TessaryError::Kind::LockFailure) << result.error().to_string();
  EXPECT_FALSE(result.error().lock_failure()->message.has_value());
}

TEST(IndexReader, RefusedMetaLockFailsAsLockFailureAndKeepsTheCurrentSearcher) {
  indexer::testing::TestIndex t = indexer::testing::make_index(indexer::testing::Backend::Ram, body_schema());
  const SegmentMeta first = write_segment(t.index, {"a"});
  commit(t.index, {first}, 1);

  // The switch is on while the reader is being built, which shows that the first load takes the
  // meta lock too, not just reload().
  t.faults->fail_meta_lock = true;
  const auto refused = t.index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  // The helper takes a result without a value, so the error is repacked. A reader that was built
  // after all becomes a success, which the helper reports as a failure.
  expect_lock_failure(refused.has_value() ? TessaryResult<void>{} : quorvex::make_error(refused.error()));

  t.faults->fail_meta_lock = false;
  const IndexReader reader = manual_reader(t.index);
  // Committed before the lock is refused again, so the reload has something new it could show: one
  // hit afterwards means the old searcher stayed.
  commit(t.index, {first, write_segment(t.index, {"a"})}, 2);
  t.faults->fail_meta_lock = true;
  expect_lock_failure(reader.reload());
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);
  EXPECT_EQ(count_hits(reader.searcher(), "a"), 1u);

  // The failed reload drew no generation id: ids are drawn once the lock
  // was had and released.
  t.faults->fail_meta_lock = false;
  ASSERT_TRUE(reader.reload().has_value());
  // Here the next id is 1, unlike after a broken document store, where the failed reload had used
  // it up.
  EXPECT_EQ(reader.searcher().generation().generation_id(), 1u);
  EXPECT_EQ(count_hits(reader.searcher(), "a"), 2u);
}

TEST(IndexReader, OnCommitWithDelaySeesCommitsWithoutACall) {
  const Index index = Index::create_in_ram(body_schema());
  auto reader = index.reader_builder().try_into();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(count_hits(reader->searcher(), "a"), 0u);
  commit(index, {write_segment(index, {"a", "a b"})}, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reload happens in the background, so this polls every 5 milliseconds for at most 10
  // seconds. The check after the loop turns a timeout into a failure.
  while (count_hits(reader->searcher(), "a") != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count_hits(reader->searcher(), "a"), 2u);
  // Only a lower bound, since the number of background reloads is not fixed.
  EXPECT_GE(reader->searcher().generation().generation_id(), 1u);
}

TEST(IndexReader, NoWarmingThreadWithoutWarmers) {
  const auto made = search_testing::body_index({{"a"}});
  const IndexReader reader = manual_reader(made.index);
  // Repeated reloads, because a warming thread could be started by a reload as well as by building
  // the reader.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.reload().has_value());
  // Threads are found by name, so these strings must stay the names the warming code uses;
  // otherwise the count is zero whatever runs.
  EXPECT_EQ(quorvex::test_support::count_threads_called("tessary-warm-gc"), 0u);
  EXPECT_EQ(quorvex::test_support::count_threads_called("tessary-warm-0"), 0u);
}

}  // namespace
}  // namespace tessary
