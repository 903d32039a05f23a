/*
 * Tests the buffering and counting writers over a sink that keeps a journal of its calls. The
 * journal is shared between test and sink, so it can still be read once a writer has been closed
 * and destroyed. Injected failures show which calls follow an error, and a cap on bytes per write
 * forces short writes. The remaining tests cover handing the inner sink back and closing over a
 * plain in-memory sink.
 */
#include "tessary/common/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sink that records every call and fails the call named in `fail_on`.
// Also limits how many bytes one `write` takes.
struct Journal {
  std::vector<std::string> calls;
  Bytes data;
  // Set by the sink's destructor, which lets a test see that closing a writer also released what
  // it owned.
  bool destroyed = false;
};

class FaultySink final : public TerminatingWrite {
 public:
  // An empty fail_on matches no call, so nothing fails, and the default cap imposes no limit on a
  // write.
  FaultySink(std::shared_ptr<Journal> journal, std::string fail_on, std::size_t max_per_write = SIZE_MAX)
      : journal_(std::move(journal)), fail_on_(std::move(fail_on)), max_per_write_(max_per_write) {}
  ~FaultySink() override { journal_->destroyed = true; }

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // Recorded before the failure check, so a call that fails still appears in the journal.
    journal_->calls.push_back("write");
    if (fail_on_ == "write") return quorvex::make_error(IoError(IoErrorKind::Other, "write failed"));
    // A cap below the span's size gives a short write, which is a success with a smaller count. A
    // cap of 0 accepts nothing without being an error.
    const std::size_t n = std::min(bytes.size(), max_per_write_);
    journal_->data.insert(journal_->data.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    return n;
  }
  IoResult<void> flush() override {
    journal_->calls.push_back("flush");
    if (fail_on_ == "flush") return quorvex::make_error(IoError(IoErrorKind::Other, "flush failed"));
    return {};
  }
  IoResult<void> terminate_ref(AntiCallToken) override {
    journal_->calls.push_back("terminate");
    if (fail_on_ == "terminate") return quorvex::make_error(IoError(IoErrorKind::Other, "terminate failed"));
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string fail_on_;
  std::size_t max_per_write_;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(BufferedWriter, TerminateOrderAndFirstErrorWins) {
  // Closing writes the buffer, flushes, then terminates the sink, and stops at the first error:
  // when the write fails, neither flush nor terminate is called. Each row lists the calls expected
  // up to that point and the message that must reach the caller.
  const struct {
    const char* fail_on;
    std::vector<std::string> calls;
    const char* error;
  } rows[] = {
      {"", {"write", "flush", "terminate"}, ""},
      {"write", {"write"}, "write failed"},
      {"flush", {"write", "flush"}, "flush failed"},
      {"terminate", {"write", "flush", "terminate"}, "terminate failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fail_on);
    // A fresh journal for each row keeps the calls of earlier rows out of the comparison.
    auto journal = std::make_shared<Journal>();
    auto writer = std::make_unique<BufferedWriter>(std::make_unique<FaultySink>(journal, row.fail_on));
    ASSERT_TRUE(write_str(*writer, "hello"));
    EXPECT_TRUE(journal->calls.empty()) << "small writes stay in the buffer";
    auto result = TerminatingWrite::terminate(std::move(writer));
    EXPECT_EQ(journal->calls, row.calls);
    EXPECT_TRUE(journal->destroyed) << "the writer is destroyed in every case";
    if (row.error[0] == '\0') {
      EXPECT_TRUE(result);
      EXPECT_EQ(journal->data, bytes_of("hello"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error);
    }
  }
}

TEST(BufferedWriter, BuffersUpToItsCapacityThenWritesThrough) {
  auto journal = std::make_shared<Journal>();
  // With a capacity of 8, "abcde" and "fgh" fill the buffer exactly and stay there. "i" then
  // pushes out those eight bytes and is held alone. The ten digits cannot fit, so "i" goes out
  // ahead of them to keep the order, and nothing is left buffered.
  BufferedWriter writer(std::make_unique<FaultySink>(journal, ""), 8);
  ASSERT_TRUE(write_str(writer, "abcde"));
  EXPECT_EQ(writer.buffered(), 5u);
  ASSERT_TRUE(write_str(writer, "fgh"));  // exactly fills the buffer
  EXPECT_TRUE(journal->data.empty());
  ASSERT_TRUE(write_str(writer, "i"));  // no room: the buffer goes out first
  EXPECT_EQ(journal->data, bytes_of("abcdefgh"));
  ASSERT_TRUE(write_str(writer, "0123456789"));  // larger than the buffer
  EXPECT_EQ(journal->data, bytes_of("abcdefghi0123456789"));
  EXPECT_EQ(writer.buffered(), 0u);
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(writer)));
}

TEST(BufferedWriter, PartialInnerWritesAreCompleted) {
  auto journal = std::make_shared<Journal>();
  // The sink takes at most three bytes per call, so the ten buffered bytes need four writes. A
  // writer that ignored the returned count would lose everything after "abc".
  auto writer = std::make_unique<BufferedWriter>(std::make_unique<FaultySink>(journal, "", 3), 16);
  ASSERT_TRUE(write_str(*writer, "abcdefghij"));
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(writer)));
  EXPECT_EQ(journal->data, bytes_of("abcdefghij"));
}

TEST(BufferedWriter, IntoInnerHandsBackTheWriterAfterWritingTheBuffer) {
  auto journal = std::make_shared<Journal>();
  BufferedWriter writer(std::make_unique<FaultySink>(journal, ""));
  ASSERT_TRUE(write_str(writer, "xy"));
  // Ownership of the sink moves back to the caller with the buffered bytes already written. The
  // sink is neither terminated nor destroyed by this, so closing it remains the caller's task.
  auto inner = std::move(writer).into_inner();
  ASSERT_TRUE(inner);
  EXPECT_EQ(journal->data, bytes_of("xy"));
  EXPECT_FALSE(journal->destroyed);
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(*inner)));
  EXPECT_TRUE(journal->destroyed);
}

TEST(CountingWriter, CountsOnlyAcceptedBytes) {
  auto journal = std::make_shared<Journal>();
  // The counter adds what the sink reports as taken, not what was offered: write passes on the
  // short count of 3, and write_all repeats until all ten are in, giving 3 + 10 = 13.
  CountingWriter<std::unique_ptr<TerminatingWrite>> counter(std::make_unique<FaultySink>(journal, "", 3));
  const Bytes ten(10, 1);
  auto n = counter.write(ten);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(counter.written_bytes(), 3u);
  ASSERT_TRUE(counter.write_all(ten));
  EXPECT_EQ(counter.written_bytes(), 13u);
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(counter)));
  EXPECT_EQ(journal->calls.back(), "terminate");
}

TEST(CountingWriter, AFailedWriteCountsNothing) {
  auto journal = std::make_shared<Journal>();
  CountingWriter<std::unique_ptr<TerminatingWrite>> counter(std::make_unique<FaultySink>(journal, "write"));
  // write_all and write are both tried, since each must leave the count alone on error.
  EXPECT_FALSE(counter.write_all(Bytes(4, 0)));
  EXPECT_FALSE(counter.write(Bytes(4, 0)));
  EXPECT_EQ(counter.written_bytes(), 0u);
}

TEST(CountingWriter, OverAPlainSinkClosingFlushes) {
  VecSink sink;
  // Held by pointer, the sink belongs to the test, so its bytes can be read after the counter has
  // been closed.
  CountingWriter<VecSink*> counter(&sink);
  ASSERT_TRUE(write_str(counter, "abc"));
  EXPECT_EQ(counter.written_bytes(), 3u);
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(counter)));
  EXPECT_EQ(sink.bytes(), bytes_of("abc"));

  CountingWriter<VecSink> owning{VecSink()};
  ASSERT_TRUE(write_str(owning, "de"));
  // Here the counter holds the sink by value, and finish gives it back with its contents.
  EXPECT_EQ(std::move(owning).finish().bytes(), bytes_of("de"));
}

TEST(Write, WriteAllFailsWhenTheSinkTakesNothing) {
  auto journal = std::make_shared<Journal>();
  // With a cap of 0 each write succeeds but takes nothing. write_all must turn that into a
  // WriteZero error, or it would repeat forever.
  FaultySink stuck(journal, "", 0);
  auto r = write_str(stuck, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_string(), "Custom { kind: WriteZero, error: \"failed to write whole buffer\" }");
  // Empty input has nothing left to write, so it succeeds even on this sink.
  EXPECT_TRUE(write_str(stuck, ""));
}

}  // namespace
}  // namespace tessary
