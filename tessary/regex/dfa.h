// The DFA over UTF-8 bytes built from a compiled program, and the address
// set it is built with.
//
// Each DFA state stands for the ordered list of `Match` and `Range`
// addresses that the program can be at; states are numbered in the order
// they are found, state 0 being the start. Building fails with
// TooManyStates once more than `MAX_STATES` states exist.
//
// Thread safety: a finished `Dfa` is immutable and may be read by any number
// of threads; builders and sparse sets belong to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessary/regex/compiler.h"
#include "tessary/regex/error.h"

namespace tessary::regex {

inline constexpr std::size_t MAX_STATES = 1000;
// "No state": the transition leads nowhere.
inline constexpr std::uint32_t NO_STATE = 0xFFFFFFFFu;

// A set of program addresses with constant-time insert, membership and
// clearing, remembering insertion order.
class SparseSet {
 public:
  explicit SparseSet(std::size_t capacity) : dense_(capacity, 0), sparse_(capacity, 0) {}

  [[nodiscard]] bool contains(std::uint32_t v) const {
    const std::uint32_t i = sparse_[v];
    return i < size_ && dense_[i] == v;
  }
  // Precondition: v < capacity and not already a member.
  void insert(std::uint32_t v) {
    dense_[size_] = v;
    sparse_[v] = static_cast<std::uint32_t>(size_);
    ++size_;
  }
  void clear() { size_ = 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint32_t at(std::size_t i) const { return dense_[i]; }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::size_t size_ = 0;
};

struct DfaState {
  std::array<std::uint32_t, 256> next;
  std::vector<std::uint32_t> insts;
  bool is_match = false;
};

struct Dfa {
  std::vector<Inst> insts;
  std::vector<DfaState> states;

  // Builds the DFA of `insts` (a finished program, ending with Match).
  [[nodiscard]] static Result<Dfa> build(std::vector<Inst> insts);

  // Adds the closure of `addr` (the address and every address reachable
  // through Jump and Split, the first branch of a Split before the second)
  // to `set`. Iterative, so a deep program cannot exhaust the stack; the
  // insertion order is that of the recursive depth-first visit.
  void add(SparseSet& set, std::uint32_t addr, std::vector<std::uint32_t>& stack) const;
};

}  // namespace tessary::regex
