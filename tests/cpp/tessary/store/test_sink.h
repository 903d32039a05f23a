// An in-memory terminating sink for writer tests: its bytes and its
// terminated flag are shared with the test, which may wait for the close
// step from another thread, and it can be told to fail once a given number
// of bytes has been accepted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/writer.h"

namespace tessary::testing {

struct SinkState {
  std::mutex mutex;
  std::condition_variable terminated_cv;
  std::vector<std::uint8_t> bytes;
  bool terminated = false;
  std::optional<std::size_t> fail_at;

  std::vector<std::uint8_t> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  void wait_terminated() {
    std::unique_lock<std::mutex> lock(mutex);
    terminated_cv.wait(lock, [&] { return terminated; });
  }
};

class MemorySink final : public TerminatingWrite {
 public:
  explicit MemorySink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t n = bytes.size();
    if (state_->fail_at) {
      if (state_->bytes.size() >= *state_->fail_at) {
        return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
      }
      n = std::min(n, *state_->fail_at - state_->bytes.size());
    }
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(AntiCallToken) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->terminated = true;
    state_->terminated_cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<SinkState> state_;
};

inline BufferedWriter buffered_sink(const std::shared_ptr<SinkState>& state) {
  return BufferedWriter(std::make_unique<MemorySink>(state));
}

}  // namespace tessary::testing
