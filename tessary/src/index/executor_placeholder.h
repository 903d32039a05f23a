// Where a searcher runs its per-segment work.
//
// Stand-in until the search subsystem lands its executor: every index runs
// its searches on the caller's thread, in segment order, so the only variant
// is `SingleThread`. A thread-pool variant joins it with the searcher.
// A plain immutable value; safe from any thread.
#pragma once

#include <variant>

namespace tessary {

class Executor {
 public:
  // Runs each mapped task on the calling thread, in order.
  struct SingleThread {};

  [[nodiscard]] static Executor single_thread() noexcept { return Executor(); }
  [[nodiscard]] bool is_single_thread() const noexcept { return std::holds_alternative<SingleThread>(kind_); }

 private:
  std::variant<SingleThread> kind_;
};

}  // namespace tessary
