// The channel's circular queue against a std::deque: pushes and pops in
// patterns that make it grow while its contents wrap around the end of the
// buffer, and values that own memory, which must come out whole and in
// order.
#include "tessary/common/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tessary {
namespace {

TEST(RingQueue, MatchesADequeThroughGrowthAndWrapAround) {
  struct Case {
    std::string name;
    int pushes_per_round;
    int pops_per_round;
    int rounds;
  };
  const std::vector<Case> cases = {
      {"fills past the first buffer without popping", 100, 0, 1},
      {"grows while the head is mid-buffer", 7, 5, 60},
      {"drains to empty every round", 13, 13, 40},
      {"one in, one out", 1, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<std::unique_ptr<int>> queue;
    std::deque<int> model;
    int next = 0;
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < c.pushes_per_round; ++i) {
        queue.push_back(std::make_unique<int>(next));
        model.push_back(next++);
      }
      for (int i = 0; i < c.pops_per_round && !model.empty(); ++i) {
        ASSERT_FALSE(queue.empty());
        ASSERT_NE(queue.front(), nullptr);
        EXPECT_EQ(*queue.front(), model.front());
        queue.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(queue.size(), model.size());
    }
    while (!model.empty()) {
      ASSERT_NE(queue.front(), nullptr);
      EXPECT_EQ(*queue.front(), model.front());
      queue.pop_front();
      model.pop_front();
    }
    EXPECT_TRUE(queue.empty());
  }
}

TEST(RingQueue, RandomOperationsMatchADeque) {
  std::mt19937 random(40);
  RingQueue<std::string> queue;
  std::deque<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    // Pushes slightly more likely, so that the queue grows several times.
    if (model.empty() || random() % 100 < 55) {
      std::string value(static_cast<std::size_t>(random() % 40), static_cast<char>('a' + step % 26));
      value += std::to_string(step);
      queue.push_back(std::string(value));
      model.push_back(value);
    } else {
      ASSERT_EQ(queue.front(), model.front());
      queue.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(queue.size(), model.size());
  }
}

}  // namespace
}  // namespace tessary
