/*
 * Builds a DFA by subset construction: a state is the ordered list of instructions the program can
 * be at together. `build` starts from the closure of address 0 and fills the 256 transitions of
 * each state it reaches, stepping over the matching ranges and closing over the results with
 * `Dfa::add`. `cached_state` gives equal address lists the same state id. The program must be
 * non-empty and end with a match, since stepping over a range goes to the address after it.
 */
#include "tessary/regex/dfa.h"

#include <array>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace tessary::regex {

void Dfa::add(SparseSet& set, std::uint32_t addr, std::vector<std::uint32_t>& stack) const {
  stack.clear();
  stack.push_back(addr);
  while (!stack.empty()) {
    std::uint32_t a = stack.back();
    stack.pop_back();
    // The membership test also ends cycles: a repetition around an empty body is a split whose
    // first branch jumps straight back to it.
    while (!set.contains(a)) {
      set.insert(a);
      const Inst& inst = insts[a];
      if (inst.op == Inst::Op::Jump) {
        a = inst.x;
      } else if (inst.op == Inst::Op::Split) {
        // The second branch waits until the whole first branch is done.
        stack.push_back(inst.y);
        a = inst.x;
      } else {
        break;
      }
    }
  }
}

namespace {

class DfaBuilder {
 public:
  explicit DfaBuilder(std::vector<Inst> insts) {
    dfa_.insts = std::move(insts);
    dfa_.states.reserve(16);
  }

  Result<Dfa> build() && {
    const std::size_t n = dfa_.insts.size();
    SparseSet cur(n);
    SparseSet next(n);
    std::vector<std::uint32_t> closure_stack;
    dfa_.add(cur, 0, closure_stack);
    std::uint32_t start = cached_state(cur);
    // State 0 has to exist whatever the closure holds, because matching begins there.
    if (start == NO_STATE) start = new_state({}, false);
    std::vector<std::uint32_t> stack = {start};
    std::vector<bool> seen;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      // Bytes between two range boundaries of the state match the same
      // ranges and so lead to the same state: the address set is computed
      // once per such run of bytes, and the cache answers the rest.
      std::array<bool, 257> cut{};
      // The cut at byte 0 makes the loop compute `t` before its first use. A range ending at 255
      // cuts at 256, hence 257 entries. A state with the single range 'a'-'c' has cuts at 0, 97
      // and 100, so three sets are computed for 256 bytes.
      cut[0] = true;
      for (const std::uint32_t addr : dfa_.states[s].insts) {
        const Inst& inst = dfa_.insts[addr];
        if (inst.op != Inst::Op::Range) continue;
        cut[inst.lo] = true;
        cut[std::size_t{inst.hi} + 1] = true;
      }
      std::uint32_t t = NO_STATE;
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (cut[b]) {
          next.clear();
          // New states may have moved the list: index it afresh.
          for (std::size_t i = 0; i < dfa_.states[s].insts.size(); ++i) {
            const std::uint32_t addr = dfa_.states[s].insts[i];
            const Inst& inst = dfa_.insts[addr];
            if (inst.op == Inst::Op::Range && inst.lo <= b && b <= inst.hi) dfa_.add(next, addr + 1, closure_stack);
          }
          t = cached_state(next);
        }
        dfa_.states[s].next[b] = t;
        if (t != NO_STATE) {
          if (seen.size() <= t) seen.resize(t + 1, false);
          if (!seen[t]) {
            seen[t] = true;
            stack.push_back(t);
          }
        }
        // One byte adds at most one state, so exactly `MAX_STATES` states pass and the next one
        // fails.
        if (dfa_.states.size() > MAX_STATES) return quorvex::make_error(Error::too_many_states(MAX_STATES));
      }
    }
    return std::move(dfa_);
  }

 private:
  std::uint32_t new_state(std::vector<std::uint32_t> insts, bool is_match) {
    DfaState st;
    st.next.fill(NO_STATE);
    st.insts = std::move(insts);
    st.is_match = is_match;
    dfa_.states.push_back(std::move(st));
    return static_cast<std::uint32_t>(dfa_.states.size() - 1);
  }

  // Jumps and splits consume nothing, so they are left out of the key. Order counts: the lists 1,
  // 3 and 3, 1 become different states. An empty key, as when no range takes the byte, yields
  // `NO_STATE`.
  std::uint32_t cached_state(const SparseSet& set) {
    key_.clear();
    bool is_match = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
      const std::uint32_t a = set.at(i);
      switch (dfa_.insts[a].op) {
        case Inst::Op::Match:
          is_match = true;
          key_.push_back(a);
          break;
        case Inst::Op::Range:
          key_.push_back(a);
          break;
        case Inst::Op::Jump:
        case Inst::Op::Split:
          break;
      }
    }
    if (key_.empty()) return NO_STATE;
    if (const auto it = cache_.find(key_); it != cache_.end()) return it->second;
    const std::uint32_t id = new_state(key_, is_match);
    cache_.emplace(key_, id);
    return id;
  }

  Dfa dfa_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> cache_;
  std::vector<std::uint32_t> key_;
};

}  // namespace

Result<Dfa> Dfa::build(std::vector<Inst> insts) { return DfaBuilder(std::move(insts)).build(); }

}  // namespace tessary::regex
