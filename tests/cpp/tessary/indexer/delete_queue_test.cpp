// The delete queue: what a cursor sees depending on when it was made, the
// opstamp walks, release of the blocks every cursor has left (a long chain
// too), and stamped pushes racing with cursors.
#include "tessary/src/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace tessary::indexer {
namespace {

// A delete target whose lifetime `owner` tracks (the queue never looks
// inside a target).
std::shared_ptr<const query::Weight> tracked_by(const std::shared_ptr<int>& owner) {
  return std::shared_ptr<const query::Weight>(owner, nullptr);
}

DeleteOperation op(Opstamp opstamp, const std::shared_ptr<int>& owner = nullptr) {
  return DeleteOperation{opstamp, owner ? tracked_by(owner) : nullptr};
}

// The opstamps from the cursor to the end of the queue; the cursor ends there.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* operation = cursor.get()) {
    out.push_back(operation->opstamp);
    cursor.advance();
  }
  return out;
}

using Stamps = std::vector<Opstamp>;

TEST(DeleteQueue, ACursorSeesWhatWasPendingWhenMadeAndEverythingLater) {
  DeleteQueue queue;
  DeleteCursor before_any = queue.cursor();
  queue.push(op(1));
  queue.push(op(2));
  DeleteCursor pending_two = queue.cursor();
  queue.push(op(3));
  DeleteCursor pending_three = queue.cursor();
  DeleteCursor copy = pending_two;

  EXPECT_EQ(drain(pending_two), (Stamps{1, 2, 3}));  // flushes 1..3 into a block
  DeleteCursor after_flush = queue.cursor();
  EXPECT_EQ(drain(after_flush), Stamps{});
  queue.push(op(4));
  EXPECT_EQ(drain(before_any), (Stamps{1, 2, 3, 4}));
  EXPECT_EQ(drain(pending_three), (Stamps{1, 2, 3, 4}));
  EXPECT_EQ(drain(after_flush), (Stamps{4}));
  EXPECT_EQ(drain(pending_two), (Stamps{4}));
  // A copy advances on its own.
  EXPECT_EQ(drain(copy), (Stamps{1, 2, 3, 4}));
  EXPECT_EQ(copy.get(), nullptr);
  copy.advance();  // nothing there: stays
  queue.push(op(5));
  EXPECT_EQ(drain(copy), (Stamps{5}));
}

TEST(DeleteQueue, SkipToAndIsBehindOpstampStopAtTheFirstOperationNotOlder) {
  struct Case {
    Opstamp target;
    bool behind;                    // before skipping
    std::optional<Opstamp> stands;  // after skipping
  };
  const std::vector<Case> cases = {
      {0, false, 2}, {2, false, 2}, {3, true, 4}, {6, true, 6}, {7, true, std::nullopt}, {100, true, std::nullopt},
  };
  for (const Case& c : cases) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    for (const Opstamp stamp : {2, 4, 6}) queue.push(op(stamp));
    EXPECT_EQ(cursor.is_behind_opstamp(c.target), c.behind) << c.target;
    cursor.skip_to(c.target);
    const DeleteOperation* at = cursor.get();
    EXPECT_EQ(at ? std::optional<Opstamp>(at->opstamp) : std::nullopt, c.stands) << c.target;
    EXPECT_FALSE(cursor.is_behind_opstamp(c.target)) << c.target;
  }
}

TEST(DeleteQueue, PushStampedTakesTheNextStampInQueueOrder) {
  DeleteQueue queue;
  Stamper stamper(7);
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(queue.push_stamped(stamper, nullptr), 7u);
  EXPECT_EQ(stamper.stamp(), 8u);  // an addition in between
  EXPECT_EQ(queue.push_stamped(stamper, nullptr), 9u);
  EXPECT_EQ(drain(cursor), (Stamps{7, 9}));
}

TEST(DeleteQueue, OperationsAreReleasedOnceEveryCursorHasLeftTheirBlock) {
  DeleteQueue queue;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> first_alive = first;
  std::weak_ptr<int> second_alive = second;
  DeleteCursor lagging = queue.cursor();
  DeleteCursor leading = queue.cursor();
  queue.push(op(1, first));
  first.reset();
  EXPECT_EQ(drain(leading), (Stamps{1}));  // block A = {1}
  queue.push(op(2, second));
  second.reset();
  EXPECT_EQ(drain(leading), (Stamps{2}));  // block B = {2}
  EXPECT_FALSE(first_alive.expired()) << "the lagging cursor still stands before block A";

  lagging.advance();  // moves into block A, past operation 1
  EXPECT_FALSE(first_alive.expired()) << "it stands at the end of block A";
  EXPECT_EQ(drain(lagging), (Stamps{2}));
  EXPECT_TRUE(first_alive.expired()) << "both cursors are in block B";
  EXPECT_FALSE(second_alive.expired());

  queue.push(op(3));
  EXPECT_EQ(drain(leading), (Stamps{3}));
  EXPECT_FALSE(second_alive.expired());
  lagging = queue.cursor();  // the newest block
  EXPECT_TRUE(second_alive.expired());
}

TEST(DeleteQueue, ALongChainBehindOneCursorIsFreedWithoutDeepRecursion) {
  // One block per operation: the leading cursor flushes after every push.
  constexpr int kBlocks = 200'000;
  DeleteQueue queue;
  auto owner = std::make_shared<int>(0);
  auto lagging = std::make_optional(queue.cursor());
  DeleteCursor leading = queue.cursor();
  for (int i = 0; i < kBlocks; ++i) {
    queue.push(op(static_cast<Opstamp>(i), owner));
    ASSERT_NE(leading.get(), nullptr);
    leading.advance();
  }
  EXPECT_EQ(owner.use_count(), kBlocks + 1);
  lagging.reset();
  EXPECT_EQ(owner.use_count(), 2) << "only the leading cursor's block is left";
}

TEST(DeleteQueueConcurrency, StampedPushesAndCursorsRaceOnOneOrder) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 1'000;
  constexpr Opstamp kTotal = kPushers * kPerPusher;
  DeleteQueue queue;
  Stamper stamper(0);
  auto owner = std::make_shared<int>(0);
  DeleteCursor from_start = queue.cursor();

  std::atomic<bool> failed{false};
  std::atomic<int> pushers_done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerPusher; ++i) queue.push_stamped(stamper, tracked_by(owner));
      pushers_done.fetch_add(1);
    });
  }
  // Each reader makes cursors at arbitrary moments; every cursor must see a
  // gap-free run of opstamps that, unless empty, ends with the last one.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; round < 3 + r; ++round) {
        DeleteCursor cursor = queue.cursor();
        std::optional<Opstamp> last;
        while (true) {
          const bool all_pushed = pushers_done.load() == kPushers;
          const DeleteOperation* operation = cursor.get();
          if (operation == nullptr) {
            if (all_pushed) break;
            std::this_thread::yield();
            continue;
          }
          if (last && operation->opstamp != *last + 1) failed = true;
          last = operation->opstamp;
          cursor.advance();
        }
        if (last && *last != kTotal - 1) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  Stamps all = drain(from_start);
  ASSERT_EQ(all.size(), kTotal);
  for (Opstamp i = 0; i < kTotal; ++i) ASSERT_EQ(all[i], i);
  // Moving the last cursor into a newer block releases every operation.
  queue.push(op(kTotal));
  EXPECT_EQ(drain(from_start), (Stamps{kTotal}));
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace tessary::indexer
