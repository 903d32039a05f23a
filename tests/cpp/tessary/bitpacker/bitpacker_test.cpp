/*
 * Checks that integers packed at a fixed bit width come back unchanged, and that range filters
 * over the packed bytes return the right row ids. Test data goes through `pack`, is read back with
 * BitUnpacker, and the filters are compared with `naive_ids`, a row-by-row reference built on
 * `get`; the round-trip test therefore underpins the filter tests. Other cases pin exact bytes,
 * sink errors, refused widths and reads past the end. Random inputs use fixed seeds, so a failing
 * case repeats on the next run.
 */
#include "tessary/bitpacker/bitpacker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/bitpacker/kernels.h"
#include "tessary/common/writer.h"

namespace tessary {
namespace {

using ::testing::ElementsAre;

// Width 64 needs its own case because shifting a 64-bit value by 64 is undefined in C++. For
// example, width 3 gives 8 - 1 = 7, and width 0 gives 0.
std::uint64_t max_for_bits(unsigned b) { return b == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1; }

// The packer holds back bits that do not yet fill a 64-bit word, so the final flush is needed to
// get the tail out: three 3-bit values are only 9 bits and would otherwise produce no bytes at
// all.
std::vector<std::uint8_t> pack(const std::vector<std::uint64_t>& values, std::uint8_t num_bits) {
  std::vector<std::uint8_t> out;
  BitPacker packer;
  for (std::uint64_t v : values) packer.write(v, num_bits, out);
  packer.flush(out);
  return out;
}

// The last two rows pin the jump in widths: a value that needs 57 bits or more is given 64,
// because the unpacker accepts no width from 57 to 63. So 2^56 - 1 yields 56, while 2^56 yields
// 64.
TEST(ComputeNumBits, Table) {
  const struct {
    std::uint64_t max_value;
    std::uint8_t bits;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {(std::uint64_t{1} << 32) - 1, 32},
      {(std::uint64_t{1} << 56) - 1, 56}, {std::uint64_t{1} << 56, 64}, {~std::uint64_t{0}, 64},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_num_bits(c.max_value), c.bits) << c.max_value;
}

TEST(BitPacker, PacksLeastSignificantBitFirst) {
  // The values land at bits 0, 3 and 6: 3 + (5 << 3) + (7 << 6) = 3 + 40 + 448 = 491 = 0x1EB,
  // stored low byte first as EB 01.
  EXPECT_THAT(pack({3, 5, 7}, 3), ElementsAre(0xEB, 0x01));
  // Width 64 writes whole little-endian words.
  EXPECT_THAT(pack({0x0102030405060708ull}, 64), ElementsAre(8, 7, 6, 5, 4, 3, 2, 1));
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  std::vector<std::uint8_t> out;
  BitPacker packer;
  EXPECT_THROW(packer.write(1, 65, out), quorvex::InvariantViolation);
}

TEST(BitPacker, FlushWritesOnlyThePendingBytes) {
  for (unsigned b : {1u, 3u, 7u, 13u, 33u, 56u, 64u}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u}) {
      const std::vector<std::uint64_t> values(n, max_for_bits(b));
      // The size is the total bit count rounded up to whole bytes, not to whole words: 9 values of
      // 3 bits are 27 bits and take 4 bytes. With n = 0 the flush must write nothing.
      EXPECT_EQ(pack(values, static_cast<std::uint8_t>(b)).size(), (n * b + 7) / 8) << b << " " << n;
    }
  }
}

// A sink that fails from its second call on, to check that the error is
// passed on and nothing is silently dropped.
struct FailingSink {
  int calls = 0;
  std::vector<std::uint8_t> bytes;
  // Only the first call stores its bytes. Later calls return error 7 and store nothing, so `bytes`
  // shows exactly what the sink accepted.
  quorvex::Result<void, int> write_all(std::span<const std::uint8_t> b) {
    if (++calls > 1) return quorvex::make_error(7);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

TEST(BitPacker, SinkFormPassesTheSinkErrorOn) {
  FailingSink sink;
  BitPacker packer;
  EXPECT_TRUE(packer.write(0xAB, 8, sink).has_value());
  // Eight bits do not fill a word, so the sink has not been called yet. The next write brings the
  // total to 72 bits: one full word goes out and 8 bits stay pending, which makes the flush the
  // second, failing call.
  EXPECT_EQ(sink.calls, 0);
  EXPECT_TRUE(packer.write(~std::uint64_t{0}, 64, sink).has_value());  // crosses a word: one write
  EXPECT_THAT(sink.bytes, ElementsAre(0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  const auto flushed = packer.flush(sink);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), 7);
}

TEST(BitPacker, WritesThroughTheEngineWriter) {
  VecSink sink;
  // Going through the base class reference exercises the abstract writer rather than the concrete
  // sink type. The expected bytes are the same as for the vector form of the packer.
  Write& writer = sink;
  BitPacker packer;
  for (std::uint64_t v : {3u, 5u, 7u}) ASSERT_TRUE(packer.write(v, 3, writer).has_value());
  ASSERT_TRUE(packer.flush(writer).has_value());
  EXPECT_THAT(sink.bytes(), ElementsAre(0xEB, 0x01));
}

TEST(BitUnpacker, RoundTripsEveryWidth) {
  std::mt19937_64 rng(42);
  std::vector<unsigned> widths;
  for (unsigned b = 0; b <= 56; ++b) widths.push_back(b);
  widths.push_back(64);
  for (unsigned b : widths) {
    const std::size_t n = 1 + rng() % 300;
    std::vector<std::uint64_t> values(n);
    // The mask keeps each value within b bits, so that comparing with the original is meaningful;
    // at width 0 it turns every value into 0.
    for (auto& v : values) v = rng() & max_for_bits(b);
    if (n > 2) values[n - 1] = max_for_bits(b);  // all ones at the tail
    const auto data = pack(values, static_cast<std::uint8_t>(b));
    const BitUnpacker unpacker(static_cast<std::uint8_t>(b));
    EXPECT_EQ(unpacker.bit_width(), b);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(unpacker.get(static_cast<std::uint32_t>(i), data), values[i]) << "b=" << b << " i=" << i;
    }
  }
}

TEST(BitUnpacker, RefusesWidthsBetween57And63AndAbove64) {
  for (unsigned b : {57u, 60u, 63u, 65u, 255u}) {
    try {
      BitUnpacker unpacker(static_cast<std::uint8_t>(b));
      ADD_FAILURE() << "accepted width " << b;
    } catch (const quorvex::InvariantViolation& e) {
      // The exact message is pinned, so rewording the condition in the constructor's assertion
      // breaks this test even if the accepted widths stay the same.
      EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
  EXPECT_NO_THROW(BitUnpacker(56));
  EXPECT_NO_THROW(BitUnpacker(64));
}

TEST(BitUnpacker, ReadsNearAndPastTheEndStayInsideData) {
  EXPECT_EQ(BitUnpacker(0).get(123456, {}), 0u);
  const BitUnpacker u64(64);
  const std::vector<std::uint8_t> words = pack({1, 0x8000000000000000ull}, 64);
  EXPECT_EQ(u64.get(1, words), 0x8000000000000000ull);

  // 5 values of 12 bits: 60 bits in 8 bytes; the reads of the last values
  // take the slow path over fewer than 8 bytes.
  const std::vector<std::uint64_t> values{0xABC, 0x123, 0xFFF, 0x001, 0x800};
  const auto data = pack(values, 12);
  ASSERT_EQ(data.size(), 8u);
  const std::span<const std::uint8_t> seven(data.data(), 7);  // cut the stream
  const BitUnpacker u12(12);
  // Row 3 covers bits 36 to 47 and lies wholly within the 56 bits that are left. Row 4 covers bits
  // 48 to 59, of which only the low 8 survive, so 0x800 reads as 0. Row 6 would start at bit 72,
  // beyond the data.
  EXPECT_EQ(u12.get(3, seven), 0x001u);
  EXPECT_EQ(u12.get(4, seven), 0x800u & 0x0FFu);  // the missing byte reads as zeros
  EXPECT_EQ(u12.get(6, seven), 0u);               // starts past the end
  EXPECT_EQ(u12.get(4'000'000'000u, seven), 0u);
}

// The plain per-row definition that every filter must agree with.
std::vector<std::uint32_t> naive_ids(const BitUnpacker& u, ValueRange values, RowRange rows,
                                     std::span<const std::uint8_t> data) {
  std::vector<std::uint32_t> out;
  // Rows are half-open while the value bounds are both inclusive. A reversed row range or a
  // reversed value range therefore gives an empty result, and the filters must do the same.
  for (std::uint32_t r = rows.start; r < rows.end; ++r) {
    const std::uint64_t v = u.get(r, data);
    if (values.start <= v && v <= values.end) out.push_back(r);
  }
  return out;
}

TEST(GetIdsForValueRange, ScalarAvx2AndPerRowAgree) {
  std::mt19937_64 rng(7);
  std::vector<unsigned> widths;
  for (unsigned b = 0; b <= 56; ++b) widths.push_back(b);
  widths.push_back(64);
  for (int round = 0; round < 6; ++round) {
    for (unsigned b : widths) {
      // The later rounds span several of the 2048-row decoding chunks.
      const std::uint32_t n = static_cast<std::uint32_t>(round < 4 ? rng() % 700 : 2000 + rng() % 5000);
      const std::uint64_t vmax = max_for_bits(b);
      std::vector<std::uint64_t> values(n);
      // Few distinct values, so that ranges hit runs of matches and misses.
      for (auto& v : values) v = (rng() % 4 == 0) ? (rng() & vmax) : (rng() % 5) & vmax;
      const auto data = pack(values, static_cast<std::uint8_t>(b));
      const BitUnpacker u(static_cast<std::uint8_t>(b));
      for (int q = 0; q < 12; ++q) {
        // Both ends are at most n, so no row lies beyond the packed data, which the filters for
        // widths up to 32 bits would refuse. Every third query leaves the ends as drawn and may
        // run backwards.
        RowRange rows{static_cast<std::uint32_t>(rng() % (n + 1)), static_cast<std::uint32_t>(rng() % (n + 1))};
        if (q % 3 != 0 && rows.start > rows.end) std::swap(rows.start, rows.end);  // mostly forward
        ValueRange range{rng() & vmax, rng() & vmax};
        if (q % 4 == 1) range = {0, 2};
        // An upper bound of all ones exceeds what the narrower widths can hold, so a filter
        // working on 32-bit values has to cope with a bound that does not fit them.
        if (q % 4 == 2) range = {range.start, ~std::uint64_t{0}};
        if (q % 5 == 4 && range.start < range.end) std::swap(range.start, range.end);  // inverted
        const auto expected = naive_ids(u, range, rows, data);
        for (auto impl : {FilterImplPerInstructionSet::Scalar, FilterImplPerInstructionSet::AVX2}) {
          // Starting with five junk entries shows that the filter replaces the vector's contents
          // instead of appending to them.
          std::vector<std::uint32_t> positions(5, 0xDEADBEEF);  // stale contents are replaced
          u.get_ids_for_value_range_with(impl, range, rows, data, positions);
          ASSERT_EQ(positions, expected) << "b=" << b << " rows=" << rows.start << ".." << rows.end
                                         << " values=" << range.start << "..=" << range.end;
        }
        std::vector<std::uint32_t> positions;
        u.get_ids_for_value_range(range, rows, data, positions);
        ASSERT_EQ(positions, expected);
      }
    }
  }
}

TEST(GetIdsForValueRange, EdgeRanges) {
  const std::vector<std::uint64_t> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto data = pack(values, 4);
  const BitUnpacker u(4);
  std::vector<std::uint32_t> positions{1, 2, 3};

  u.get_ids_for_value_range({3, 5}, {0, 10}, data, positions);
  EXPECT_THAT(positions, ElementsAre(3, 4, 5));
  u.get_ids_for_value_range({3, 5}, {4, 4}, data, positions);
  EXPECT_TRUE(positions.empty());
  // No 32-bit value can match: the result is empty without touching data,
  // even for rows far beyond it.
  u.get_ids_for_value_range({std::uint64_t{1} << 32, ~std::uint64_t{0}}, {0, 4'000'000'000u}, {}, positions);
  EXPECT_TRUE(positions.empty());

  // Width 0: every row holds 0, even with no data at all.
  const BitUnpacker zero(0);
  zero.get_ids_for_value_range({0, 0}, {5, 9}, {}, positions);
  EXPECT_THAT(positions, ElementsAre(5, 6, 7, 8));
  zero.get_ids_for_value_range({1, 10}, {5, 9}, {}, positions);
  EXPECT_TRUE(positions.empty());
}

TEST(GetIdsForValueRange, RowsBeyondTheDataAreACallerBug) {
  const auto data = pack({1, 2, 3}, 8);
  const BitUnpacker u(8);
  std::vector<std::uint32_t> positions;
  try {
    // Rows 0 to 3 at 8 bits need four bytes and the data has three, so the call must throw rather
    // than return a partial result.
    u.get_ids_for_value_range({0, 255}, {0, 4}, data, positions);
    ADD_FAILURE() << "read past the data";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Requested index is out of bounds.");
  }
  // Above 32 bits the per-row path reads zeros past the end instead.
  const auto wide = pack({1, 2, 3}, 40);
  BitUnpacker(40).get_ids_for_value_range({0, 2}, {0, 5}, wide, positions);
  // Row 2 holds 3 and falls outside 0 to 2. Rows 3 and 4 lie past the 15 bytes of data, read as 0
  // and so match.
  EXPECT_THAT(positions, ElementsAre(0, 1, 3, 4));
}

TEST(GetIdsForValueRange, Avx2FilterMatchesScalarAroundTheSignBit) {
#if defined(TESSARY_HAVE_AVX2_FILTER)
  if (chosen_filter_impl() != FilterImplPerInstructionSet::AVX2) GTEST_SKIP() << "no AVX2 on this processor";
  // AVX2 compares 32-bit integers as signed, which would order 0x80000000 below 0x7FFFFFFF. These
  // values sit on both sides of that point and at both ends of the unsigned range, where a missing
  // correction would show up.
  const std::uint32_t edges[] = {0, 1, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 40;
    std::vector<std::uint32_t> values(n);
    for (auto& v : values) v = edges[rng() % 8];
    const std::uint32_t lower = edges[rng() % 8];
    const std::uint32_t upper = edges[rng() % 8];
    const std::uint32_t row_start = 0xFFFFFFFFu - static_cast<std::uint32_t>(n);  // rows up to u32 max
    auto scalar = values;
    auto avx2 = values;
    // The filter works in place and returns how many entries it kept, so the buffer is cut to that
    // length before comparing. Each version gets its own copy for this reason. Lengths from 0 to
    // 39 also cover inputs that do not fill a whole vector of eight.
    scalar.resize(bitpacker_detail::filter_vec_scalar(lower, upper, row_start, scalar.data(), n));
    avx2.resize(bitpacker_detail::filter_vec_avx2(lower, upper, row_start, avx2.data(), n));
    ASSERT_EQ(avx2, scalar) << lower << " " << upper;
  }
#else
  GTEST_SKIP() << "no AVX2 filter on this architecture";
#endif
}

TEST(GetIdsForValueRange, Avx2BlockDecoderMatchesGetForEveryWidth) {
#if defined(TESSARY_HAVE_AVX2_FILTER)
  if (chosen_filter_impl() != FilterImplPerInstructionSet::AVX2) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(13);
  for (unsigned b = 1; b <= 32; ++b) {
    const std::size_t blocks = 3;
    std::vector<std::uint64_t> values(32 * blocks);
    for (auto& v : values) v = rng() & max_for_bits(b);
    // Three blocks of 32 values pack into 12 * b bytes, and the resize below makes that 11 * b +
    // 32. At width 1 the 12 bytes grow to 43 with zeros; at width 32 both are 384 and nothing is
    // added.
    auto data = pack(values, static_cast<std::uint8_t>(b));
    // Exactly the bytes the decoder may load, in a buffer of its own so that
    // an overread is caught by the address sanitizer.
    data.resize((4 * blocks - 1) * b + 32);
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), exact.get());
    std::vector<std::uint32_t> out(32 * blocks);
    bitpacker_detail::unpack_blocks32_avx2(b, exact.get(), blocks, out.data());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], values[i]) << "b=" << b << " i=" << i;
  }
#else
  GTEST_SKIP() << "no AVX2 kernels on this architecture";
#endif
}

// Repeated calls must agree, since the AVX2 tests above use this choice to decide whether they may
// run the AVX2 functions directly.
TEST(GetIdsForValueRange, FilterChoiceIsMadeOnce) {
  const auto first = chosen_filter_impl();
  EXPECT_TRUE(first == FilterImplPerInstructionSet::AVX2 || first == FilterImplPerInstructionSet::Scalar);
  EXPECT_EQ(chosen_filter_impl(), first);
}

}  // namespace
}  // namespace tessary
