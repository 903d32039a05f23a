// Watch callbacks, the meta-file checksum and the polling watcher. Waits
// poll for events with generous deadlines; nothing asserts a duration.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessary/src/directory/file_watcher.h"
#include "tessary/src/directory/meta_checksum.h"
#include "tessary/src/directory/watch_callback.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::eventually;
using testing::TempDir;
using testing::replace_file;
using testing::write_file;

// Records the order in which callbacks ran.
struct CallLog {
  // Guards calls, which callback threads append to while the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> calls;

  // The callback keeps a pointer to this log, so the log must outlive it. The tests declare their
  // handles after the log, and the handles are therefore destroyed first.
  WatchCallback recorder(std::string name) {
    return WatchCallback([this, name = std::move(name)] {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(name);
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while further callbacks are
  // still being recorded.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

TEST(WatchCallbackListTest, BroadcastRunsLiveCallbacksInSubscriptionOrder) {
  WatchCallbackList list;
  CallLog log;
  WatchHandle a = list.subscribe(log.recorder("a"));
  WatchHandle b = list.subscribe(log.recorder("b"));
  WatchHandle c = list.subscribe(log.recorder("c"));
  // wait returns only after the callbacks have run, so the log is complete and needs no polling.
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WatchCallbackListTest, DroppedHandleIsNeverCalledAndItsEntryIsRemoved) {
  WatchCallbackList list;
  CallLog log;
  WatchHandle a = list.subscribe(log.recorder("a"));
  // Held in an optional so that this one handle can be dropped in the middle of the test.
  std::optional<WatchHandle> b = list.subscribe(log.recorder("b"));
  WatchHandle c = list.subscribe(log.recorder("c"));
  WatchHandle copy_of_c = c;
  b.reset();
  // Dropping a handle leaves its entry in the list; the next broadcast removes it. The count is
  // therefore still 3 here and 2 after the broadcast.
  EXPECT_EQ(list.num_entries(), 3u);
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.num_entries(), 2u);
  // The last entry moved into the freed place.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"a", "c"}));
  c = WatchHandle();
  ASSERT_TRUE(list.broadcast().wait());  // copy_of_c keeps c subscribed
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"a", "c", "a", "c"}));
}

TEST(WatchCallbackListTest, WithoutLiveCallbackBroadcastCompletesAtOnce) {
  WatchCallbackList list;
  { WatchHandle dropped = list.subscribe(WatchCallback([] { FAIL() << "a dropped callback ran"; })); }
  // The only entry belongs to a dropped handle, so there is nothing to run. The result must still
  // complete, as a waiter would otherwise hang, and the stale entry is pruned on the way.
  auto result = list.broadcast();
  EXPECT_TRUE(std::move(result).wait());
  EXPECT_EQ(list.num_entries(), 0u);
}

TEST(WatchCallbackListTest, ThrowingCallbackSkipsTheRestAndTheWaiterGetsSystemError) {
  WatchCallbackList list;
  CallLog log;
  std::atomic<bool> fail{true};
  WatchHandle first = list.subscribe(WatchCallback([&] {
    if (fail.load()) throw std::runtime_error("callback failure");
  }));
  WatchHandle second = list.subscribe(log.recorder("second"));
  // The exception does not escape from the callback thread; it reaches the waiter as an error
  // value with a fixed text that does not include the callback's own message.
  auto failed = list.broadcast().wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "System error.'One of the callback panicked.'");
  // The second callback comes after the throwing one in subscription order, so it was skipped.
  EXPECT_TRUE(log.snapshot().empty());
  // The next change calls both again.
  fail = false;
  EXPECT_TRUE(list.broadcast().wait());
  // One entry, although two broadcasts ran: the first was cut short, and the callback that used to
  // throw records nothing.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"second"}));
}

TEST(WatchCallbackListTest, CallbacksRunOnTheirOwnNamedThread) {
  WatchCallbackList list;
  std::string name;
  std::thread::id id;
  WatchHandle handle = list.subscribe(WatchCallback([&] {
    // Linux limits a thread name to 15 characters plus the terminating zero, and "watch-callbacks"
    // uses exactly 15. A longer name could not be compared in full here.
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
    id = std::this_thread::get_id();
  }));
  ASSERT_TRUE(list.broadcast().wait());
  // The callback's plain variables can be read without a lock because wait returned only after the
  // callback had finished.
  EXPECT_EQ(name, "watch-callbacks");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(WatchCallbackListTest, CallbackMayBroadcastAndSubscribeOnTheSameList) {
  WatchCallbackList list;
  std::atomic<int> nested_done{0};
  std::vector<WatchHandle> added;
  std::mutex added_mutex;
  WatchHandle handle = list.subscribe(WatchCallback([&] {
    std::lock_guard<std::mutex> lock(added_mutex);
    // Subscribes on the first run only, so the second broadcast does not add another callback.
    // Subscribing from inside a callback would deadlock if the list held its own lock while
    // running callbacks.
    if (added.empty()) {
      added.push_back(list.subscribe(WatchCallback([&] { nested_done.fetch_add(1); })));
    }
  }));
  ASSERT_TRUE(list.broadcast().wait());
  ASSERT_TRUE(list.broadcast().wait());
  // The callback added during the first broadcast runs in the second one only; had it joined the
  // broadcast that was already under way, the count would be 2.
  EXPECT_EQ(nested_done.load(), 1);
}

struct ChecksumCase {
  const char* name;
  std::string a;
  std::string b;
  bool same;
};

TEST(MetaFileChecksumTest, LineBreaksTakeNoPartInTheChecksum) {
  // A line feed is dropped together with one carriage return directly before it, and the rest is
  // content. "ab\ncd" and "abc\nd" both come down to "abcd". "a\r\r\nb" loses its line feed and
  // one of two carriage returns, leaving "a\rb". In "abc\r" no line feed follows, so the carriage
  // return counts.
  const std::vector<ChecksumCase> cases = {
      {"identical", "{\"a\":1}\n", "{\"a\":1}\n", true},
      {"crlf against lf", "{\n\"a\":1\n}\n", "{\r\n\"a\":1\r\n}\r\n", true},
      {"final line feed added", "{\"a\":1}", "{\"a\":1}\n", true},
      {"content changed", "{\"a\":1}\n", "{\"a\":2}\n", false},
      {"line split elsewhere", "ab\ncd", "abc\nd", true},
      {"lone cr is content", "ab\rcd", "abcd", false},
      {"cr before final eof kept", "abc\r", "abc", false},
      {"double cr keeps one", "a\r\r\nb", "a\rb", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.file("a"), c.a);
    write_file(dir.file("b"), c.b);
    auto sa = meta_file_checksum(dir.file("a"));
    auto sb = meta_file_checksum(dir.file("b"));
    // Both values are checked for presence before they are dereferenced; the case name tells which
    // row failed.
    ASSERT_TRUE(sa.has_value()) << c.name;
    ASSERT_TRUE(sb.has_value()) << c.name;
    EXPECT_EQ(*sa == *sb, c.same) << c.name;
  }
}

TEST(MetaFileChecksumTest, IsTheCrcOfTheLinesJoined) {
  TempDir dir;
  // The lines are "a" and "bc", which joined without their breaks give "abc".
  write_file(dir.file("m"), "a\r\nbc\n");
  // CRC-32 of "abc".
  EXPECT_EQ(meta_file_checksum(dir.file("m")), std::optional<std::uint32_t>(0x352441C2u));
}

TEST(MetaFileChecksumTest, UnreadableOrInvalidUtf8FileHasNoChecksum) {
  TempDir dir;
  EXPECT_FALSE(meta_file_checksum(dir.file("missing")).has_value());
  // The path of a folder exists but cannot be read as a file, so it ends like a missing one: no
  // checksum.
  EXPECT_FALSE(meta_file_checksum(dir.path()).has_value());
  // The byte C3 opens a two-byte character, but "(" is not a continuation byte, so the second line
  // is invalid although the first is fine.
  write_file(dir.file("bad"), "ok\n\xC3(\n");
  EXPECT_FALSE(meta_file_checksum(dir.file("bad")).has_value());
  // E2 82 are the first two bytes of a three-byte character that the end of the file cuts off.
  write_file(dir.file("cut"), "ok\xE2\x82");
  EXPECT_FALSE(meta_file_checksum(dir.file("cut")).has_value());
}

TEST(MetaFileChecksumTest, MultiByteCharacterAcrossReadBoundaryIsValid) {
  TempDir dir;
  // The euro sign's three bytes straddle the 8 KiB read boundary.
  std::string content(8191, 'x');
  // After 8191 filler bytes, E2 is the last byte of the first 8192 and the other two open the next
  // block. A check that treated each block on its own would reject this valid text.
  content += "\xE2\x82\xAC";
  content += std::string(100, 'y');
  write_file(dir.file("m"), content);
  EXPECT_TRUE(meta_file_checksum(dir.file("m")).has_value());
}

class FileWatcherTest : public ::testing::Test {
 protected:
  // The polling interval handed to most watchers here, short enough that waiting for several polls
  // takes little time.
  static constexpr std::chrono::milliseconds FAST{10};

  std::string meta() const { return dir_.file("meta.json"); }

  // Waits until the watcher has completed `n` more polls than now.
  static bool wait_polls(const FileWatcher& watcher, std::uint64_t n) {
    // The target is relative to the polls completed so far. A poll already under way at the call
    // may have read the file before the test changed it, yet counts towards n; ask for more than
    // one when a change has to be noticed.
    const std::uint64_t target = watcher.num_polls() + n;
    return eventually([&] { return watcher.num_polls() >= target; });
  }

  // Each test gets a fixture object of its own and so a fresh folder. Members are destroyed after
  // the test body's locals, so a watcher in the body is gone before its folder is.
  TempDir dir_;
};

TEST_F(FileWatcherTest, FirstPollBroadcastsEvenWithoutAChange) {
  replace_file(meta(), "{}\n");
  FileWatcher watcher(meta(), FAST);
  std::atomic<int> calls{0};
  // The handle is declared after the counter and is destroyed before it. Dropping it waits for a
  // running callback, so the callback cannot touch a counter that no longer exists.
  auto handle = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
  ASSERT_TRUE(handle);
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  // Three more polls of an unchanged file give a repeated broadcast the chance to appear; without
  // this wait the check below would prove little.
  ASSERT_TRUE(wait_polls(watcher, 3));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FileWatcherTest, MissingFileIsSilentUntilItAppears) {
  FileWatcher watcher(meta(), FAST);
  std::atomic<int> calls{0};
  auto handle = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(wait_polls(watcher, 3));
  EXPECT_EQ(calls.load(), 0);
  replace_file(meta(), "{}\n");
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

TEST_F(FileWatcherTest, IdenticalAndLineBreakOnlyRewritesStaySilent) {
  replace_file(meta(), "{\n  \"opstamp\": 1\n}");
  FileWatcher watcher(meta(), FAST);
  std::atomic<int> calls{0};
  auto handle = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
  ASSERT_TRUE(handle);
  // The broadcast of the first poll has to be over before the rewrites start, so that any further
  // call can only come from one of them.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The texts are the original itself, the same with CR LF breaks, and the same with a final line
  // feed added. Without line breaks all three give the same single line, hence the same checksum.
  for (const char* same : {"{\n  \"opstamp\": 1\n}", "{\r\n  \"opstamp\": 1\r\n}", "{\n  \"opstamp\": 1\n}\n"}) {
    replace_file(meta(), same);
    ASSERT_TRUE(wait_polls(watcher, 3));
    EXPECT_EQ(calls.load(), 1) << same;
  }
  replace_file(meta(), "{\n  \"opstamp\": 2\n}");
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST_F(FileWatcherTest, SubscribersRunInOrderAndAFailureSkipsTheNextOne) {
  replace_file(meta(), "1\n");
  FileWatcher watcher(meta(), FAST);
  CallLog log;
  std::atomic<bool> fail{true};
  auto first = watcher.watch(WatchCallback([&] {
    // The name is logged before the throw, so a failing run leaves an entry too.
    log.recorder("first")();
    if (fail.load()) throw std::runtime_error("first fails");
  }));
  auto second = watcher.watch(log.recorder("second"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 1; }));
  fail = false;
  // The content has to differ, since rewriting the same text would cause no broadcast.
  replace_file(meta(), "2\n");
  // One entry from the failing run plus two from the complete one make three.
  ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 3; }));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"first", "first", "second"}));
}

TEST_F(FileWatcherTest, ThreadsAreJoinedWhenTheWatcherIsDestroyed) {
  const std::string name = "thread-tessary-";
  // The count covers the whole process, so the test first makes sure that no watcher thread of an
  // earlier test remains; otherwise the count of 1 below would mean nothing.
  ASSERT_EQ(testing::count_threads_named(name), 0u);
  replace_file(meta(), "{}\n");
  std::atomic<int> calls{0};
  {
    FileWatcher watcher(meta());
    auto handle = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
    ASSERT_TRUE(handle);
    // The thread names itself once it runs.
    EXPECT_TRUE(eventually([&] { return testing::count_threads_named(name) == 1u; }));
    // Waiting for the first call fixes the count at 1 before the watcher is destroyed; otherwise
    // it could go before its first poll.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  }
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named(name), 0u);
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("watch-callbacks"), 0u);
  // No thread is left that could poll the file, so the count can be checked right after this
  // change without waiting.
  replace_file(meta(), "changed\n");
  // No callback after the watcher is gone, even though a handle never was.
  EXPECT_EQ(calls.load(), 1);
}

// A callback that drops the last owner of the watcher (as one dropping the
// last handle of a directory does) neither deadlocks nor leaves a thread.
TEST_F(FileWatcherTest, WatcherDestroyedByItsOwnCallbackEndsItsThreads) {
  replace_file(meta(), "{}\n");
  auto watcher = std::make_shared<FileWatcher>(meta(), FAST);
  // The callback shares a pointer to the owning pointer, so resetting it inside the callback gives
  // up real ownership. Once the test has reset its own pointer, the callback's reset is the last
  // and destroys the watcher from within its own callback.
  auto owner = std::make_shared<std::shared_ptr<FileWatcher>>(watcher);
  std::promise<void> dropped;
  auto handle = watcher->watch(WatchCallback([owner, &dropped] {
    // A second run finds the owner empty and does nothing; setting the promise twice would throw.
    if (*owner) {
      owner->reset();
      dropped.set_value();
    }
  }));
  ASSERT_TRUE(handle);
  watcher.reset();
  dropped.get_future().wait();
  // A thread cannot join itself, so after a destruction from inside the callback the threads may
  // end a little later. The counts are therefore polled.
  EXPECT_TRUE(eventually([] {
    return testing::count_threads_named("thread-tessary-") == 0u &&
           testing::count_threads_named("watch-callbacks") == 0u;
  }));
}

TEST_F(FileWatcherTest, SecondWatchStartsNoSecondThread) {
  const std::string name = "thread-tessary-";
  ASSERT_EQ(testing::count_threads_named(name), 0u);
  const std::size_t before = 0;
  // meta.json does not exist yet, so the polls stay silent while the two subscriptions are made.
  FileWatcher watcher(meta(), FAST);
  std::atomic<int> calls{0};
  auto a = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
  auto b = watcher.watch(WatchCallback([&] { calls.fetch_add(1); }));
  ASSERT_TRUE(a && b);
  // Created only now, so that the first broadcast finds both subscribers.
  replace_file(meta(), "{}\n");
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  EXPECT_EQ(testing::count_threads_named(name), before + 1);
}

}  // namespace
}  // namespace tessary
