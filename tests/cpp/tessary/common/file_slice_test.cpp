/*
 * Exercises slicing, splitting and reading of a FileSlice, a byte range over a shared handle. Most
 * tests start from a buffer whose byte values equal their offsets, so the bytes read back show
 * which absolute range a slice covers. Offsets passed to a slice are relative to that slice, while
 * start() and end() are absolute. Ranges that do not fit raise an InvariantViolation, whose text
 * the tests capture and compare. The last test covers empty slices made during process exit.
 */
#include "tessary/common/file_slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tests/cpp/support/exit_race.h"

namespace tessary {
namespace {

// Byte i holds the value i. Values wrap after 255, so they identify an offset only while n is at
// most 256.
FileSlice numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return FileSlice::from_bytes(std::move(v));
}

// Copies the bytes out for comparison. A failed read is recorded as a test failure and gives an
// empty vector, so the caller can go on.
std::vector<std::uint8_t> bytes_of(const FileSlice& slice) {
  auto b = slice.read_bytes();
  EXPECT_TRUE(b.has_value());
  if (!b) return {};
  return {b->as_slice().begin(), b->as_slice().end()};
}

// Runs op and returns the text of its InvariantViolation, or "not refused" if it returns normally.
// Other exception types are not caught here.
std::string refusal(const std::function<void()>& op) {
  try {
    op();
  } catch (const quorvex::InvariantViolation& e) {
    return e.what();
  }
  return "not refused";
}

TEST(FileSlice, EmptySlice) {
  FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  auto bytes = empty.read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->is_empty());
}

TEST(FileSlice, RangeFormsFollowTheFiveSteps) {
  const FileSlice base = numbered(20).slice(4, 16);  // absolute 4..16
  const struct {
    ByteBound start, end;
    std::size_t abs_start, abs_end;
  } rows[] = {
      {ByteBound::included(2), ByteBound::excluded(5), 6, 9},
      {ByteBound::excluded(2), ByteBound::excluded(5), 7, 9},
      {ByteBound::included(2), ByteBound::included(5), 6, 10},
      {ByteBound::unbounded(), ByteBound::unbounded(), 4, 16},
      {ByteBound::included(12), ByteBound::unbounded(), 16, 16},
      {ByteBound::unbounded(), ByteBound::included(11), 4, 16},
      {ByteBound::included(3), ByteBound::excluded(3), 7, 7},
  };
  // With the base at 4, included(2) starts at 6 and excluded(2) at 7, while excluded(5) ends at 9
  // and included(5) at 10. A start of 12, the length of the base, is allowed and gives the empty
  // range 16..16.
  for (const auto& row : rows) {
    // Packs both offsets into one number for the trace: 6 and 9 show as 609.
    SCOPED_TRACE(row.abs_start * 100 + row.abs_end);
    FileSlice s = base.slice(row.start, row.end);
    EXPECT_EQ(s.start(), row.abs_start);
    EXPECT_EQ(s.end(), row.abs_end);
    std::vector<std::uint8_t> expected;
    for (std::size_t i = row.abs_start; i < row.abs_end; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(bytes_of(s), expected);
  }
}

TEST(FileSlice, RangeRefusalsTable) {
  const FileSlice base = numbered(20).slice(4, 16);  // length 12
  const struct {
    ByteBound start, end;
    const char* text;
  } rows[] = {
      {ByteBound::included(13), ByteBound::unbounded(), "assertion failed: start <= orig_range.end"},
      {ByteBound::excluded(12), ByteBound::unbounded(), "assertion failed: start <= orig_range.end"},
      {ByteBound::excluded(SIZE_MAX), ByteBound::unbounded(), "assertion failed: start <= orig_range.end"},
      {ByteBound::included(SIZE_MAX), ByteBound::unbounded(), "assertion failed: start <= orig_range.end"},
      {ByteBound::included(5), ByteBound::excluded(4), "assertion failed: end >= start"},
      {ByteBound::included(5), ByteBound::excluded(SIZE_MAX), "assertion failed: end >= start"},
      {ByteBound::included(0), ByteBound::included(SIZE_MAX - 4), "assertion failed: end >= start"},
      {ByteBound::included(0), ByteBound::excluded(13), "assertion failed: end <= orig_range.end"},
      {ByteBound::included(0), ByteBound::included(12), "assertion failed: end <= orig_range.end"},
  };
  // Overflow shows differently at the two ends. An end of excluded(SIZE_MAX) wraps, 4 + SIZE_MAX
  // being 3, and is refused as lying before the start at 9. A start of included(SIZE_MAX) would
  // also wrap to 3 and pass the check, so it must be reported as beyond the end instead. Without
  // overflow, excluded(13) gives 17, which is past 16.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(refusal([&] { (void)base.slice(row.start, row.end); }), row.text);
  }
}

TEST(FileSlice, SplitsAtTheEdges) {
  const FileSlice s = numbered(20);
  auto [l0, r0] = s.split(0);
  EXPECT_EQ(l0.len(), 0u);
  EXPECT_EQ(r0.len(), 20u);
  auto [l20, r20] = s.split(20);
  EXPECT_EQ(l20.len(), 20u);
  EXPECT_TRUE(r20.is_empty());
  // The cut may equal the length but not pass it; the message is the one a slice with too large an
  // end gives.
  EXPECT_EQ(refusal([&] { (void)s.split(21); }), "assertion failed: end <= orig_range.end");

  // The 12 counts from the end, so the cut is at 20 - 12 = 8 and the tail begins with the byte 8.
  auto [head, tail] = s.split_from_end(12);
  EXPECT_EQ(head.len(), 8u);
  EXPECT_EQ(tail.len(), 12u);
  EXPECT_EQ(bytes_of(tail).front(), 8);

  const FileSlice five = numbered(5);
  // Only the refusal is required here, not its wording.
  EXPECT_NE(refusal([&] { (void)five.split_from_end(12); }), "not refused");
  // Also from a slice that does not start at 0, where the wrapped offset
  // overflows the absolute end.
  const FileSlice inner = numbered(20).slice(10, 15);
  EXPECT_NE(refusal([&] { (void)inner.split_from_end(6); }), "not refused");
}

TEST(FileSlice, ReadBytesSliceChecksTheEnd) {
  const FileSlice s = numbered(20).slice(5, 15);
  auto whole = s.read_bytes_slice(0, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->len(), 10u);
  EXPECT_EQ((*whole)[0], 5);
  // The requested end is checked against the length of the slice, 10, although the file behind it
  // goes on to 20.
  EXPECT_EQ(refusal([&] { (void)s.read_bytes_slice(0, 11); }),
            "end of requested range exceeds the fileslice length (11 > 10)");
}

TEST(FileSlice, SliceOfASliceReadsLikeOneSlice) {
  const FileSlice file = numbered(64);
  const FileSlice outer = file.slice(10, 50);
  // Through the handle interface: a slice whose handle is a slice.
  const FileSlice nested(std::make_shared<const FileSlice>(outer));
  // The offsets add up through the layers: 10 + 5 = 15 and 10 + 9 = 19.
  EXPECT_EQ(bytes_of(nested.slice(5, 9)), bytes_of(file.slice(15, 19)));
  EXPECT_EQ(bytes_of(outer.slice(5, 9)), bytes_of(file.slice(15, 19)));
  EXPECT_EQ(nested.len(), 40u);
}

TEST(FileSlice, ReadsShareTheBuffer) {
  const FileSlice file = numbered(16);
  auto a = file.slice(2, 6).read_bytes();
  auto b = file.read_bytes();
  ASSERT_TRUE(a && b);
  // Comparing addresses, not contents, proves that neither read copied: the slice starts two bytes
  // into the same buffer.
  EXPECT_EQ(a->data(), b->data() + 2);
}

TEST(FileSlice, DebugText) {
  const FileSlice s = FileSlice::from_bytes({1, 2, 3}).slice(1, 3);
  // The text shows the whole underlying buffer, followed by the absolute range of the slice.
  EXPECT_EQ(s.debug_string(), "FileSlice(OwnedBytes([1, 2, 3], len=3), 1..3)");
}

// A thread that outlives `exit` (an index's reload thread, a daemon thread of
// the interpreter inside a search) may still make empty slices while the exit
// handlers destroy statics: the shared empty buffer must still be there.
TEST(FileSlice, EmptySlicesAreMadeWhileTheProcessExits) {
  const int status = quorvex::test::exit_status_while_reading([] { const FileSlice first; }, [] {
    // Reads through the buffer's handle, as a reader of the slice does.
    const auto bytes = FileSlice().read_bytes();
    // Aborting makes a failed or non-empty read visible in the exit status that the test examines.
    if (!bytes || bytes->len() != 0) std::abort();
  });
  EXPECT_TRUE(quorvex::test::exited_cleanly(status)) << "status " << status;
}

}  // namespace
}  // namespace tessary
