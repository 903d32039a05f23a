// Tests that run a separate child process (never a fork of this threaded
// test binary): an atomic replace killed at random moments, and a process
// that exits while its meta-file watcher is alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/cpp/tessary/directory/test_util.h"

extern char** environ;

namespace tessary {
namespace {

using testing::TempDir;

pid_t spawn_child(const std::string& mode, const std::string& folder) {
  std::string program = DIRECTORY_TEST_CHILD;
  std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(folder.c_str()),
                             nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void wait_for_file(const std::string& path) {
  for (int i = 0; i < 60000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// meta.json is either absent (before the first rename) or one whole version:
// 1 KB or 100 KB of one letter ending in a line feed.
::testing::AssertionResult is_whole_version(const std::string& path) {
  if (!std::filesystem::exists(path)) return ::testing::AssertionSuccess();
  std::string content = testing::read_file(path);
  if (content.size() != 1024 && content.size() != 100 * 1024) {
    return ::testing::AssertionFailure() << "size " << content.size();
  }
  if (content.back() != '\n') return ::testing::AssertionFailure() << "no final line feed";
  for (std::size_t i = 1; i + 1 < content.size(); ++i) {
    if (content[i] != content[0]) return ::testing::AssertionFailure() << "mixed content at byte " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST(AtomicWriteCrashTest, KilledWriterAlwaysLeavesOneWholeVersion) {
  TempDir dir;
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 300; ++round) {
    pid_t child = spawn_child("atomic-write-loop", dir.path());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // Under the sanitizers on a loaded machine a child may never get through
    // its first replace within the random delays; then one round waits for
    // that first version, so the later kills land while a file is replaced.
    if (round == 100) wait_for_file(dir.file("meta.json"));
    ::kill(child, SIGKILL);
    int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << status;
    ASSERT_TRUE(is_whole_version(dir.file("meta.json"))) << "round " << round;
  }
  // The kills did land while the child was replacing the file.
  EXPECT_TRUE(std::filesystem::exists(dir.file("meta.json")));
  // Temporary files of killed writers may remain; they never replace the
  // target and are named ".tmp" plus six characters.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "meta.json") continue;
    EXPECT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.rfind(".tmp", 0), 0u) << name;
  }
}

TEST(WatcherProcessTest, ProcessExitsCleanlyWhileWatcherIsAlive) {
  TempDir dir;
  testing::write_file(dir.file("meta.json"), "{}\n");
  pid_t child = spawn_child("watch-and-exit", dir.path());
  ASSERT_GT(child, 0);
  int status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessary
