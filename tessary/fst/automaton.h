// The automaton interface that FST streams run while they walk the keys.
//
// An automaton has a copyable `State`. `start()` gives the initial state,
// `accept(state, byte)` the state after one more key byte, `is_match(state)`
// whether a key ending in that state is accepted, and `is_dead(state)`
// whether no continuation of that state can ever be accepted; a stream skips
// the whole subtree below a dead state, so `is_dead` must never be true for a
// state from which some key could still match.
//
// Streams take the automaton by value: pass a cheap handle (for example one
// holding a shared pointer) when the automaton itself is large. The
// operations are const and must not fail.
#pragma once

#include <concepts>
#include <cstdint>

namespace tessary::fst {

template <class A>
concept Automaton = std::copy_constructible<A> && std::copy_constructible<typename A::State> &&
                    requires(const A& a, const typename A::State& s, std::uint8_t b) {
                      { a.start() } -> std::convertible_to<typename A::State>;
                      { a.is_match(s) } -> std::convertible_to<bool>;
                      { a.accept(s, b) } -> std::convertible_to<typename A::State>;
                      { a.is_dead(s) } -> std::convertible_to<bool>;
                    };

// Accepts every key; never dead.
struct AlwaysMatch {
  struct State {};
  [[nodiscard]] State start() const { return {}; }
  [[nodiscard]] bool is_match(State) const { return true; }
  [[nodiscard]] State accept(State, std::uint8_t) const { return {}; }
  [[nodiscard]] bool is_dead(State) const { return false; }
};

}  // namespace tessary::fst
