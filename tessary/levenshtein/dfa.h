// A deterministic edit-distance automaton over the bytes of UTF-8 keys, as
// built by `LevenshteinAutomatonBuilder` (builder.h).
//
// States are u32 ids; every state has a row of 256 next-state ids, one per
// byte. State `DEAD` (id 0) is the only state from which no key can be
// accepted: `is_dead` is true for it alone, so FST streams skip every
// subtree that enters it and nothing else. Each state also carries a
// `Distance`:
//   - exact: the key read so far is accepted, at exactly `value` edits (in
//     prefix mode: its closest prefix is at `value` edits); `is_match` holds
//     exactly on these states;
//   - not exact: `value` is a lower bound on the distance of every key that
//     reaches this state or continues from it (the maximum distance plus one
//     on `DEAD`).
//
// Ownership and thread safety: a `Dfa` is immutable; copies share the
// tables through a reference count, so handing one to a stream by value is
// cheap, and any number of threads may run it at once. Running it cannot
// fail. State ids given to it must come from it (`start` or `accept`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessary::levenshtein {

struct Distance {
  std::uint8_t value = 0;
  bool exact = false;
  friend bool operator==(const Distance&, const Distance&) = default;
};

// The tables a builder fills in: `next[256 * s + b]` is the state after
// byte b in state s; `distances[s]` is the distance of state s.
struct DfaTables {
  std::vector<std::uint32_t> next;
  std::vector<Distance> distances;
  std::uint32_t start = 0;
};

class Dfa {
 public:
  using State = std::uint32_t;
  static constexpr State DEAD = 0;

  // Precondition: `tables` is complete (every row entry a valid state id,
  // state DEAD leading only to itself).
  explicit Dfa(std::shared_ptr<const DfaTables> tables) : tables_(std::move(tables)) {}

  [[nodiscard]] State start() const { return tables_->start; }
  [[nodiscard]] State accept(State s, std::uint8_t b) const { return tables_->next[std::size_t{s} * 256 + b]; }
  [[nodiscard]] bool is_match(State s) const { return tables_->distances[s].exact; }
  [[nodiscard]] bool is_dead(State s) const { return s == DEAD; }
  [[nodiscard]] Distance distance(State s) const { return tables_->distances[s]; }

  [[nodiscard]] std::size_t state_count() const { return tables_->distances.size(); }

 private:
  std::shared_ptr<const DfaTables> tables_;
};

}  // namespace tessary::levenshtein
