// The storage lock against a mapping that outlives its process's
// descriptors: a killed process's address space can be torn down after its
// exit was reported (a reader of its /proc files holds it a moment), and
// the next open must not be refused for a holder that is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Records;
using testing::TempDir;

// Points every descriptor of this process that names `path`'s file at
// /dev/null, as a process's exit closes them, while its mappings of the file
// stay. Answers how many descriptors it replaced.
int detach_descriptors_of(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  std::vector<int> named;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) named.push_back(fd);
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  for (const int fd : named) {
    if (::dup2(null_fd, fd) < 0) return -1;
  }
  ::close(null_fd);
  return static_cast<int>(named.size());
}

TEST(VaskLock, GoesWithTheDescriptorsWhileAMappingOfTheFileLives) {
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "after a rewrite" : "after an open");
    TempDir dir;
    ASSERT_OK(VaskFile::create(dir / "db", 2));
    auto holder = VaskFile::open(dir / "db");
    ASSERT_OK(holder);
    Records records(2);
    records.set("a", {1, 2});
    if (rewritten) ASSERT_OK(holder->write_vask_manifest(records.source, {}));
    ASSERT_TRUE(holder->is_mapped());

    auto refused = VaskFile::open(dir / "db");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Database is locked by another process");

    ASSERT_GE(detach_descriptors_of(dir / "db.vask"), 1);
    ASSERT_TRUE(holder->is_mapped());
    auto reopened = VaskFile::open(dir / "db");
    ASSERT_OK(reopened);
    EXPECT_EQ(reopened->dimensions(), 2u);
    EXPECT_EQ(reopened->manifest().id_to_index.size(), rewritten ? 1u : 0u);
    // The new holder locks again.
    auto third = VaskFile::open(dir / "db");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "Database is locked by another process");
  }
}

}  // namespace
}  // namespace quorvex::vask
