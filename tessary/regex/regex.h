// A regular expression compiled into a DFA over the bytes of UTF-8 text,
// usable as an FST automaton: a key matches when the whole key, from its
// first byte to its last, is matched (no implicit wildcards).
//
// Creation parses the pattern (syntax: parser.h), compiles it into a program
// of at most size_limit / 24 instructions and builds the whole DFA (at most
// 1000 states); each step's refusal is one `regex::Error` (error.h).
// Running the automaton cannot fail.
//
// Ownership and thread safety: a `Regex` is immutable; copies share the DFA
// through a reference count, so handing one to a stream by value is cheap,
// and any number of threads may run it at once (each stream keeps its own
// state, an optional state number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessary/regex/dfa.h"
#include "tessary/regex/error.h"

namespace tessary::regex {

// The compiled-program size limit that `Regex::new_regex` uses.
inline constexpr std::size_t DEFAULT_SIZE_LIMIT = 10485760;

class Regex {
 public:
  // The automaton state: a DFA state number, or none once no key continuing
  // the bytes read can match.
  using State = std::optional<std::uint32_t>;

  // `Regex::new` of the design (a keyword here): `with_size_limit` with
  // DEFAULT_SIZE_LIMIT.
  [[nodiscard]] static Result<Regex> new_regex(std::string_view pattern) {
    return with_size_limit(DEFAULT_SIZE_LIMIT, pattern);
  }
  [[nodiscard]] static Result<Regex> with_size_limit(std::size_t size, std::string_view pattern);

  [[nodiscard]] State start() const { return State(0); }
  [[nodiscard]] bool is_match(const State& s) const { return s && dfa_->states[*s].is_match; }
  [[nodiscard]] State accept(const State& s, std::uint8_t b) const {
    if (!s) return std::nullopt;
    const std::uint32_t t = dfa_->states[*s].next[b];
    return t == NO_STATE ? State() : State(t);
  }
  [[nodiscard]] bool is_dead(const State& s) const { return !s; }

  [[nodiscard]] const std::string& original() const { return *original_; }
  [[nodiscard]] const Dfa& dfa() const { return *dfa_; }

  // The pattern, the numbered program ("Match", "JUMP(t)", "SPLIT(a, b)",
  // "RANGE(lo, hi)" in hexadecimal), twelve dashes, then every state with
  // its addresses ("*" when it matches) and its transitions "byte => state".
  [[nodiscard]] std::string debug_string() const;

 private:
  Regex(std::shared_ptr<const std::string> original, std::shared_ptr<const Dfa> dfa)
      : original_(std::move(original)), dfa_(std::move(dfa)) {}

  std::shared_ptr<const std::string> original_;
  std::shared_ptr<const Dfa> dfa_;
};

}  // namespace tessary::regex
