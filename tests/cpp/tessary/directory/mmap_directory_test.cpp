// The memory-mapped directory's own behaviour: opening folders, the map
// cache, temporary files of atomic writes, flock locks and the watcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tessary/src/directory/mmap_directory.h"
#include "tests/cpp/tessary/directory/mmap_directory_fixture.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::bytes_of;
using testing::eventually;
using testing::TempDir;
using testing::text_of;
using testing::write_file;
using mmap_testing::open_dir;

// Both refusals are compared as whole messages, so the wording, the quotes and the final full stop
// count as behaviour here. The paths come from dir.file, which shows that the error repeats the
// path just as the caller passed it.
TEST(MmapDirectoryTest, OpenRefusesMissingFoldersAndPlainFiles) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  auto missing = MmapDirectory::open(dir.file("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Directory does not exist: '" + dir.file("nowhere") + "'.");
  auto plain = MmapDirectory::open(dir.file("plain"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "Path exists but is not a directory: '" + dir.file("plain") + "'.");
}

TEST(MmapDirectoryTest, RelativePathBecomesAbsoluteRoot) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The relative path resolves against the temporary folder only while that folder is the working
  // directory, so the call has to stand between the two changes of it.
  auto opened = MmapDirectory::open("sub/../sub");
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns from the test at once and would leave later tests in a folder
  // that is being removed.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(opened);
  // The expected root is canonical too, so the comparison also holds where the temporary folder is
  // reached through a symbolic link. "sub/../sub" has to collapse to a single "sub".
  EXPECT_EQ(opened->root_path(), std::filesystem::canonical(dir.file("sub")).string());
  EXPECT_EQ(opened->fmt(), "MmapDirectory(\"" + opened->root_path() + "\")");
}

TEST(MmapDirectoryTest, LiveMapIsSharedAndCountedAsAHit) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  write_file(dir.file("seg.idx"), "mapped bytes");
  {
    // The inner block bounds the lifetime of both handles and of the bytes read from them; the
    // third open further down relies on all four being gone.
    auto first = directory.get_file_handle("seg.idx");
    auto second = directory.get_file_handle("seg.idx");
    ASSERT_TRUE(first && second);
    auto a = (*first)->read_bytes(0, 12);
    auto b = (*second)->read_bytes(0, 12);
    ASSERT_TRUE(a && b);
    // Equal addresses prove that both handles read one mapping. Equal text alone would also pass
    // with two separate maps of the same file.
    EXPECT_EQ(a->data(), b->data());
    EXPECT_EQ(text_of(a->as_slice()), "mapped bytes");
    EXPECT_EQ(directory.cache_counters().miss, 1u);
    EXPECT_EQ(directory.cache_counters().hit, 1u);
  }
  // Every handle is gone: the map was released and is mapped again.
  auto third = directory.get_file_handle("seg.idx");
  ASSERT_TRUE(third);
  // The counters run on over the directory's life: the third open adds a miss to the earlier one,
  // and the hit count stays where it was.
  EXPECT_EQ(directory.cache_counters().miss, 2u);
  EXPECT_EQ(directory.cache_counters().hit, 1u);
}

// Segment files get fresh names: a long session maps thousands of files
// once each, and the entries of those released must not pile up, while a
// map still held stays shared.
TEST(MmapDirectoryTest, EntriesOfReleasedMapsDoNotAccumulate) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  write_file(dir.file("held.idx"), "held");
  auto held = directory.get_file_handle("held.idx");
  ASSERT_TRUE(held);
  constexpr int FILES = 1000;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "seg" + std::to_string(i) + ".idx";
    write_file(dir.file(name), "bytes of " + name);
    {
      // The handle's scope ends before the deletion, so each of these maps is released before the
      // next file is opened.
      auto handle = directory.get_file_handle(name);
      ASSERT_TRUE(handle);
    }
    ASSERT_TRUE(directory.delete_file(name));
  }
  // The bound is well under the 1000 files opened but far above the one live entry, so released
  // entries may linger for a while as long as their number does not grow with the number of files.
  EXPECT_LT(directory.cached_paths(), 200u);
  auto again = directory.get_file_handle("held.idx");
  ASSERT_TRUE(again);
  // The same address for both handles shows that clearing out released entries did not drop the
  // entry of a map still in use.
  EXPECT_EQ((*again)->read_bytes(0, 4)->data(), (*held)->read_bytes(0, 4)->data());
  EXPECT_EQ(directory.cache_counters().hit, 1u);
  // 1000 segment files and the first open of held.idx give 1001 misses; the second open of
  // held.idx is the single hit.
  EXPECT_EQ(directory.cache_counters().miss, static_cast<std::uint64_t>(FILES) + 1);
}

TEST(MmapDirectoryTest, EmptyFileIsNeverMapped) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  write_file(dir.file("empty"), "");
  // mmap refuses a length of zero, so an empty file needs a path of its own. Two opens in a row
  // both count as misses, which shows that the first one left nothing behind for the second to
  // share.
  for (int i = 0; i < 2; ++i) {
    auto handle = directory.get_file_handle("empty");
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->len(), 0u);
  }
  EXPECT_EQ(directory.cache_counters().miss, 2u);
  EXPECT_EQ(directory.cache_counters().hit, 0u);
}

TEST(MmapDirectoryTest, ErrorsNameTheFullOrTheRelativePath) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  auto handle = directory.get_file_handle("gone.idx");
  ASSERT_FALSE(handle);
  // get_file_handle reports the path joined to the root, while atomic_read below reports it as the
  // caller gave it. Code that matches on these texts depends on the difference.
  EXPECT_EQ(handle.error().to_string(), "Files does not exist: \"" + directory.root_path() + "/gone.idx\"");
  auto atomic = directory.atomic_read("gone.idx");
  ASSERT_FALSE(atomic);
  EXPECT_EQ(atomic.error().to_string(), "Files does not exist: \"gone.idx\"");
}

TEST(MmapDirectoryTest, DeletedFileStaysReadableThroughALiveHandle) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  write_file(dir.file("seg.pos"), "old bytes");
  auto handle = directory.get_file_handle("seg.pos");
  ASSERT_TRUE(handle);
  // Deleting first matters: the name is unlinked but the mapped file lives on, and write_file then
  // creates a new file. Without the deletion write_file would truncate and change the very file
  // that is mapped.
  ASSERT_TRUE(directory.delete_file("seg.pos"));
  write_file(dir.file("seg.pos"), "new");
  // Nine bytes is the length of the old content; the new file under this name has only three.
  auto bytes = (*handle)->read_bytes(0, 9);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(bytes->as_slice()), "old bytes");
}

TEST(MmapDirectoryTest, OpenWriteCreatesWithReadableModeAndSyncsOnTerminate) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  // The umask belongs to the whole process and differs between environments. Fixing it at 022
  // makes the expected mode below predictable, and it is put back before any assertion can leave
  // the test.
  const mode_t old_mask = ::umask(022);
  auto writer = directory.open_write("seg.term");
  ::umask(old_mask);
  ASSERT_TRUE(writer);
  std::string big(20000, 'z');
  ASSERT_TRUE(writer->write_all(bytes_of(big)));
  // terminate consumes the writer, so the content is read back only after this call.
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)));
  EXPECT_EQ(testing::read_file(dir.file("seg.term")), big);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("seg.term").c_str(), &st), 0);
  // The mask 0777 strips the file type bits from st_mode. A file created with owner-only rights,
  // 0600, would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(MmapDirectoryTest, AtomicWriteLeavesNoTemporaryFile) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{\"v\":1}")));
  // The second write covers replacing an existing target, the first one creating it.
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{\"v\":2}")));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the whole list checks the name and the number of entries at once. With a single
  // expected entry the unspecified order of directory_iterator does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"meta.json"});
  EXPECT_EQ(testing::read_file(dir.file("meta.json")), "{\"v\":2}");
}

TEST(MmapDirectoryTest, AtomicWriteIntoAMissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  auto written = directory.atomic_write("no/such/meta.json", bytes_of("x"));
  ASSERT_FALSE(written);
  // An empty root shows that the failed write created neither the missing parent folders nor a
  // temporary file at the top.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MmapDirectoryTest, PathWithoutParentIsRefused) {
  auto written = atomic_replace_file("/", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "Path {:?} does not have parent directory.");
}

TEST(MmapDirectoryTest, LockFilesStayOnDiskAndFlockExcludesWithinTheProcess) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  // A second directory over the same folder stands in for a second user. flock locks belong to the
  // open file description and not to the process, so two separate opens exclude each other even
  // within one process.
  auto other = MmapDirectory::open(dir.path());
  ASSERT_TRUE(other);
  {
    auto held = directory.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(held);
    auto busy = other->acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is_lock_busy());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file(".tessary-writer.lock")));
  // The lock file still exists at this point, so its presence says nothing about whether the lock
  // is held; only flock decides. The in-memory directory differs, since there releasing a lock
  // removes its file.
  EXPECT_TRUE(other->acquire_lock(INDEX_WRITER_LOCK));
}

TEST(MmapDirectoryTest, FirstWatchRunsCallbacksForAnExistingMetaFile) {
  TempDir dir;
  write_file(dir.file("meta.json"), "{}\n");
  std::atomic<int> calls{0};
  // Declared outside the block so that the handle outlives the directory: a surviving handle must
  // not keep the watcher thread running. It comes after the counter, so it is destroyed before the
  // counter its callback refers to.
  WatchHandle handle;
  {
    MmapDirectory directory = open_dir(dir);
    auto watched = directory.watch(WatchCallback([&] { calls.fetch_add(1); }));
    ASSERT_TRUE(watched);
    handle = *watched;
    // The first call has to be seen before the file is replaced. Otherwise one broadcast could
    // cover both states and the count would never reach 2.
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{\"opstamp\":3}\n")));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
  }
  // The directory is gone: its watcher thread ends.
  EXPECT_TRUE(eventually([] { return testing::count_threads_named("thread-tessary-") == 0u; }));
}

}  // namespace
}  // namespace tessary
