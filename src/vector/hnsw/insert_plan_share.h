// `InsertPlanShare`: lets a second thread take part in one insert plan.
//
// A plan's last step re-selects the neighbour lists its back links would
// overfill, one list independent of the next. The thread that makes the
// plan offers them here once its searches are done; another thread that
// has nothing better to do meanwhile (the writer, once its log sync has
// returned) calls `help` and works lists from the same counter. Each list's
// result goes to its own place, so the plan is the same whoever worked it.
//
// Protocol: the planning thread calls `begin` when it starts, `offer` with
// the lists' work, works them itself, then `close` before the work goes
// away; `close` waits until no helper is inside. `close` is also called when
// the plan ends without offering anything. `help` may be called at any
// time from one other thread; it returns at once when the plan has not
// started (the caller will wait for the planning thread another way) or is
// over, and polls for at most `HEAD_POLL` while the plan has started and not
// offered its lists yet. A helper pinned with the planning thread to a
// single processor would only take turns with it: there `help` returns at
// once. One share serves one plan.
//
// Thread safety: `begin`, `offer` and `close` from the planning thread,
// `help` from any other thread. The state and the helper count are atomics;
// `close` reads the helper count after it marks the plan over (both
// sequentially consistent), so a helper either sees the plan over or is seen
// and waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvex::hnsw {

class InsertPlanShare {
 public:
  // The offered lists: `work_next` works the next unclaimed list and
  // returns false when every list is claimed. Called concurrently; must
  // not throw.
  class Work {
   public:
    virtual bool work_next() = 0;

   protected:
    ~Work() = default;
  };

  // How long `help` waits for a started plan to offer its lists: about the
  // part of a plan's searches that outlasts a log sync.
  static constexpr std::chrono::microseconds HEAD_POLL{150};

  InsertPlanShare() = default;
  InsertPlanShare(const InsertPlanShare&) = delete;
  InsertPlanShare& operator=(const InsertPlanShare&) = delete;

  void begin();
  void offer(Work& work);
  void close();

  void help();

 private:
  enum class State : std::uint8_t { Idle, Head, Offered, Over };

  std::atomic<State> state_{State::Idle};
  // Set before `state_` becomes Offered and read only after a helper saw
  // Offered: the state's store and load order it.
  Work* work_ = nullptr;
  std::atomic<int> helpers_{0};
};

}  // namespace quorvex::hnsw
