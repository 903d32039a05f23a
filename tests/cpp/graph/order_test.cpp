// Answers given in map or set order must repeat exactly for the same history:
// in two separately started processes, and in this one.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/cpp/graph/order_history.h"

extern char** environ;

namespace quorvex::graph {
namespace {

// The child's standard output, or "spawn failed" / "exit <status>".
std::string run_child() {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = GRAPH_ORDER_CHILD;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(fds[0]);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("exit {}", status);
  return out;
}

TEST(EdgeOrder, SameHistoryGivesTheSameOrderInEveryProcess) {
  const std::string first = run_child();
  const std::string second = run_child();
  const std::string here = testing::render_fixed_history();
  // A history that leaves the store nearly empty would make the comparison
  // vacuous.
  ASSERT_GT(here.size(), 2000u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, here);
  EXPECT_EQ(here, testing::render_fixed_history());
}

}  // namespace
}  // namespace quorvex::graph
