/*
 * Tests 64-bit word sets, the growable-by-insert bit set built from them, and its read-only form
 * opened from bytes. Sets are filled, serialized through a sink that counts flushes and can fail
 * on demand, then reopened and listed. The layout is a 4-byte little-endian max_value followed by
 * 8-byte words, where member d sits in word d / 64 at bit d % 64. Random sets are compared with
 * std::set models, and out-of-range access must throw.
 */
#include "tessary/common/bitset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/result.h"

namespace tessary {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Counts flushes and can fail from a given write on.
class TestSink final : public Write {
 public:
  // The default of -1 never fails. With 1, the first write succeeds and the ones after it fail.
  explicit TestSink(int fail_from_write = -1) : fail_from_write_(fail_from_write) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    TRY(write_all(bytes));
    return bytes.size();
  }
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    // The counter moves only when failing is enabled, because the left side of && is tested first.
    // A refused write stores nothing.
    if (fail_from_write_ >= 0 && writes_++ >= fail_from_write_) {
      return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
    }
    sink_.insert(sink_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
  std::vector<std::uint8_t> sink_;
  int flushes = 0;

 private:
  int fail_from_write_;
  int writes_ = 0;
};

// Serializing must flush the sink exactly once; this is checked wherever the helper is used.
std::vector<std::uint8_t> serialize(const BitSet& set) {
  TestSink sink;
  EXPECT_TRUE(set.serialize(sink).has_value());
  EXPECT_EQ(sink.flushes, 1);
  return sink.sink_;
}

// Falls back to a default-constructed set when opening fails, so the calling test records the
// failure and goes on instead of dereferencing an error.
ReadOnlyBitSet open_ok(std::vector<std::uint8_t> bytes) {
  auto opened = ReadOnlyBitSet::open(OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
  return opened ? *opened : ReadOnlyBitSet();
}

std::vector<std::uint32_t> members(const ReadOnlyBitSet& set) { return {set.begin(), set.end()}; }

TEST(TinySet, Operations) {
  EXPECT_EQ(TinySet::range_lower(0), TinySet::empty());
  // range_lower(64) is empty, just like range_lower(0), so a caller that wants a whole word has to
  // use full().
  EXPECT_EQ(TinySet::range_lower(64), TinySet::empty());
  EXPECT_EQ(TinySet::range_lower(3).bits(), 0b111u);
  EXPECT_EQ(TinySet::range_greater_or_equal(0), TinySet::full());
  EXPECT_EQ(TinySet::range_greater_or_equal(62).bits(), 0xC000000000000000ull);
  EXPECT_EQ(TinySet::range_greater_or_equal(64), TinySet::empty());
  EXPECT_EQ(TinySet::singleton(0).bits(), 1u);
  EXPECT_EQ(TinySet::singleton(63).bits(), 0x8000000000000000ull);

  TinySet t = TinySet::empty().insert(5).insert(9);
  EXPECT_EQ(t.len(), 2u);
  EXPECT_TRUE(t.contains(9));
  EXPECT_FALSE(t.contains(6));
  // union_with, intersect and remove return new sets, so `t` is still {5, 9} when it is listed
  // below.
  EXPECT_EQ(t.union_with(TinySet::singleton(1)).len(), 3u);
  EXPECT_EQ(t.intersect(TinySet::range_greater_or_equal(6)), TinySet::singleton(9));
  EXPECT_EQ(t.remove(5), TinySet::singleton(9));
  EXPECT_THAT(std::vector<std::uint32_t>(t.begin(), t.end()), ElementsAre(5, 9));

  // The _mut forms change the set in place and return whether membership changed, so repeating a
  // call gives false.
  EXPECT_TRUE(t.insert_mut(63));
  EXPECT_FALSE(t.insert_mut(63));
  EXPECT_TRUE(t.remove_mut(63));
  EXPECT_FALSE(t.remove_mut(63));
  EXPECT_EQ(t.pop_lowest(), 5u);
  EXPECT_EQ(t.pop_lowest(), 9u);
  EXPECT_EQ(t.pop_lowest(), std::nullopt);
  EXPECT_TRUE(t.is_empty());

  const TinySet w(0x0102030405060708ull);
  EXPECT_THAT(w.into_bytes(), ElementsAre(8, 7, 6, 5, 4, 3, 2, 1));
  const auto bytes = w.into_bytes();
  EXPECT_EQ(TinySet::from_bytes(bytes), w);
}

// The last word keeps only the bits below max_value: 130 needs three words, and the third holds
// 130 - 128 = 2 members, hence 0x3. At an exact multiple such as 128 the last word must stay full
// rather than become empty.
TEST(BitSet, FullSetsClearTheBitsAtOrAboveMaxValue) {
  const struct {
    std::uint32_t max_value;
    std::size_t words;
    std::uint64_t last_word;
  } cases[] = {
      {0, 0, 0}, {1, 1, 0x1}, {64, 1, ~0ull}, {128, 2, ~0ull}, {130, 3, 0x3},
  };
  for (const auto& c : cases) {
    const BitSet full = BitSet::with_max_value_and_full(c.max_value);
    EXPECT_EQ(full.num_tinysets(), c.words) << c.max_value;
    EXPECT_EQ(full.len(), c.max_value);
    if (c.words > 0) {
      EXPECT_EQ(full.tinyset(static_cast<std::uint32_t>(c.words - 1)).bits(), c.last_word);
    }
    const BitSet empty = BitSet::with_max_value(c.max_value);
    EXPECT_EQ(empty.num_tinysets(), c.words);
    EXPECT_EQ(empty.len(), 0u);
  }
  EXPECT_THAT(serialize(BitSet::with_max_value(0)), ElementsAre(0, 0, 0, 0));
  // The 4-byte header is the first write and gets through, and the next write fails. The error
  // must reach the caller and the sink must not be flushed.
  TestSink failing(1);
  const auto failed = BitSet::with_max_value_and_full(130).serialize(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(failing.flushes, 0);
  EXPECT_EQ(failing.sink_.size(), 4u);
  // The word count rounds up, and near the 32-bit limit this must not wrap: 0xFFFFFFFF needs 2^26
  // words, while 0xFFFFFFC0 is an exact multiple of 64 and needs one fewer.
  EXPECT_EQ(num_buckets(0xFFFFFFFFu), 67108864u);
  EXPECT_EQ(num_buckets(0xFFFFFFC0u), 67108863u);
}

TEST(BitSet, InsertRemoveCountOnce) {
  BitSet set = BitSet::with_max_value(200);
  set.insert(70);
  set.insert(70);
  set.insert(199);
  EXPECT_EQ(set.len(), 2u);
  // Removing an absent member must not lower the count.
  set.remove(5);
  EXPECT_EQ(set.len(), 2u);
  set.remove(70);
  EXPECT_EQ(set.len(), 1u);
  EXPECT_FALSE(set.contains(70));
  EXPECT_TRUE(set.contains(199));
  // 199 / 64 is 3, so word 3 is the only one in use. The search includes its starting word, and a
  // start past the end gives nullopt instead of throwing.
  EXPECT_EQ(set.first_non_empty_bucket(0), 3u);
  EXPECT_EQ(set.first_non_empty_bucket(3), 3u);
  EXPECT_EQ(set.first_non_empty_bucket(4), std::nullopt);
  EXPECT_EQ(set.first_non_empty_bucket(1000), std::nullopt);

  // The limit for insert is max_value, not the size of the word: 200 is refused although word 3
  // has bits up to 255.
  EXPECT_THROW(set.insert(200), quorvex::InvariantViolation);
  EXPECT_THROW(set.remove(256), quorvex::InvariantViolation);
  EXPECT_THROW((void)set.contains(0xFFFFFFFFu), quorvex::InvariantViolation);
  EXPECT_THROW((void)set.tinyset(4), quorvex::InvariantViolation);
}

TEST(BitSet, SerializedGoldenAndReadBack) {
  BitSet set = BitSet::with_max_value(100);
  set.insert(3);
  set.insert(70);
  const auto bytes = serialize(set);
  EXPECT_THAT(bytes, ElementsAreArray<std::uint8_t>({0x64, 0, 0, 0,                   //
                                                     0x08, 0, 0, 0, 0, 0, 0, 0,       //
                                                     0x40, 0, 0, 0, 0, 0, 0, 0}));
  const ReadOnlyBitSet read = open_ok(bytes);
  EXPECT_EQ(read.max_value(), 100u);
  EXPECT_TRUE(read.contains(70));
  EXPECT_FALSE(read.contains(71));
  EXPECT_THAT(members(read), ElementsAre(3, 70));
  EXPECT_EQ(read.len(), 2u);
  std::vector<std::uint64_t> words;
  for (const TinySet word : read.iter_tinysets()) words.push_back(word.bits());
  EXPECT_THAT(words, ElementsAre(0x8u, 0x40u));
  // 128 would be in word 2, but a max_value of 100 gives only words 0 and 1.
  EXPECT_THROW((void)read.contains(128), quorvex::InvariantViolation);
}

TEST(ReadOnlyBitSet, StrayBitsAboveMaxValueAreCountedButNotListed) {
  // max_value 66: word 1 may only hold members 64 and 65; bits 2 and 63 of
  // it stand for 66 and 127.
  std::vector<std::uint8_t> bytes{66, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0, 0, 0, 0, 0, 0, 0x80};
  const ReadOnlyBitSet set = open_ok(bytes);
  EXPECT_THAT(members(set), ElementsAre(0, 63, 64, 65));
  // len() counts all set bits, two in word 0 and four in word 1, while iteration stops at
  // max_value and lists four members.
  EXPECT_EQ(set.len(), 6u);
}

// The bytes after the header must be exactly the words that max_value calls for; too few, too many
// or a partial word is InvalidData. A lone header of 0 is valid, as an empty set has no words.
TEST(ReadOnlyBitSet, MalformedBytesAreRefused) {
  const std::vector<std::vector<std::uint8_t>> cases{
      {},
      {1, 0, 0},
      {1, 0, 0, 0, 0xFF},                                       // not whole words
      {1, 0, 0, 0},                                             // max_value 1 needs one word
      {64, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // one word too many
      {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& bytes : cases) {
    const auto opened = ReadOnlyBitSet::open(OwnedBytes(bytes));
    ASSERT_FALSE(opened.has_value()) << bytes.size();
    EXPECT_EQ(opened.error().kind(), quorvex::IoErrorKind::InvalidData);
  }
  EXPECT_TRUE(ReadOnlyBitSet::open(OwnedBytes(std::vector<std::uint8_t>{0, 0, 0, 0})).has_value());
}

TEST(ReadOnlyBitSet, MatchesASetModelAndIntersects) {
  std::mt19937 rng(9);
  // The sizes sit on and around word boundaries, where a wrong last word would show.
  for (std::uint32_t max_value : {1u, 63u, 64u, 65u, 1000u, 4097u}) {
    BitSet a = BitSet::with_max_value(max_value);
    BitSet b = BitSet::with_max_value(max_value);
    std::set<std::uint32_t> model_a;
    std::set<std::uint32_t> model_ab;
    for (std::uint32_t d = 0; d < max_value; ++d) {
      const bool in_a = rng() % 3 == 0;
      const bool in_b = rng() % 2 == 0;
      if (in_a) {
        a.insert(d);
        model_a.insert(d);
      }
      if (in_b) b.insert(d);
      if (in_a && in_b) model_ab.insert(d);
    }
    const ReadOnlyBitSet ra = open_ok(serialize(a));
    const ReadOnlyBitSet rb = open_ok(serialize(b));
    EXPECT_EQ(members(ra), std::vector<std::uint32_t>(model_a.begin(), model_a.end()));
    EXPECT_EQ(ra.len(), model_a.size());

    const ReadOnlyBitSet both = intersect_bitsets(ra, rb);
    EXPECT_EQ(both.max_value(), max_value);
    EXPECT_EQ(members(both), std::vector<std::uint32_t>(model_ab.begin(), model_ab.end()));

    // Changes `a` in place, so it has to come after `a` was serialized for the comparisons with
    // model_a.
    a.intersect_update(rb);
    EXPECT_EQ(a.len(), model_ab.size());
    for (std::uint32_t d = 0; d < max_value; ++d) ASSERT_EQ(a.contains(d), model_ab.count(d) == 1) << d;
  }
  const ReadOnlyBitSet small = open_ok(serialize(BitSet::with_max_value(64)));
  const ReadOnlyBitSet large = open_ok(serialize(BitSet::with_max_value(65)));
  // Sets with different max_value cannot be intersected, even when both are empty.
  EXPECT_THROW((void)intersect_bitsets(small, large), quorvex::InvariantViolation);
}

}  // namespace
}  // namespace tessary
