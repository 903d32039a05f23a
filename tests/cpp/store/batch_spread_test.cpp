#include "src/vector/store/batch_spread.h"

#include <sched.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::store {
namespace {

std::set<int> processors_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::set<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.insert(cpu);
  }
  return processors;
}

bool keep_to(const std::set<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : processors) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Runs `body` on a thread of its own that starts on processor `start` and
// then holds `processors` (which the kernel lets it keep running on
// `start` when that is one of them).
template <class Body>
void on_thread_started_on(int start, const std::set<int>& processors, const Body& body) {
  std::thread thread([&] {
    ASSERT_TRUE(keep_to({start}));
    ASSERT_TRUE(keep_to(processors));
    body();
  });
  thread.join();
}

// The spread's maker keeps processor `first`; a second thread starts on it
// too, with its own set, while other threads of the region may already hold
// further processors. Only a thread with an untaken processor in its set
// moves, to that processor, and every thread leaves with its own set.
TEST(BatchSpreadTest, AThreadOnATakenProcessorMovesToAnUntakenOneOfItsSetAndKeepsItsSet) {
  const std::set<int> own = processors_of_this_thread();
  if (own.size() < 2) GTEST_SKIP() << "needs two processors";
  const int first = *own.begin();
  const int second = *std::next(own.begin());
  struct Case {
    std::string name;
    std::set<int> processors;
    // Taken by another thread of the region before.
    std::optional<int> taken_before;
    // Where the thread is to end, when it stays on `first` or moves.
    int ends_on;
  };
  const std::vector<Case> cases = {
      {"set of two, one free", {first, second}, std::nullopt, second},
      {"set of one, taken", {first}, std::nullopt, first},
      {"set of two, both taken", {first, second}, second, first},
  };
  ASSERT_TRUE(keep_to({first}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchSpread spread(4);
    EXPECT_TRUE(spread.taken(first));
    if (c.taken_before) {
      on_thread_started_on(*c.taken_before, {*c.taken_before}, [&] { EXPECT_EQ(spread.join(), *c.taken_before); });
    }
    on_thread_started_on(first, c.processors, [&] {
      EXPECT_EQ(spread.join(), c.ends_on);
      EXPECT_EQ(processors_of_this_thread(), c.processors);
      // Only the first call of a thread looks at its processor.
      EXPECT_EQ(spread.join(), -1);
      EXPECT_EQ(processors_of_this_thread(), c.processors);
    });
    EXPECT_TRUE(spread.taken(c.ends_on));
    // The maker never moves.
    EXPECT_EQ(spread.join(), first);
    EXPECT_EQ(processors_of_this_thread(), std::set<int>{first});
  }
  ASSERT_TRUE(keep_to(own));
}

}  // namespace
}  // namespace quorvex::store
