/*
 * Holds the throw out of line for the inline invariant check.
 */
#include "src/common/invariant.h"

namespace quorvex {

void fail_invariant(const std::string& message) { throw InvariantViolation(message); }

}  // namespace quorvex
