/*
 * Pins how an IoError reads when it comes from an errno value, from a kind with a message, or from
 * the current errno. The first two tests are tables: a row holds an error or its code beside the
 * exact plain and debug texts expected, and one loop checks the accessors against it. The OS texts
 * and numbers are those of Linux with glibc, so the first table holds only there.
 */
#include "src/common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvex {
namespace {

TEST(IoError, OsErrorsCarryNumberTextAndKind) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string text;
    std::string debug;
  };
  // The ENOSPC row covers a code that maps to no kind of its own: it falls to Other but keeps its
  // number, 28, and its system text.
  const std::vector<Case> cases = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)",
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {EEXIST, IoErrorKind::AlreadyExists, "File exists (os error 17)",
       R"(Os { code: 17, kind: AlreadyExists, message: "File exists" })"},
      {EWOULDBLOCK, IoErrorKind::WouldBlock, "Resource temporarily unavailable (os error 11)",
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
      {EINVAL, IoErrorKind::InvalidInput, "Invalid argument (os error 22)",
       R"(Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
      {ENOSPC, IoErrorKind::Other, "No space left on device (os error 28)",
       R"(Os { code: 28, kind: Other, message: "No space left on device" })"},
  };
  for (const Case& c : cases) {
    const IoError error = IoError::from_os(c.code);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.os_code(), c.code);
    EXPECT_EQ(error.to_string(), c.text);
    EXPECT_EQ(error.debug_string(), c.debug);
    // Formatting through fmt must give the same text as to_string(), so EEXIST reads "IO error:
    // File exists (os error 17)".
    EXPECT_EQ(fmt::format("IO error: {}", error), "IO error: " + c.text);
  }
}

TEST(IoError, KindsWithMessages) {
  struct Case {
    IoError error;
    IoErrorKind kind;
    std::string text;
    std::string debug;
  };
  // The expected debug texts are raw strings, so their backslashes are literal. In the last row
  // debug_string() must escape the quotes and the newline, while to_string() returns them
  // unchanged.
  const std::vector<Case> cases = {
      {IoError(IoErrorKind::InvalidData, "Invalid magic bytes"), IoErrorKind::InvalidData,
       "Invalid magic bytes", R"(Custom { kind: InvalidData, error: "Invalid magic bytes" })"},
      {IoError(IoErrorKind::WouldBlock, "Database is locked by another process"),
       IoErrorKind::WouldBlock, "Database is locked by another process",
       R"(Custom { kind: WouldBlock, error: "Database is locked by another process" })"},
      {IoError(IoErrorKind::NotFound, ".vecs file not open"), IoErrorKind::NotFound,
       ".vecs file not open", R"(Custom { kind: NotFound, error: ".vecs file not open" })"},
      {IoError::unexpected_eof(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer",
       R"(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" })"},
      {IoError(IoErrorKind::Other, "say \"hi\"\n"), IoErrorKind::Other, "say \"hi\"\n",
       R"(Custom { kind: Other, error: "say \"hi\"\n" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // A kind alone implies no OS number: NotFound built here has no code, whereas NotFound from
    // ENOENT carries 2.
    EXPECT_FALSE(c.error.os_code().has_value());
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(IoError, LastOsErrorAndNonErrors) {
  // errno is set directly before the call that reads it, because a library call in between could
  // overwrite it.
  errno = ENOENT;
  EXPECT_EQ(IoError::last_os_error(), IoError::from_os(ENOENT));
  // A code that is no error still reads as a failure.
  const IoError none = IoError::from_os(0);
  EXPECT_EQ(none.kind(), IoErrorKind::Other);
  EXPECT_FALSE(none.os_code().has_value());
  EXPECT_FALSE(none.to_string().empty());
  EXPECT_EQ(io_error_kind_name(IoErrorKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Unsupported), "Unsupported");
}

}  // namespace
}  // namespace quorvex
