// A guard for tests of code that behaves differently when its thread may use
// only one processor.
#pragma once

#include <sched.h>

namespace quorvex::test {

// Confines the calling thread to the first processor it may run on, and
// gives it back its processors however the test ends, so that a failed
// assertion does not leave the rest of the program on one processor.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneProcessor() {
    if (pinned_) (void)sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

  [[nodiscard]] bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

}  // namespace quorvex::test
