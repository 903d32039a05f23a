// A child process that exits while one of its threads still reads: what a
// thread that outlives `exit` (a text index's reload thread, a daemon
// thread of the interpreter inside a call) meets while the exit handlers
// destroy statics.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorvex::test {

// Forks a child that runs `make` (which makes the statics under test), starts
// a detached thread calling `read` over and over, and exits; returns the
// child's wait status, or -1 when no child could be made. `read` stops the
// child (with `std::abort`) when it finds what it reads gone; the sanitizer
// builds fail the exit on a read of freed memory too.
//
// Exit handlers run in the reverse order of their registration: the one
// registered before `make` runs after the statics `make` first made would
// be destroyed, and keeps the exit going meanwhile. So the statics must be
// made first in the child, as they are when the test runs alone, as ctest
// runs it.
template <class Make, class Read>
int exit_status_while_reading(Make make, Read read) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    make();
    std::thread([read] {
      for (;;) read();
    }).detach();
    std::exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

inline bool exited_cleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace quorvex::test
