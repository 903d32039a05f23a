/*
 * Checks the one-shot handover of a result from a sender to a waiting receiver. create() gives a
 * connected pair, and wait() consumes the receiver and returns what was sent, or a system error
 * with the creation text if the sender is destroyed first.
 */
#include "tessary/src/error/future_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>

namespace tessary {
namespace {

constexpr const char* UPDATER_TEXT = "A segment_updater future did not succeed. This should never happen.";

TEST(FutureResult, FailedBeforeStartReturnsItsErrorAtOnce) {
  // Built straight from an error there is no sender at all, so wait() must not block.
  FutureResult<std::uint64_t> result(TessaryError::invalid_argument("nope"));
  auto r = std::move(result).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "An invalid argument was passed: 'nope'");
}

TEST(FutureResult, SenderGoneWithoutSendingGivesTheCreationText) {
  // Moving the sender into a local of an inner block destroys it there. The binding itself would
  // live to the end of the test, and wait() would block.
  auto [result, sender] = FutureResult<std::uint64_t>::create(UPDATER_TEXT);
  { auto dropped = std::move(sender); }
  auto r = std::move(result).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TessaryError::Kind::SystemError);
  EXPECT_EQ(r.error().to_string(), std::string("System error.'") + UPDATER_TEXT + "'");
}

TEST(FutureResult, ValueSentBeforeWaitIsReturned) {
  auto [result, sender] = FutureResult<std::uint64_t>::create(UPDATER_TEXT);
  sender.send(42u);
  auto r = std::move(result).wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42u);
}

TEST(FutureResult, SentErrorIsReturned) {
  auto [result, sender] = FutureResult<void>::create("One of the callback panicked.");
  // A sent error arrives with its own kind and is not replaced by the creation text.
  sender.send(quorvex::make_error(TessaryError::error_in_thread("boom")));
  auto r = std::move(result).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TessaryError::Kind::ErrorInThread);
}

TEST(FutureResult, WaitBlocksUntilAnotherThreadSendsOrGoesAway) {
  {
    auto [result, sender] = FutureResult<std::optional<int>>::create(UPDATER_TEXT);
    std::thread task([s = std::move(sender)]() mutable { s.send(std::optional<int>(7)); });
    auto r = std::move(result).wait();
    // Joining comes before the assertion, because ASSERT_TRUE returns from the test on failure and
    // destroying a joinable std::thread ends the process.
    task.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 7);
  }
  {
    auto [result, sender] = FutureResult<void>::create("One of the callback panicked.");
    // The sender is moved into a local so that it dies on the other thread, when the lambda body
    // ends.
    std::thread task([s = std::move(sender)]() mutable { auto gone = std::move(s); });
    auto r = std::move(result).wait();
    task.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
  }
}

TEST(FutureResult, DroppingAnUnwaitedResultLetsTheTaskFinish) {
  auto [result, sender] = FutureResult<int>::create(UPDATER_TEXT);
  { auto dropped = std::move(result); }
  sender.send(1);  // nobody listens; must neither block nor fail
}

}  // namespace
}  // namespace tessary
