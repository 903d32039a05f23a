// `yield_until`: it answers the condition's last look, looks until the
// condition holds or the limit has passed, and lets a thread that shares
// its one processor run while it waits.
#include "src/common/spin_wait.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/support/pinned_to_one_processor.h"

namespace quorvex {
namespace {

TEST(YieldUntil, AnswersTheLastLook) {
  struct Case {
    const char* name;
    int true_from_look;  // 0: never true
    std::chrono::microseconds limit;
    bool answer;
  };
  constexpr auto LONG = std::chrono::seconds(60);
  for (const Case c : {Case{"true at once", 1, std::chrono::microseconds(0), true},
                       Case{"true at the third look", 3, LONG, true},
                       Case{"never true, no time to wait", 0, std::chrono::microseconds(0), false},
                       Case{"never true, a short wait", 0, std::chrono::microseconds(200), false}}) {
    int looks = 0;
    const bool answer = yield_until(
        [&] {
          ++looks;
          return c.true_from_look != 0 && looks >= c.true_from_look;
        },
        c.limit);
    EXPECT_EQ(answer, c.answer) << c.name;
    if (c.true_from_look != 0) {
      EXPECT_EQ(looks, c.true_from_look) << c.name;
    } else {
      EXPECT_GE(looks, 1) << c.name;
    }
  }
}

// Both threads on one processor: the waiter's yields are what let the other
// thread run and set the flag it waits for.
TEST(YieldUntilConcurrency, OnOneProcessorTheThreadWaitedForRuns) {
  const test::PinnedToOneProcessor pin;
  ASSERT_TRUE(pin.pinned());
  std::atomic<bool> set{false};
  // Made while the caller is pinned, so it shares the caller's processor.
  std::thread setter([&] { set.store(true); });
  const bool seen = yield_until([&] { return set.load(); }, std::chrono::seconds(60));
  setter.join();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quorvex
