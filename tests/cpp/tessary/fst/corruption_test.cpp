// Damaged FST bytes: errors, a flagged end of stream, or lost keys where the
// damage allows no more; never a read outside the bytes (run under
// ASan+UBSan).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessary/fst/fst.h"
#include "tessary/fst/union.h"
#include "tests/cpp/tessary/fst/fst_test_util.h"

namespace tessary::fst {
namespace {

using testing::Bytes;
using testing::Pairs;
using testing::put_u64;
using testing::u64_at;

Pairs sample() {
  Pairs pairs = {{"", 3}};
  for (int i = 0; i < 40; ++i) pairs.emplace_back(fmt::format("a{}", static_cast<char>('0' + i)), 1000 + i);
  for (int i = 0; i < 20; ++i) pairs.emplace_back(fmt::format("b{}ing", i * 13), 70000 + i * 3);
  pairs.emplace_back("\xff\xfe", 1ULL << 50);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Everything a reader may do with an FST; must not crash whatever the bytes.
void exercise(Bytes bytes, const Pairs& keys) {
  auto opened = Fst::open(std::move(bytes));
  if (!opened) return;
  const Fst& fst = *opened;
  for (const auto& [k, v] : keys) {
    (void)fst.get(k);
    (void)fst.get(fmt::format("{}z", k));
  }
  (void)fst.get("");
  auto all = fst.stream();
  std::size_t n = 0;
  while (all.next()) ++n;
  (void)all.corrupted();
  auto ranged = fst.range().ge("a2").lt("b5").into_stream();
  while (ranged.next()) {
  }
  auto excl = fst.range().gt("b13").into_stream();
  while (excl.next()) {
  }
  OpBuilder op;
  op.push(fst.stream());
  op.push(fst.range().ge("b").into_stream());
  Union u = std::move(op).into_union();
  while (u.next()) {
  }
  (void)u.corrupted();
}

// True when every answer of the FST in `bytes` is an error, a missing key or
// the undamaged FST's answer, and its stream yields only pairs of `pairs` in
// their order: the damage can lose keys but never invent or change one.
bool answers_only_undamaged_pairs(const Bytes& bytes, const Pairs& pairs) {
  auto fst = Fst::open(bytes);
  if (!fst) return true;
  for (const auto& [k, v] : pairs) {
    const auto got = fst->get(k);
    if (got.has_value() && got->has_value() && (*got)->value() != v) return false;
  }
  auto s = fst->stream();
  const Pairs streamed = testing::collect(s);
  return std::includes(pairs.begin(), pairs.end(), streamed.begin(), streamed.end());
}

// The FST holds no checksum (the segment's footer covers it), so damage to
// its nodes may change keys and outputs silently; a reader must still never
// crash or read outside the bytes (ASan+UBSan), and a stream that is not
// flagged never yields more keys than the footer counts. Truncation and
// damage to the footer's root address lose keys at most.
TEST(FstCorruption, TruncationAndFooterDamageNeverInventAKey) {
  const Pairs pairs = sample();
  const Bytes good = testing::build_bytes(pairs);
  for (std::size_t len = 0; len < good.size(); ++len) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    exercise(cut, pairs);
    EXPECT_TRUE(answers_only_undamaged_pairs(cut, pairs)) << "cut to " << len;
  }
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    for (const std::uint8_t mask : {0x01, 0x10, 0x40, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[pos] ^= mask;
      exercise(bad, pairs);
      if (pos >= good.size() - 8) {
        EXPECT_TRUE(answers_only_undamaged_pairs(bad, pairs)) << "root address byte " << pos;
      }
      if (auto fst = Fst::open(bad)) {
        auto s = fst->stream();
        std::size_t n = 0;
        while (s.next()) ++n;
        if (!s.corrupted()) {
          EXPECT_LE(n, fst->len()) << "byte " << pos;
        }
      }
    }
  }
}

TEST(FstCorruption, DamageIsAnErrorNotAMissingKey) {
  const Pairs pairs = {{"ab", 1}, {"cd", 2}};
  const Bytes good = testing::build_bytes(pairs);
  const std::size_t root = u64_at(good, good.size() - 8);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  Bytes beyond = good;
  put_u64(beyond, beyond.size() - 8, beyond.size() + 100);
  cases.push_back({"root beyond the data", beyond});
  Bytes in_footer = good;
  put_u64(in_footer, in_footer.size() - 8, in_footer.size() - 3);
  cases.push_back({"root inside the footer", in_footer});
  Bytes huge = good;
  put_u64(huge, huge.size() - 8, ~std::uint64_t{0});
  cases.push_back({"root address 2^64-1", huge});
  // The root is an AnyTrans node with two transitions and 1-byte deltas:
  // [outputs c, a] [deltas c, a] [inputs c, a] [pack] [state].
  Bytes far_delta = good;
  far_delta[root - 4] = 0xFF;
  far_delta[root - 5] = 0xFF;
  cases.push_back({"target deltas beyond the node", far_delta});
  Bytes wide = good;
  wide[root - 1] = 0x9F;  // pack byte: widths 9 and 15
  cases.push_back({"width nibbles above 8", wide});

  for (const auto& c : cases) {
    auto fst = Fst::open(c.bytes);
    ASSERT_TRUE(fst.has_value()) << c.name;
    auto got = fst->get("ab");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), Error::Kind::Fst) << c.name;
    EXPECT_EQ(*got.error().fst_error(), raw::Error::format()) << c.name;
    auto s = fst->stream();
    while (s.next()) {
    }
    EXPECT_TRUE(s.corrupted()) << c.name;
    EXPECT_FALSE(s.next().has_value()) << c.name;
    OpBuilder op;
    op.push(fst->stream());
    Union u = std::move(op).into_union();
    while (u.next()) {
    }
    EXPECT_TRUE(u.corrupted()) << c.name;
  }
}

TEST(FstCorruption, AStreamNeverYieldsMoreKeysThanTheFooterCounts) {
  Bytes bytes = testing::build_bytes({{"a", 1}, {"b", 2}, {"c", 3}});
  put_u64(bytes, bytes.size() - 16, 2);
  auto fst = Fst::open(bytes);
  ASSERT_TRUE(fst.has_value());
  auto s = fst->stream();
  EXPECT_EQ(testing::collect(s), (Pairs{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(s.corrupted());
}

}  // namespace
}  // namespace tessary::fst
