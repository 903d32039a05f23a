/*
 * Pins how HNSWParams is encoded, which malformed bytes are refused, the order and texts of
 * validate(), and the link target of each level. Decoding and validation are separate steps: bytes
 * that decode may still hold values that validate() refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HNSWParams, DefaultsSerialiseToTheGoldenBytes) {
  const HNSWParams params;
  EXPECT_EQ(params.serialize(), (Bytes{0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08, 0x00}));
  // Compares the bits, so that a default off by a single rounding step fails.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(params.ml), 0x3EB8AA3Bu);
}

TEST(HNSWParams, RoundTripIgnoresTrailingBytes) {
  HNSWParams params;
  // 300 no longer fits one varint byte of seven bits, and the maxima below need the full width.
  // The negative ml would fail validate() but must still survive the round trip.
  params.m = 300;
  params.ef_construction = std::numeric_limits<std::size_t>::max();
  params.ml = -0.125f;
  params.seed = std::numeric_limits<std::uint64_t>::max();
  params.max_level = 255;
  params.use_quantized_construction = true;
  Bytes bytes = params.serialize();
  bytes.push_back(0x77);
  auto back = HNSWParams::deserialize(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, params);
}

TEST(HNSWParams, DeserialiseRejectsBadInput) {
  const Bytes golden = HNSWParams().serialize();
  // Every proper prefix, from no bytes to all but the last, must be refused.
  for (std::size_t cut = 0; cut < golden.size(); ++cut) {
    EXPECT_FALSE(HNSWParams::deserialize({golden.data(), cut}).has_value()) << cut;
  }
  Bytes bad_flag = golden;
  // The last byte is a flag, and 2 is neither false nor true.
  bad_flag.back() = 2;
  EXPECT_FALSE(HNSWParams::deserialize(bad_flag).has_value());
  // An eleven-byte varint for m.
  Bytes overlong(10, 0x80);
  // Ten groups of seven bits already cover 64 bits, so an eleventh byte must be refused. The rest
  // of the golden bytes follows from index 1, past their own one-byte m, which leaves the varint
  // as the only fault.
  overlong.push_back(0x01);
  overlong.insert(overlong.end(), golden.begin() + 1, golden.end());
  EXPECT_FALSE(HNSWParams::deserialize(overlong).has_value());
}

TEST(HNSWParams, ValidationOrderAndTexts) {
  // Applies one change to fresh defaults, so cases cannot affect each other.
  auto with = [](auto change) {
    HNSWParams p;
    change(p);
    return p.validate();
  };
  // The NaN case matters because NaN compares false with everything: a test written as ml <= 0
  // would let it through.
  const struct {
    const char* name;
    Result<void, std::string> got;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"defaults", with([](HNSWParams&) {}), nullptr},
      {"m 0 with everything else wrong too",
       with([](HNSWParams& p) {
         p.m = 0;
         p.ml = -1.0f;
         p.max_level = 0;
       }),
       "M must be greater than 0"},
      {"ef equal to m", with([](HNSWParams& p) { p.ef_construction = p.m; }), nullptr},
      {"ef one below m", with([](HNSWParams& p) { p.ef_construction = p.m - 1; }),
       "ef_construction must be >= M"},
      {"ml 0", with([](HNSWParams& p) { p.ml = 0.0f; }), "ml must be greater than 0"},
      {"ml negative", with([](HNSWParams& p) { p.ml = -0.5f; }), "ml must be greater than 0"},
      {"ml NaN", with([](HNSWParams& p) { p.ml = std::nanf(""); }), "ml must be greater than 0"},
      {"max_level 0", with([](HNSWParams& p) { p.max_level = 0; }),
       "max_level must be greater than 0"},
      {"m 2047", with([](HNSWParams& p) { p.m = p.ef_construction = 2047; }), nullptr},
      {"m 2048", with([](HNSWParams& p) { p.m = p.ef_construction = 2048; }),
       "M must be at most 2047"},
      {"m 2048 with max_level 0 reports max_level first",
       with([](HNSWParams& p) {
         // ef_construction is raised together with m; otherwise the ef_construction >= M rule
         // could be what fails.
         p.m = p.ef_construction = 2048;
         p.max_level = 0;
       }),
       "max_level must be greater than 0"},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      EXPECT_TRUE(c.got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(c.got.has_value()) << c.name;
      EXPECT_EQ(c.got.error(), c.want) << c.name;
    }
  }
}

TEST(HNSWParams, MForLevel) {
  HNSWParams p;
  p.m = 12;
  // Level 0 allows twice m, here 2 * 12 = 24, and levels from 1 to max_level allow m itself.
  EXPECT_EQ(p.m_for_level(0), 24u);
  EXPECT_EQ(p.m_for_level(1), 12u);
  EXPECT_EQ(p.m_for_level(p.max_level), 12u);
}

}  // namespace
}  // namespace quorvex::hnsw
