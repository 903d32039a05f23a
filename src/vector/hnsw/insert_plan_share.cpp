/*
 * The planning thread publishes work through one atomic state, and a helper counts itself in
 * before touching that work, so closing can wait it out.
 */
#include "src/vector/hnsw/insert_plan_share.h"

#include "src/common/spin_wait.h"

namespace quorvex::hnsw {

void InsertPlanShare::begin() { state_.store(State::Head, std::memory_order_release); }

void InsertPlanShare::offer(Work& work) {
  work_ = &work;
  state_.store(State::Offered, std::memory_order_seq_cst);
}

void InsertPlanShare::close() {
  state_.store(State::Over, std::memory_order_seq_cst);
  // A helper inside is working one list at most; it leaves when it finds no
  // more to claim.
  while (helpers_.load(std::memory_order_seq_cst) != 0) {
    // A poll that times out is repeated, since returning with a helper inside would let the work
    // die under it.
    poll_until([&] { return helpers_.load(std::memory_order_seq_cst) == 0; },
               std::chrono::microseconds(1000));
  }
}

void InsertPlanShare::help() {
  const State seen = state_.load(std::memory_order_acquire);
  if (seen == State::Idle || seen == State::Over || !may_run_on_two_processors()) return;
  if (seen == State::Head &&
      !poll_until([&] { return state_.load(std::memory_order_acquire) != State::Head; }, HEAD_POLL)) {
    return;
  }
  helpers_.fetch_add(1, std::memory_order_seq_cst);
  // Loaded again after counting in, because close() may have run since the first load.
  if (state_.load(std::memory_order_seq_cst) == State::Offered) {
    Work* work = work_;
    while (work->work_next()) {
    }
  }
  // Release makes the helper's list results visible to close() once it reads zero.
  helpers_.fetch_sub(1, std::memory_order_release);
}

}  // namespace quorvex::hnsw
