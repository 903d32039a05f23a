// A process that returns from main right after a commit, its reader
// watching meta.json, exits normally: every thread of the reader, the
// watcher and the writer is joined by its owner before the statics go.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/support/temp_dir.h"

extern char** environ;

namespace tessary {
namespace {

int run_child(std::string folder) {
  std::string program = READER_EXIT_CHILD;
  std::vector<char*> argv = {program.data(), folder.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ReaderExitTest, ChildReturningRightAfterACommitExitsZero) {
  const quorvex::test_support::TempDir folder("reader-exit");
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const int status = run_child(folder.path().string());
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  auto index = Index::open_in_dir(folder.path().string());
  ASSERT_TRUE(index.has_value());
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  const auto num_docs = reader->searcher().total_num_docs();
  ASSERT_TRUE(num_docs.has_value());
  EXPECT_EQ(*num_docs, static_cast<std::uint64_t>(kRounds));
}

}  // namespace
}  // namespace tessary
