// The one exception type of the system.
//
// A broken internal invariant (a state that correct code can never reach,
// never a consequence of bad input or a bad file) aborts the operation by
// throwing `InvariantViolation` with a fixed "stops with" text. It is caught
// at the top of every thread the system starts and at the Python boundary,
// where it becomes a Python exception of its own kind. Nothing else is
// thrown across a component boundary; the process is never aborted.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvex {

class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& message) : std::logic_error(message) {}
};

// Throws InvariantViolation carrying `message` exactly.
[[noreturn]] void fail_invariant(const std::string& message);

// Checks a condition that only a programming error can break.
inline void check_invariant(bool condition, const char* message) {
  if (!condition) fail_invariant(message);
}

}  // namespace quorvex
