/*
 * Checks that replacing a file is all or nothing: the new bytes go to a temporary file beside the
 * target, which is then renamed over it. The tests drive the one-call form, the last step for
 * writers that fill the temporary file themselves, and the form with hooks, which can supply the
 * temporary file and name a crash point. Many compare the directory listing as well as the
 * content, so a temporary file left there fails the test.
 */
#include "src/common/durable_file.h"

#include "src/common/crash_points.h"
#include "tests/cpp/support/temp_dir.h"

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
  // Gives an empty string for a file that cannot be opened, so comparing with an empty string does
  // not prove that the file exists; names() does.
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
  // Sorted because a directory is listed in no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay above dir_, which is initialised from it; members are built in the order they are
  // declared.
  test_support::TempDir temp_{"quorvex-durable"};
  fs::path dir_ = temp_.path();
};

TEST_F(DurableFile, ReplacesAndCreatesLeavingNoTemporaryFile) {
  const fs::path target = dir_ / "manifest.json";
  // The suffix is added to the whole name, so the extension stays and the file shares the target's
  // directory, which keeps the rename within one file system.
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
  // Opening without truncation would leave the tail of the longer old text after the new bytes.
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
  // The caller made the temporary file, yet a failed rename removes it, so the caller must not
  // count on trying again with it.
  auto renamed = rename_into_place(tmp, target);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_code(), EISDIR);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read(target / "inner"), "kept");
}

TEST_F(DurableFile, FailureToCreateTheTemporaryFileIsReported) {
  const fs::path target = dir_ / "missing-dir" / "file";
  // Missing directories are not created, neither for the temporary file nor for the target.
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
    // Synced before the rename, so that a crash cannot leave the new name pointing at data that
    // never reached the disk.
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
  // Restored before the assertions: the working directory belongs to the whole process, and a
  // failed ASSERT returns at once and would leave later tests running inside this test's
  // directory.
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

// What the before-rename crash point saw: the temporary file complete, the
// target still old.
struct AtRename {
  // Statics because the handler captures nothing: the test sets the two paths first, and the
  // handler fills in the point and both contents.
  static inline fs::path temporary;
  static inline fs::path target;
  static inline std::string point;
  static inline std::string temporary_content;
  static inline std::string target_content;
};

TEST_F(DurableFile, HooksNameTheTemporaryFileAndReachTheCrashPointBeforeTheRename) {
  const fs::path target = dir_ / "meta.json";
  write(target, "old");
  ReplaceHooks hooks;
  hooks.create_temporary = [](const fs::path& to, fs::path& temporary) -> Result<UniqueFd, IoError> {
    // Passed back so that durable_replace knows which file to rename; the name is the hook's
    // choice.
    temporary = to.parent_path() / ".tmpABCDEF";
    UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return make_error(IoError::last_os_error());
    return fd;
  };
  hooks.data_only = true;
  hooks.before_rename = "test.before_rename";
  AtRename::temporary = dir_ / ".tmpABCDEF";
  AtRename::target = target;
  crash_points::set_handler([](const char* point) {
    AtRename::point = point;
    AtRename::temporary_content = read(AtRename::temporary);
    AtRename::target_content = read(AtRename::target);
  });
  auto replaced = durable_replace(target, bytes("new content"), hooks);
  // Cleared before the assertions, since a failed ASSERT would return with the handler still set
  // for later tests.
  crash_points::set_handler(nullptr);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(AtRename::point, "test.before_rename");
  EXPECT_EQ(AtRename::temporary_content, "new content");
  EXPECT_EQ(AtRename::target_content, "old");
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"meta.json"});
}

// Each failing step is named, and whatever failed before the rename leaves
// the target as it was and no temporary file.
TEST_F(DurableFile, HooksReportTheStepThatFailed) {
  struct Case {
    const char* name;
    ReplaceHooks hooks;
    bool target_is_directory;
    ReplaceStep step;
    int os_code;
  };
  ReplaceHooks refused;
  refused.create_temporary = [](const fs::path&, fs::path&) -> Result<UniqueFd, IoError> {
    return make_error(IoError::from_os(EEXIST));
  };
  ReplaceHooks read_only;
  // Creation succeeds and yields a descriptor open only for reading, so the first write is what
  // fails, with EBADF.
  read_only.create_temporary = [](const fs::path& to, fs::path& temporary) -> Result<UniqueFd, IoError> {
    temporary = tmp_sibling_path(to);
    { std::ofstream(temporary) << ""; }
    return UniqueFd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
  };
  const std::vector<Case> cases = {
      {"creation refused", refused, false, ReplaceStep::CreateTemporary, EEXIST},
      {"descriptor not writable", read_only, false, ReplaceStep::Write, EBADF},
      {"target is a directory", ReplaceHooks{}, true, ReplaceStep::Rename, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "target";
    // The last case needs a directory where the earlier ones left a file.
    fs::remove_all(target);
    if (c.target_is_directory) {
      fs::create_directory(target);
    } else {
      write(target, "kept");
    }
    auto replaced = durable_replace(target, bytes("content"), c.hooks);
    ASSERT_FALSE(replaced);
    // With hooks the error is a pair, the step and the system error inside it; the call without
    // hooks gives the system error alone.
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().error.os_code(), c.os_code);
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    if (!c.target_is_directory) {
      EXPECT_EQ(read(target), "kept");
    }
  }
}

}  // namespace
}  // namespace quorvex
