#include "src/common/durable_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvex {
namespace {

namespace fs = std::filesystem;

class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvex-durable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::vector<std::uint8_t> bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(DurableFile, ReplacesAndCreatesLeavingNoTemporaryFile) {
  const fs::path target = dir_ / "manifest.json";
  EXPECT_EQ(tmp_sibling_path(target), dir_ / "manifest.json.tmp");

  ASSERT_TRUE(durable_replace(target, bytes("first")));
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(durable_replace(target, bytes("second, longer")));
  EXPECT_EQ(read(target), "second, longer");
  ASSERT_TRUE(durable_replace(target, bytes("")));  // truncates, not appends
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
}

TEST_F(DurableFile, StaleTemporaryFileIsOverwritten) {
  const fs::path target = dir_ / "segment_3.bin";
  write(tmp_sibling_path(target), "left behind by a crash, and longer than the new content");
  ASSERT_TRUE(durable_replace(target, bytes("new")));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"segment_3.bin"});
}

// A target that is a directory cannot be renamed over: the rename fails,
// the target keeps what it had and the temporary file is gone.
TEST_F(DurableFile, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  const fs::path target = dir_ / "records";
  fs::create_directory(target);
  write(target / "inner", "kept");

  auto replaced = durable_replace(target, bytes("content"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().os_code(), EISDIR);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(target / "inner"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"records"});

  // The same through the streaming writers' last step.
  const fs::path tmp = tmp_sibling_path(target);
  write(tmp, "streamed");
  auto renamed = rename_into_place(tmp, target);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_code(), EISDIR);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read(target / "inner"), "kept");
}

TEST_F(DurableFile, FailureToCreateTheTemporaryFileIsReported) {
  const fs::path target = dir_ / "missing-dir" / "file";
  auto replaced = durable_replace(target, bytes("x"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(replaced.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names().empty());
}

TEST_F(DurableFile, RenameIntoPlaceReplacesAnExistingFile) {
  const fs::path target = dir_ / "data.vask";
  write(target, "old");
  const fs::path tmp = tmp_sibling_path(target);
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    EXPECT_TRUE(sync_fd(fd));
    ::close(fd);
  }
  ASSERT_TRUE(rename_into_place(tmp, target));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"data.vask"});
}

// A bare file name lives in the working directory, which is the one synced.
TEST_F(DurableFile, PathWithoutDirectoryPart) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto replaced = durable_replace("bare.meta", bytes("here"));
  sync_parent_directory("bare.meta");
  fs::current_path(previous);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read(dir_ / "bare.meta"), "here");
  EXPECT_EQ(names(), std::vector<std::string>{"bare.meta"});
}

TEST_F(DurableFile, SyncErrorsAreValues) {
  auto synced = sync_fd(-1);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().os_code(), EBADF);
  // A directory that cannot be opened is ignored.
  sync_parent_directory(dir_ / "no" / "such" / "file");
}

}  // namespace
}  // namespace quorvex
