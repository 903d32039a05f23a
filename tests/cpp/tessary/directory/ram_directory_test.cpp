// The in-memory directory's own behaviour: publishing on flush, the generic
// lock protocol's retries, and broadcasts on writes of meta.json.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::bytes_of;
using testing::eventually;
using testing::text_of;

// A failed read becomes "<missing>", which keeps an absent file apart from an empty one, for which
// the result is "".
std::string content_of(const Directory& directory, const std::string& path) {
  auto bytes = directory.atomic_read(path);
  return bytes ? text_of(*bytes) : std::string("<missing>");
}

TEST(RamDirectoryTest, WriterPublishesOnlyAtFlushAndLosesTheRestWhenDropped) {
  RamDirectory directory;
  {
    auto writer = directory.open_write("f");
    ASSERT_TRUE(writer);
    // The inner writer is taken out of the one that open_write returned, so that the write_all and
    // flush calls below act on the file's own writer.
    auto inner = std::move(*writer).into_inner();
    ASSERT_TRUE(inner);
    std::unique_ptr<TerminatingWrite> file = std::move(*inner);
    ASSERT_TRUE(file->write_all(bytes_of("abc")));
    // Empty and not "<missing>": open_write has already created the file, but the three bytes
    // written are not visible yet.
    EXPECT_EQ(content_of(directory, "f"), "");
    ASSERT_TRUE(file->flush());
    EXPECT_EQ(content_of(directory, "f"), "abc");
    // These bytes are never flushed. The writer is destroyed at the end of the block, and the
    // content must still be "abc" afterwards, so destruction does not publish.
    ASSERT_TRUE(file->write_all(bytes_of("def")));
    EXPECT_EQ(content_of(directory, "f"), "abc");
  }
  EXPECT_EQ(content_of(directory, "f"), "abc");
}

TEST(RamDirectoryTest, DebugTextAndSyncDirectory) {
  RamDirectory directory;
  EXPECT_EQ(directory.fmt(), "RamDirectory");
  EXPECT_TRUE(directory.sync_directory());
}

TEST(RamDirectoryTest, PathsCompareComponentWise) {
  RamDirectory directory;
  ASSERT_TRUE(directory.atomic_write("a/b", bytes_of("x")));
  // Leading dot, doubled slash and trailing slash all vanish when the path is split into its
  // components a and b. The result is compared with true because testing it alone would only show
  // that the lookup succeeded, even if its answer was false.
  EXPECT_EQ(directory.exists("./a//b/"), true);
  EXPECT_EQ(content_of(directory, "a/./b"), "x");
}

TEST(RamDirectoryTest, BlockingLockGivesUpAfterItsRetries) {
  RamDirectory directory;
  // Three retries 1 ms apart replace the default for a blocking lock, whose 100 waits of 100 ms
  // would hold this test up for about ten seconds.
  directory.set_lock_retry_policy_for_blocking(RetryPolicy{3, 1});
  auto held = directory.acquire_lock(META_LOCK);
  ASSERT_TRUE(held);
  // The first lock is held to the end of the test, so no retry can succeed and the call has to run
  // out of attempts.
  auto second = directory.acquire_lock(META_LOCK);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_lock_busy());
}

TEST(RamDirectoryTest, ReleasedLockRemovesItsFile) {
  RamDirectory directory;
  { auto held = directory.acquire_lock(INDEX_WRITER_LOCK); }
  // In this directory the lock is the file itself. If releasing left it behind, the next attempt
  // would find the lock taken, although nobody holds it.
  EXPECT_EQ(directory.exists(".tessary-writer.lock"), false);
  EXPECT_TRUE(directory.acquire_lock(INDEX_WRITER_LOCK));
}

TEST(RamDirectoryTest, GenericLockMakesOneAttemptPlusItsRetries) {
  // A lock file that never goes away: 1 + retries attempts, then LockBusy.
  auto shared = std::make_shared<testing::RecordingDirectory::Shared>();
  testing::RecordingDirectory directory(shared);
  // The lock file is written by hand, so no lock object exists that would remove it. atomic_write
  // has its own counter and leaves open_writes untouched.
  ASSERT_TRUE(directory.atomic_write(".tessary-meta.lock", {}));
  for (std::uint32_t retries : {0u, 3u}) {
    shared->open_writes = 0;
    // The free function is called directly because RecordingDirectory::acquire_lock forwards to
    // the inner directory, where the attempts to create the file would bypass the counter. A wait
    // of 0 ms keeps the retries quick.
    auto result = acquire_lock_with_lock_file(directory, META_LOCK, RetryPolicy{retries, 0});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_lock_busy());
    // With 0 retries one attempt is counted, with 3 retries four.
    EXPECT_EQ(shared->open_writes.load(), static_cast<int>(retries) + 1);
  }
  // The default policies: a blocking lock makes 101 attempts 100 ms apart,
  // a non-blocking one a single attempt.
  EXPECT_EQ(RetryPolicy::for_lock(META_LOCK).num_retries, 100u);
  EXPECT_EQ(RetryPolicy::for_lock(META_LOCK).wait_in_ms, 100u);
  EXPECT_EQ(RetryPolicy::for_lock(INDEX_WRITER_LOCK).num_retries, 0u);
}

TEST(RamDirectoryTest, AtomicWriteOfMetaJsonBroadcastsWithoutWaiting) {
  RamDirectory directory;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto handle = directory.watch(WatchCallback([&] {
    // Blocks until the writer has returned: proves that atomic_write does
    // not wait for callbacks, and that callbacks may use the directory.
    while (!release.load()) std::this_thread::yield();
    (void)directory.exists("meta.json");
    calls.fetch_add(1);
  }));
  ASSERT_TRUE(handle);
  // This write must stay silent: the counts below allow for one call per write of meta.json and
  // none for other files.
  ASSERT_TRUE(directory.atomic_write("other.json", bytes_of("x")));
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  release = true;
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST(RamDirectoryTest, DroppedWatchHandleIsNotCalled) {
  RamDirectory directory;
  std::atomic<int> calls{0};
  { auto handle = directory.watch(WatchCallback([&] { calls.fetch_add(1); })); }
  // A live subscriber shows when the broadcast has run. Callbacks run in the background, so
  // checking the dropped one right after the write would pass even if its call were still to come.
  std::atomic<int> witness{0};
  auto live = directory.watch(WatchCallback([&] { witness.fetch_add(1); }));
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_TRUE(eventually([&] { return witness.load() == 1; }));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tessary
