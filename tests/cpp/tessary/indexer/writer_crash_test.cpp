// A child process (writer_crash_child.cpp, started with posix_spawn) indexes
// and commits in rounds and is killed with SIGKILL at a random moment, in
// several sessions over one index folder. After every kill the reopened
// index must hold exactly the documents of one commit: the last one the
// child reported, or the one it was making. The next session continues
// from there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/indexer/index_writer.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/tessary/indexer/writer_fixture.h"

extern char** environ;

namespace tessary::indexer {
namespace {

namespace fs = std::filesystem;

constexpr int kDocsPerRound = 20;

// The ids alive after round `round` (none before round 0): every round's
// documents but the first half of each round followed by another.
std::vector<std::string> alive_after(int round) {
  std::vector<std::string> ids;
  for (int r = 0; r <= round; ++r) {
    for (int i = r < round ? kDocsPerRound / 2 : 0; i < kDocsPerRound; ++i) ids.push_back(fmt::format("{}-{}", r, i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A running child whose standard output is a pipe read here.
class Child {
 public:
  Child(const std::string& folder, int first_round) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string program = WRITER_CRASH_CHILD;
    std::string first = std::to_string(first_round);
    std::string dir = folder;
    std::vector<char*> argv = {program.data(), dir.data(), first.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && read_fd_ >= 0; }

  // Blocks until the child reports a round; false at the end of its output.
  bool wait_for_report() {
    while (output_.find('\n') == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Kills the child, reads the rest of its output and returns its status.
  int kill_and_wait() {
    ::kill(pid_, SIGKILL);
    const int status = wait();
    while (read_some()) {
    }
    return status;
  }

  // The last round reported, or `otherwise`.
  [[nodiscard]] int last_round(int otherwise) const {
    const std::size_t end = output_.rfind('\n');
    if (end == std::string::npos) return otherwise;
    const std::size_t start = end == 0 ? std::string::npos : output_.rfind('\n', end - 1);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    return std::stoi(output_.substr(first, end - first));
  }

 private:
  bool read_some() {
    char buffer[256];
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string output_;
};

TEST(IndexWriterCrash, AKilledWriterLeavesExactlyTheDocumentsOfOneCommit) {
  const quorvex::test_support::TempDir temp("tessary-writer-crash", /*in_memory=*/true);
  const fs::path folder = temp.path();
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delay_ms(0, 150);

  int verified = -1;  // the round whose commit the folder holds
  constexpr int kSessions = 8;
  for (int session = 0; session < kSessions; ++session) {
    SCOPED_TRACE(fmt::format("session {} after round {}", session, verified));
    Child child(folder.string(), verified + 1);
    ASSERT_TRUE(child.started());
    // At least one commit per session, then a kill at a random moment.
    ASSERT_TRUE(child.wait_for_report()) << "the child stopped before its first commit";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    const int status = child.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << status;
    const int reported = child.last_round(verified);

    auto index = Index::open_in_dir(folder.string());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    const std::vector<std::string> ids = testing::committed_ids(*index);
    if (ids == alive_after(reported + 1)) {
      verified = reported + 1;
    } else {
      ASSERT_EQ(ids, alive_after(reported)) << "neither the last reported commit nor the next";
      verified = reported;
    }
  }
  EXPECT_GE(verified, kSessions - 1);
  // The lock of a killed writer is gone with its process.
  auto index = Index::open_in_dir(folder.string());
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->writer_with_num_threads(1, 15'000'000).has_value());
}

}  // namespace
}  // namespace tessary::indexer
