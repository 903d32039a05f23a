/*
 * Checks a byte view that shares ownership of its buffer: cutting it, moving it, reading from its
 * front, comparing it and printing it. Most inputs come from a helper whose byte values equal
 * their offsets, so a value read back tells where a view starts. Reads consume the view they are
 * called on, which is why the tests work on copies when the original is needed again. Running
 * short has two outcomes here: some calls return an error, others throw InvariantViolation.
 */
#include "tessary/ownedbytes/owned_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "src/common/invariant.h"

namespace tessary {
namespace {

// Byte i holds i, wrapping to 0 after 255; the sizes used here stay at 20 or below, so values are
// unique within a buffer.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

TEST(OwnedBytes, SlicesShareTheOwnerAndCopyNothing) {
  OwnedBytes bytes(iota_bytes(20));
  const std::uint8_t* base = bytes.data();

  // Slices are half-open: 5 to 15 holds the ten bytes 5..14. Splitting that at 4 gives 5..8 and
  // 9..14, hence the pointers base + 5 and base + 9.
  OwnedBytes mid = bytes.slice(5, 15);
  EXPECT_EQ(mid.len(), 10u);
  EXPECT_EQ(mid.data(), base + 5);
  EXPECT_EQ(mid[0], 5);

  auto [left, right] = mid.split(4);
  EXPECT_EQ(left.data(), base + 5);
  EXPECT_EQ(left.len(), 4u);
  EXPECT_EQ(right.data(), base + 9);
  EXPECT_EQ(right.len(), 6u);

  // rsplit counts from the end, so 3 of 20 bytes cuts at offset 17.
  auto [head, tail] = bytes.rsplit(3);
  EXPECT_EQ(head.len(), 17u);
  EXPECT_EQ(tail.data(), base + 17);
  EXPECT_EQ(tail.len(), 3u);

  OwnedBytes copy = right;
  EXPECT_EQ(copy.data(), right.data());
  copy.advance(2);
  EXPECT_EQ(copy[0], 11);
  EXPECT_EQ(right[0], 9) << "advancing a copy must leave the original view alone";
}

TEST(OwnedBytes, ViewsKeepTheOwnerAlive) {
  auto vec = std::make_shared<std::vector<std::uint8_t>>(iota_bytes(8));
  std::weak_ptr<std::vector<std::uint8_t>> watch = vec;
  OwnedBytes piece;
  {
    OwnedBytes whole = OwnedBytes::from_owner(vec, std::span<const std::uint8_t>(*vec));
    // With the test's own reference gone and whole destroyed at the closing brace, piece is the
    // one view left to hold the vector. Assigning an empty view to it must then free the vector,
    // which the weak pointer shows.
    vec.reset();
    piece = whole.slice(6, 8);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(piece[1], 7);
  piece = OwnedBytes::empty();
  EXPECT_TRUE(watch.expired());
}

TEST(OwnedBytes, MovedFromValueIsEmpty) {
  OwnedBytes a(iota_bytes(4));
  OwnedBytes b = std::move(a);
  EXPECT_EQ(b.len(), 4u);
  EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move): the state after a move is the contract
  EXPECT_TRUE(a.as_slice().empty());
}

TEST(OwnedBytes, FixedWidthReadsAreLittleEndianAndAdvance) {
  OwnedBytes bytes(std::vector<std::uint8_t>{7, 0x78, 0x56, 0x34, 0x12, 9});
  EXPECT_EQ(bytes.read_u8(), 7);
  // The bytes 78 56 34 12 are read lowest first. After 1 + 4 of the 6 bytes one is left, so the
  // read into a 4-byte buffer reports 1, and the next reports 0 rather than an error.
  EXPECT_EQ(bytes.read_u32(), 0x12345678u);
  EXPECT_EQ(bytes.len(), 1u);
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(bytes.read(buf), 1u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(bytes.read(buf), 0u);
}

TEST(OwnedBytes, StreamReadsFailSoftlyAndLeaveAnEmptyView) {
  OwnedBytes eight(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  auto v = eight.read_u64();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0x0807060504030201u);
  EXPECT_TRUE(eight.is_empty());

  OwnedBytes seven(iota_bytes(7));
  auto short_read = seven.read_u64();
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), quorvex::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");
  // The failed read still uses up the seven bytes, so a caller cannot retry with a narrower read.
  EXPECT_TRUE(seven.is_empty());

  OwnedBytes three(std::vector<std::uint8_t>{9, 8, 7});
  std::array<std::uint8_t, 5> buf{};
  auto exact = three.read_exact(buf);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().to_string(), "failed to fill whole buffer");
  // The three available bytes reach the buffer before the failure is reported, so its contents
  // count as partly written after an error.
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[2], 7);
  EXPECT_TRUE(three.is_empty());

  OwnedBytes four(iota_bytes(4));
  std::array<std::uint8_t, 4> full{};
  EXPECT_TRUE(four.read_exact(full));
  EXPECT_EQ(full[3], 3);
  // The view is empty by now, yet a request for zero bytes succeeds.
  EXPECT_TRUE(four.read_exact(std::span<std::uint8_t>()));
}

TEST(OwnedBytes, OutOfRangeRequestsAreRefusedWithTheirTexts) {
  const OwnedBytes bytes(iota_bytes(3));
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* text;
  };
  // The operations that consume bytes run on a local copy, so each case starts from the same three
  // bytes. In "read_u8 at end" the advance by 3 is allowed, as it lands exactly on the end, and
  // the read after it is refused.
  const Case cases[] = {
      {"split", [&] { (void)bytes.split(4); }, "mid > len"},
      {"rsplit", [&] { (void)bytes.rsplit(4); }, "mid > len"},
      {"advance", [&] { OwnedBytes b = bytes; b.advance(4); }, "mid > len"},
      {"read_u8 at end", [&] { OwnedBytes b = bytes; b.advance(3); b.read_u8(); }, "mid > len"},
      {"read_u32 short", [&] { OwnedBytes b = bytes; b.read_u32(); }, "mid > len"},
      {"slice end", [&] { (void)bytes.slice(0, 4); }, "assertion failed: end <= len"},
      {"slice reversed", [&] { (void)bytes.slice(2, 1); }, "assertion failed: start <= end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "not refused";
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(bytes.len(), 3u);
}

TEST(OwnedBytes, DebugTextShowsAtMostTenBytes) {
  EXPECT_EQ(OwnedBytes(std::vector<std::uint8_t>{1, 2, 3}).debug_string(), "OwnedBytes([1, 2, 3], len=3)");
  EXPECT_EQ(OwnedBytes(iota_bytes(20)).debug_string(),
            "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=20)");
  EXPECT_EQ(OwnedBytes::empty().debug_string(), "OwnedBytes([], len=0)");
  // A byte of 255 must print as a number; streamed as a plain uint8_t it would come out as a
  // character.
  EXPECT_EQ(OwnedBytes(std::vector<std::uint8_t>{255}).debug_string(), "OwnedBytes([255], len=1)");
}

TEST(OwnedBytes, EqualityComparesBytes) {
  static const std::uint8_t kStatic[] = {1, 2, 3};
  EXPECT_EQ(OwnedBytes::from_static(kStatic), OwnedBytes(std::vector<std::uint8_t>{1, 2, 3}));
  // The slice is a prefix of the other view, so the length has to count in the comparison too.
  EXPECT_FALSE(OwnedBytes::from_static(kStatic) == OwnedBytes::from_static(kStatic).slice(0, 2));
  EXPECT_EQ(OwnedBytes::empty(), OwnedBytes(std::vector<std::uint8_t>{}));
}

}  // namespace
}  // namespace tessary
