// The contract every directory keeps, run over both implementations: the
// in-memory directory and the memory-mapped one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::bytes_of;
using testing::TempDir;
using testing::text_of;

// One implementation under test. `name` becomes part of the test names, so it must be unique and
// made of letters, digits or underscores.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<Directory>(const TempDir&)> make;
  // Whether a released lock leaves its file behind (flock) or removes it.
  bool lock_file_stays;
};

class DirectoryContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { directory_ = GetParam().make(dir_); }

  // Opens the file anew on each call, so it sees the state at that moment. A failed read also
  // returns an empty string, but it is recorded as a failure first and so cannot pass for an empty
  // file.
  std::string read_all(const std::string& path) {
    auto slice = directory_->open_read(path);
    EXPECT_TRUE(slice) << path;
    if (!slice) return {};
    auto bytes = slice->read_bytes();
    EXPECT_TRUE(bytes);
    return bytes ? text_of(bytes->as_slice()) : std::string();
  }

  // The ASSERT macros need a void function, and they leave only this helper: after a failure the
  // calling test goes on. terminate consumes the writer, which ends the file.
  void write_whole(const std::string& path, std::string_view content) {
    auto writer = directory_->open_write(path);
    ASSERT_TRUE(writer) << path;
    ASSERT_TRUE(writer->write_all(bytes_of(content)));
    ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)));
  }

  // Declared before directory_ and so destroyed after it: the folder object outlives the directory
  // that works in it.
  TempDir dir_;
  std::unique_ptr<Directory> directory_;
};

// The clone is made before the file is written, so it must share state with the original and not
// hold a copy taken at cloning.
TEST_P(DirectoryContractTest, WrittenFileIsVisibleThroughEveryClone) {
  std::unique_ptr<Directory> clone = directory_->box_clone();
  write_whole("seg.idx", "hello world");
  auto slice = clone->open_read("seg.idx");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->len(), 11u);
  auto handle = clone->get_file_handle("seg.idx");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 11u);
  EXPECT_EQ(read_all("seg.idx"), "hello world");
  EXPECT_EQ(clone->exists("seg.idx"), true);
  EXPECT_EQ(clone->exists("other"), false);
}

// The refused second open must not truncate: the content is read again afterwards to show this.
TEST_P(DirectoryContractTest, OpenWriteIsExclusiveAndLeavesTheExistingFileUntouched) {
  write_whole("seg.idx", "original");
  auto second = directory_->open_write("seg.idx");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_file_already_exists(second.error()));
  EXPECT_EQ(read_all("seg.idx"), "original");
}

// The writer is still open and has written nothing, yet the name is already taken for a second
// open_write.
TEST_P(DirectoryContractTest, NewFileExistsEmptyAsSoonAsItIsOpened) {
  auto writer = directory_->open_write("new.pos");
  ASSERT_TRUE(writer);
  EXPECT_EQ(directory_->exists("new.pos"), true);
  EXPECT_FALSE(directory_->open_write("new.pos"));
}

// The text is short enough to stay in the writer's buffer, so a reader finds the file present but
// empty until flush.
TEST_P(DirectoryContractTest, UnflushedWriterReadsAsEmpty) {
  auto writer = directory_->open_write("seg.store");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_all(bytes_of("still buffered")));
  EXPECT_EQ(read_all("seg.store"), "");
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(read_all("seg.store"), "still buffered");
}

// Deleting removes the name, not the bytes an open slice refers to; on POSIX systems a mapping
// likewise stays valid after its file is unlinked. Deleting the same name again is an error, not a
// silent success.
TEST_P(DirectoryContractTest, SliceOpenedBeforeDeleteKeepsItsBytes) {
  write_whole("seg.fast", "payload bytes");
  auto slice = directory_->open_read("seg.fast");
  ASSERT_TRUE(slice);
  ASSERT_TRUE(directory_->delete_file("seg.fast"));
  EXPECT_EQ(directory_->exists("seg.fast"), false);
  auto bytes = slice->read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(bytes->as_slice()), "payload bytes");
  auto again = directory_->delete_file("seg.fast");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DeleteError::Kind::FileDoesNotExist);
}

TEST_P(DirectoryContractTest, MissingFilesGiveFileDoesNotExist) {
  auto read = directory_->open_read("absent");
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_file_does_not_exist(read.error()));
  auto handle = directory_->get_file_handle("absent");
  ASSERT_FALSE(handle);
  EXPECT_TRUE(is_file_does_not_exist(handle.error()));
  auto atomic = directory_->atomic_read("absent");
  ASSERT_FALSE(atomic);
  EXPECT_TRUE(is_file_does_not_exist(atomic.error()));
  auto deleted = directory_->delete_file("absent");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, DeleteError::Kind::FileDoesNotExist);
}

// The second content is shorter on purpose, 6 bytes after 26: overwriting in place would leave a
// tail of the first version, and it would also change what the earlier slice sees.
TEST_P(DirectoryContractTest, AtomicWriteReplacesTheWholeFile) {
  ASSERT_TRUE(directory_->atomic_write("meta.json", bytes_of("first version, rather long")));
  auto slice_before = directory_->open_read("meta.json");
  ASSERT_TRUE(slice_before);
  ASSERT_TRUE(directory_->atomic_write("meta.json", bytes_of("second")));
  auto content = directory_->atomic_read("meta.json");
  ASSERT_TRUE(content);
  EXPECT_EQ(text_of(*content), "second");
  // A reader that opened the file earlier still sees the whole old content.
  auto old_bytes = slice_before->read_bytes();
  ASSERT_TRUE(old_bytes);
  EXPECT_EQ(text_of(old_bytes->as_slice()), "first version, rather long");
  ASSERT_TRUE(directory_->sync_directory());
}

// The inner block limits the life of `held`, whose destruction releases the lock. The second
// attempt goes through a clone, so exclusion has to hold across clones. It must fail at once as
// busy and not wait.
TEST_P(DirectoryContractTest, NonBlockingLockExcludesAndIsRetakenAfterRelease) {
  const Lock& lock = INDEX_WRITER_LOCK;
  std::unique_ptr<Directory> clone = directory_->box_clone();
  {
    auto held = directory_->acquire_lock(lock);
    ASSERT_TRUE(held);
    auto second = clone->acquire_lock(lock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_lock_busy());
    EXPECT_EQ(directory_->exists(".tessary-writer.lock"), true);
  }
  // Where the lock file stays behind, its presence does not mean that the lock is held, and taking
  // the lock again must succeed all the same.
  EXPECT_EQ(directory_->exists(".tessary-writer.lock"), GetParam().lock_file_stays);
  auto again = clone->acquire_lock(lock);
  EXPECT_TRUE(again);
}

TEST_P(DirectoryContractTest, BlockingLockWaitsForTheHolder) {
  const Lock& lock = META_LOCK;
  // Kept behind a pointer so that reset can release the lock at a chosen point in the middle of
  // the test.
  auto held = std::make_unique<DirectoryLock>(std::move(*directory_->acquire_lock(lock)));
  std::atomic<bool> acquired{false};
  std::unique_ptr<Directory> clone = directory_->box_clone();
  std::thread waiter([&] {
    auto taken = clone->acquire_lock(lock);
    acquired = static_cast<bool>(taken);
  });
  // The release must come before the join: the other way round, the waiter would wait for the lock
  // and this thread for the waiter, for ever. The waiter may ask before or after the release, and
  // in both orders it must end up with the lock.
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// Runs each test above once per backend. The factories ignore or use the temporary folder as
// needed, and the last argument builds the test name suffix, Ram or Mmap.
INSTANTIATE_TEST_SUITE_P(
    Backends, DirectoryContractTest,
    ::testing::Values(Backend{"Ram", [](const TempDir&) -> std::unique_ptr<Directory> {
                                return std::make_unique<RamDirectory>();
                              },
                              false},
                      Backend{"Mmap",
                              [](const TempDir& dir) -> std::unique_ptr<Directory> {
                                auto opened = MmapDirectory::open(dir.path());
                                if (!opened) return nullptr;
                                return std::make_unique<MmapDirectory>(std::move(*opened));
                              },
                              true}),
    [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace tessary
