/*
 * Checks how errors of different shapes become a store error: formatted from values, wrapped
 * behind a prefix, or passed up by the macros from a function with another error type. Wrapping
 * puts its prefix before the cause's text, and an I/O cause stays reachable as a value beside that
 * text.
 */
#include "src/common/store_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Holds its text in a data member, while the next type renders its text on demand; conversion has
// to cope with both.
struct MemberMessageError {
  std::string message;
};

struct RenderedError {
  int code = 0;
  [[nodiscard]] std::string to_string() const { return fmt::format("code {}", code); }
};

StoreResult<int> fails_with_member_error() {
  Result<int, MemberMessageError> inner = make_error(MemberMessageError{"inner text"});
  // The inner result holds an error, so the macro returns here and the addition below is not
  // reached.
  ASSIGN_OR_RETURN(const int value, inner);
  return value + 1;
}

StoreResult<void> fails_with_io_error() {
  Result<void, IoError> inner = make_error(IoError::from_os(ENOENT));
  TRY(inner);
  return {};
}

TEST(StoreErrorTest, FixedMessagesCarryTheirFormattedValues) {
  EXPECT_EQ(StoreError::format("Vector dimension mismatch: store expects {}, got {}", 3, 4).message(),
            "Vector dimension mismatch: store expects 3, got 4");
  EXPECT_EQ(StoreError("Store already has persistence enabled").message(),
            "Store already has persistence enabled");
  EXPECT_FALSE(StoreError("x").io_cause().has_value());
}

TEST(StoreErrorTest, WrappedCauseEndsTheMessage) {
  const StoreError wrapped = StoreError::wrap("Engine insert failed: ", RenderedError{7});
  EXPECT_EQ(wrapped.message(), "Engine insert failed: code 7");
  // The inner wrap is built first and gives "inner: m"; the outer prefix then goes in front of
  // that whole text.
  const StoreError twice = StoreError::wrap("outer: ", StoreError::wrap("inner: ", MemberMessageError{"m"}));
  EXPECT_EQ(twice.message(), "outer: inner: m");
  EXPECT_EQ(fmt::format("[{}]", twice), "[outer: inner: m]");
}

TEST(StoreErrorTest, ErrorsPropagateThroughTheMacrosWithTheirText) {
  const auto member = fails_with_member_error();
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error().message(), "inner text");

  const auto io = fails_with_io_error();
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().message(), "No such file or directory (os error 2)");
  // Must be an ASSERT: the next line dereferences the optional.
  ASSERT_TRUE(io.error().io_cause().has_value());
  EXPECT_EQ(io.error().io_cause()->kind(), IoErrorKind::NotFound);
  // The I/O cause survives wrapping.
  const StoreError wrapped = StoreError::wrap("Failed to open: ", io.error());
  EXPECT_EQ(wrapped.message(), "Failed to open: No such file or directory (os error 2)");
  ASSERT_TRUE(wrapped.io_cause().has_value());
  EXPECT_EQ(wrapped.io_cause()->os_code(), ENOENT);
}

}  // namespace
}  // namespace quorvex
