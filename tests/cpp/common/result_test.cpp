/*
 * Checks that the Result macros return early with an error converted to the caller's error type,
 * and that a failed invariant throws with its text unchanged.
 */
#include "src/common/result.h"

#include <gtest/gtest.h>

#include <string>

#include "src/common/invariant.h"

namespace quorvex {
namespace {

struct WrappedError {
  std::string text;
  WrappedError(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
};

Result<int, std::string> parse_positive(int v) {
  if (v <= 0) return make_error(std::string("not positive"));
  return v;
}

Result<int, WrappedError> doubled(int v) {
  // For -1 the macro returns from doubled at once, turning the std::string error into a
  // WrappedError through the implicit constructor.
  ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

Result<void, WrappedError> check_only(int v) {
  TRY(parse_positive(v));
  return {};
}

TEST(ResultMacros, PropagateAndConvertErrors) {
  EXPECT_EQ(*doubled(4), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error().text, "not positive");
  EXPECT_TRUE(check_only(1));
  EXPECT_EQ(check_only(0).error().text, "not positive");
}

TEST(Invariant, ThrowsItsExactText) {
  try {
    fail_invariant("stops with this text");
    // Reached only if fail_invariant returns instead of throwing.
    FAIL();
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "stops with this text");
  }
  EXPECT_NO_THROW(check_invariant(true, "x"));
  EXPECT_THROW(check_invariant(false, "x"), InvariantViolation);
}

}  // namespace
}  // namespace quorvex
