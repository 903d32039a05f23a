// Why a regular expression could not be turned into an automaton.
//
// Exactly one error is reported per failed creation: the parser's `Syntax`
// error first; then, in the compiler's depth-first, left-to-right walk,
// `NoBytes`, `NoEmpty`, `NoLazy` or `CompiledTooBig`; then `TooManyStates`
// while the DFA is built. `to_string` is the display text; the query parser
// shows it after "Invalid regex: ".
//
// A plain value; safe to copy and share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/common/result.h"

namespace tessary::regex {

class Error {
 public:
  enum class Kind : std::uint8_t { Syntax, CompiledTooBig, TooManyStates, NoLazy, NoEmpty, NoBytes };

  [[nodiscard]] static Error syntax(std::string message) { return Error(Kind::Syntax, std::move(message), 0); }
  [[nodiscard]] static Error compiled_too_big(std::size_t limit) { return Error(Kind::CompiledTooBig, {}, limit); }
  [[nodiscard]] static Error too_many_states(std::size_t limit) { return Error(Kind::TooManyStates, {}, limit); }
  [[nodiscard]] static Error no_lazy() { return Error(Kind::NoLazy, {}, 0); }
  [[nodiscard]] static Error no_empty() { return Error(Kind::NoEmpty, {}, 0); }
  [[nodiscard]] static Error no_bytes() { return Error(Kind::NoBytes, {}, 0); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The limit of CompiledTooBig (bytes) and TooManyStates (states).
  [[nodiscard]] std::size_t limit() const { return limit_; }

  // "Compiled regex exceeds size limit of 10485760 bytes", the parser's own
  // message for Syntax, ...
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string message, std::size_t limit)
      : kind_(kind), message_(std::move(message)), limit_(limit) {}

  Kind kind_;
  std::string message_;
  std::size_t limit_;
};

template <class T>
using Result = quorvex::Result<T, Error>;

}  // namespace tessary::regex
