// The bounded channel: order and capacity, the end of the stream once every
// sender is gone, sends failing once every receiver is gone (also while they
// wait for room), runs taken by one receive, and many senders and receivers
// losing or repeating nothing.
#include "tessary/common/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenEndsOnceEverySenderIsGone) {
  struct Case {
    std::string name;
    std::size_t capacity;
    int values;
    int sender_copies;  // extra copies of the sender dropped along the way
  };
  const std::vector<Case> cases = {
      {"one slot", 1, 1, 0},
      {"capacity zero counts as one", 0, 1, 0},
      {"full queue", 5, 5, 0},
      {"copies of the sender", 8, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<int>(c.capacity);
    std::vector<Sender<int>> copies(static_cast<std::size_t>(c.sender_copies), sender);
    // Every send below fits: none of them may wait.
    for (int i = 0; i < c.values; ++i) {
      ASSERT_TRUE((i % 2 == 0 || copies.empty() ? sender : copies[0]).send(i));
    }
    sender.reset();
    for (int i = 0; i < c.values; ++i) {
      const std::optional<int> got = receiver.recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, i);
    }
    if (!copies.empty()) {
      // A copy still alive keeps the stream open: a value sent now arrives.
      ASSERT_TRUE(copies.back().send(42));
      EXPECT_EQ(receiver.recv(), std::optional<int>(42));
      copies.clear();
    }
    EXPECT_EQ(receiver.recv(), std::nullopt);
    EXPECT_EQ(receiver.recv(), std::nullopt);
  }
}

TEST(Channel, SendFailsOnceNoReceiverIsLeftAndEmptyHandlesDoNothing) {
  struct Case {
    std::string name;
    int receiver_copies;
    bool queued_before;  // a value already waits when the receivers go
  };
  const std::vector<Case> cases = {
      {"the only receiver dropped", 0, false},
      {"every copy dropped", 3, false},
      {"values still queued", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<int>(4);
    std::vector<Receiver<int>> copies(static_cast<std::size_t>(c.receiver_copies), receiver);
    if (c.queued_before) {
      ASSERT_TRUE(sender.send(1));
    }
    receiver.reset();
    if (!copies.empty()) {
      ASSERT_TRUE(sender.send(2));  // one receiver is still there
      copies.clear();
    }
    EXPECT_FALSE(sender.send(3));
  }

  Sender<std::unique_ptr<int>> no_sender;
  Receiver<std::unique_ptr<int>> no_receiver;
  EXPECT_FALSE(no_sender);
  EXPECT_FALSE(no_receiver);
  EXPECT_FALSE(no_sender.send(std::make_unique<int>(1)));
  EXPECT_FALSE(no_receiver.recv().has_value());

  // A moved-from handle is empty and gives its share to the new one.
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>(2);
  Sender<std::unique_ptr<int>> moved = std::move(sender);
  EXPECT_FALSE(sender);  // NOLINT(bugprone-use-after-move): checks the moved-from state
  ASSERT_TRUE(moved.send(std::make_unique<int>(7)));
  moved.reset();
  std::optional<std::unique_ptr<int>> got = receiver.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, RecvManyTakesWhatIsQueuedUpToItsLimitThenTheEnd) {
  struct Case {
    std::string name;
    std::size_t max;
    std::vector<std::size_t> runs;  // the sizes of successive runs of 5 values
  };
  const std::vector<Case> cases = {
      {"one at a time", 1, {1, 1, 1, 1, 1}},
      {"a limit of 0 counts as 1", 0, {1, 1, 1, 1, 1}},
      {"runs of 2", 2, {2, 2, 1}},
      {"everything queued", 64, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<int>(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.send(i));
    sender.reset();
    std::vector<int> out = {-1};  // appended to, never cleared
    for (const std::size_t run : c.runs) EXPECT_EQ(receiver.recv_many(out, c.max), run);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
    EXPECT_EQ(receiver.recv_many(out, c.max), 0U);
    EXPECT_EQ(out.size(), 6U);
  }
  std::vector<int> out;
  EXPECT_EQ(Receiver<int>().recv_many(out, 4), 0U);
}

TEST(ChannelConcurrency, RecvManyWaitsForTheFirstValueAndMakesRoomForWaitingSenders) {
  auto [sender, receiver] = make_channel<int>(4);
  // An empty queue: the run waits for a value, then takes only what is there.
  auto first = std::async(std::launch::async, [rx = receiver]() mutable {
    std::vector<int> out;
    const std::size_t n = rx.recv_many(out, 16);
    return std::make_pair(n, out);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sender.send(7));
  const auto [n, out] = first.get();
  EXPECT_EQ(n, 1U);
  EXPECT_EQ(out, std::vector<int>{7});

  // A full queue: one run that empties it wakes the sender waiting for room.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.send(i));
  auto blocked = std::async(std::launch::async, [s = sender]() mutable { return s.send(4); });
  std::this_thread::sleep_for(50ms);
  std::vector<int> taken;
  EXPECT_EQ(receiver.recv_many(taken, 16), 4U);
  EXPECT_TRUE(blocked.get());
  sender.reset();
  EXPECT_EQ(receiver.recv_many(taken, 16), 1U);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(receiver.recv_many(taken, 16), 0U);
}

TEST(ChannelConcurrency, FullQueueBlocksSendsUntilReceivedOrEveryReceiverIsGone) {
  struct Case {
    std::string name;
    bool drop_receiver;  // else one value is received
  };
  for (const Case& c : std::vector<Case>{{"a value received makes room", false}, {"the receiver dropped", true}}) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<int>(2);
    ASSERT_TRUE(sender.send(0));
    ASSERT_TRUE(sender.send(1));
    std::atomic<bool> sent{false};
    auto blocked = std::async(std::launch::async, [&, s = sender]() mutable {
      const bool ok = s.send(2);
      sent = true;
      return ok;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load()) << "a send into a full queue returned without room";
    if (c.drop_receiver) {
      receiver.reset();
      EXPECT_FALSE(blocked.get());
    } else {
      EXPECT_EQ(receiver.recv(), std::optional<int>(0));
      EXPECT_TRUE(blocked.get());
      sender.reset();
      EXPECT_EQ(receiver.recv(), std::optional<int>(1));
      EXPECT_EQ(receiver.recv(), std::optional<int>(2));
      EXPECT_EQ(receiver.recv(), std::nullopt);
    }
  }
}

TEST(ChannelConcurrency, ManySendersAndReceiversDeliverEveryValueOnceAndEachSendersInOrder) {
  struct Case {
    std::size_t capacity;
    int senders;
    int receivers;
  };
  constexpr int kPerSender = 2000;
  for (const Case& c : std::vector<Case>{{1, 4, 4}, {3, 2, 5}, {64, 5, 1}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.senders << " senders, "
                                    << c.receivers << " receivers");
    auto [sender, receiver] = make_channel<int>(c.capacity);
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::vector<int>> received(static_cast<std::size_t>(c.receivers));
    for (int r = 0; r < c.receivers; ++r) {
      threads.emplace_back([&received, r, rx = receiver]() mutable {
        while (std::optional<int> value = rx.recv()) received[static_cast<std::size_t>(r)].push_back(*value);
      });
    }
    receiver.reset();
    std::atomic<int> failed_sends{0};
    for (int s = 0; s < c.senders; ++s) {
      threads.emplace_back([&failed_sends, s, tx = sender]() mutable {
        for (int i = 0; i < kPerSender; ++i) {
          if (!tx.send(s * kPerSender + i)) ++failed_sends;
        }
      });
    }
    sender.reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed_sends.load(), 0);

    std::vector<int> all;
    for (const std::vector<int>& values : received) {
      // One sender's values reach any one receiver in the order they were sent.
      std::vector<int> last(static_cast<std::size_t>(c.senders), -1);
      for (int value : values) {
        int& previous = last[static_cast<std::size_t>(value / kPerSender)];
        EXPECT_LT(previous, value);
        previous = value;
      }
      all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(static_cast<std::size_t>(c.senders * kPerSender));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
  }
}

}  // namespace
}  // namespace tessary
