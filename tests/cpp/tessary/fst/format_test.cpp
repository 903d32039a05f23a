// Byte-exact layout of built FSTs, opening, node decoding and lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/fst/common_inputs.h"
#include "tessary/fst/fst.h"
#include "tests/cpp/tessary/fst/fst_test_util.h"

namespace tessary::fst {
namespace {

using testing::build_bytes;
using testing::build_map;
using testing::Bytes;
using testing::Pairs;
using testing::put_u64;
using testing::u64_at;

// These tests pin the byte layout of built FSTs and check that opening, node decoding and lookup
// agree with it. Small inputs go through build_bytes and are compared with images put together by
// hand from header(), node bytes and footer(). Some tests read the root address from the footer
// with u64_at and step down from it, because a node's address is that of its last byte. Malformed
// and version 1 images are made by patching good bytes with put_u64 before Fst::open. Other tests
// build a Map and check get on absent keys, prefixes and extreme outputs.
Bytes header() { return Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The footer holds the key count, then the root address counted from the start of the file, header
// included. With no keys the single node fills bytes 16 to 18, so the root is 18.
Bytes footer(std::uint64_t len, std::uint64_t root) {
  Bytes f(16);
  put_u64(f, 0, len);
  put_u64(f, 8, root);
  return f;
}

TEST(FstCommonInputs, TablesAreInversePermutationsWithTheFrequentBytesFirst) {
  const std::string frequent = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
  for (std::size_t i = 0; i < frequent.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(frequent[i]);
    // common_idx is the rank plus one, which leaves 0 to mean that the byte has no short form. The
    // 63 frequent bytes get 1 ('t') to 63 ('G'), so an index fits in six bits.
    EXPECT_EQ(common_idx(b), i + 1) << frequent[i];
    EXPECT_EQ(common_input(static_cast<std::uint8_t>(i + 1)), b);
  }
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(COMMON_INPUT_BYTES[COMMON_INPUT_RANKS[b]], b);
    const bool frequent_byte = frequent.find(static_cast<char>(b)) != std::string::npos && b != 0;
    if (!frequent_byte) {
      EXPECT_EQ(common_idx(static_cast<std::uint8_t>(b)), 0) << b;
    }
  }
  // The rest of the 84-byte list and the leftover bytes follow in order.
  EXPECT_EQ(COMMON_INPUT_BYTES[63], 'W');
  EXPECT_EQ(COMMON_INPUT_BYTES[83], '@');
  EXPECT_EQ(COMMON_INPUT_BYTES[84], 0x00);
  // Bytes 0x00 to 0x20 fill slots 84 to 116. 0x21 is passed over because it already sits in the
  // 84-byte list, so slot 117 goes on with 0x22.
  EXPECT_EQ(COMMON_INPUT_BYTES[84 + 33], 0x22);
  EXPECT_EQ(COMMON_INPUT_BYTES[255], 0xFF);
}

struct Golden {
  const char* name;
  Pairs pairs;
  Bytes expected;
};

// A node with one transition keeps the common index in the low six bits of its state. In "abc",
// 'c' has index 10 and gives 0x8A. 'b' (26) gives 0xDA and 'a' (5) gives 0xC5: their top bits are
// 11, as the target is the node just below and needs no delta.
TEST(FstFormat, BuiltBytesMatchGoldens) {
  // From low to high address, a node with several transitions holds outputs, address deltas,
  // inputs, pack and state, with the last transition first. For a and b that is 01 00, 00 00, 62
  // 61, then 0x11 for one-byte deltas and outputs, and 0x02 for two transitions. These are bytes
  // 16 to 23, so the root is 23. In the shared-node case both deltas are 1: the root starts at 19
  // and its target is at 18.
  const std::vector<Golden> cases = {
      {"no keys", {}, concat({header(), {0x00, 0x00, 0x00}, footer(0, 18)})},
      {"empty key to 0", {{"", 0}}, concat({header(), footer(1, 0)})},
      {"empty key to 5", {{"", 5}}, concat({header(), {0x05, 0x01, 0x00, 0x40}, footer(1, 19)})},
      {"a to 0, b to 1",
       {{"a", 0}, {"b", 1}},
       concat({header(), {0x01, 0x00, 0x00, 0x00, 0x62, 0x61, 0x11, 0x02}, footer(2, 23)})},
      {"ab and cb share one node",
       {{"ab", 0}, {"cb", 1}},
       concat({header(), {0x00, 0x10, 0x9A}, {0x01, 0x00, 0x01, 0x01, 0x63, 0x61, 0x11, 0x02}, footer(2, 26)})},
      // Chains of single transitions to the node just written take one byte.
      {"abc", {{"abc", 0}}, concat({header(), {0x00, 0x10, 0x8A, 0xDA, 0xC5}, footer(1, 20)})},
      // The input byte is explicit exactly when its common index is 0.
      {"space", {{" ", 0}}, concat({header(), {0x00, 0x10, 0x20, 0x80}, footer(1, 19)})},
      {"W (rank 63)", {{"W", 0}}, concat({header(), {0x00, 0x10, 0x57, 0x80}, footer(1, 19)})},
      {"0x80", {{"\x80", 0}}, concat({header(), {0x00, 0x10, 0x80, 0x80}, footer(1, 19)})},
      {"0xff", {{"\xff", 0}}, concat({header(), {0x00, 0x10, 0xFF, 0x80}, footer(1, 19)})},
      {"G (rank 62)", {{"G", 0}}, concat({header(), {0x00, 0x10, 0xBF}, footer(1, 18)})},
      {"single transition with output",
       {{"t", 300}},
       concat({header(), {0x2C, 0x01, 0x00, 0x12, 0x81}, footer(1, 20)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_bytes(c.pairs), c.expected) << c.name;
  }
}

TEST(FstFormat, OutputsArePushedTowardTheRoot) {
  const Map map = build_map({{"ab", 7}, {"ac", 3}});
  auto root = map.node(map.root_addr());
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->ntrans(), 1U);
  // The shared edge carries min(7, 3) = 3, and the remainders 4 and 0 move down to b and c. Lookup
  // adds the outputs along the path, so "ab" gives 3 + 4 = 7.
  const Transition to_a = root->transition(0);
  EXPECT_EQ(to_a.inp, 'a');
  EXPECT_EQ(to_a.out.value(), 3U);
  auto after_a = map.node(to_a.addr);
  ASSERT_TRUE(after_a.has_value());
  ASSERT_EQ(after_a->ntrans(), 2U);
  // Address 0 stands for the final node with no transitions and no output, which takes no bytes in
  // the file.
  EXPECT_EQ(after_a->transition(0), (Transition{'b', Output(4), 0}));
  EXPECT_EQ(after_a->transition(1), (Transition{'c', Output(0), 0}));
  EXPECT_EQ(map.get("ab").value(), 7U);
  EXPECT_EQ(map.get("ac").value(), 3U);
}

// One-byte keys in ascending byte order, so each key hangs directly from the root, which gets n
// transitions. Outputs fit in one byte up to b = 36 (252), which keeps the sizes for 32 and 33
// keys easy to work out.
Pairs fan_out(unsigned n) {
  Pairs pairs;
  for (unsigned b = 0; b < n; ++b) pairs.emplace_back(std::string(1, static_cast<char>(b)), b * 7);
  return pairs;
}

TEST(FstFormat, InputIndexAppearsAboveThirtyTwoTransitions) {
  const Bytes b32 = build_bytes(fan_out(32));
  const Bytes b33 = build_bytes(fan_out(33));
  // The root of 32 keys 0x00.. has outputs of 1 byte, deltas of 1 byte,
  // inputs, pack and state: 4 bytes per transition plus 2.
  EXPECT_EQ(b32.size(), 16 + 32 * 3 + 2 + 16U);
  // The 33rd transition adds three bytes of its own (output, delta, input) and brings in a
  // 256-byte index with one entry per possible input: 16 + 99 + 256 + 2 + 16 = 389.
  EXPECT_EQ(b33.size(), 16 + 33 * 3 + 256 + 2 + 16U);
  // The counts sit on both sides of three limits: the index starts above 32, six state bits hold a
  // count up to 63, and a count byte holds up to 255.
  for (const unsigned n : {32U, 33U, 63U, 64U, 255U, 256U}) {
    const Map map = build_map(fan_out(n));
    for (unsigned b = 0; b < 256; ++b) {
      const std::string key(1, static_cast<char>(b));
      const auto got = map.get(key);
      // The outer value says that the walk succeeded and the inner optional whether the key is
      // stored. An absent key must therefore be a success that holds nullopt.
      ASSERT_TRUE(got.has_value());
      if (b < n) {
        EXPECT_EQ(*got, std::optional<std::uint64_t>(b * 7)) << n << " " << b;
      } else {
        EXPECT_EQ(*got, std::nullopt) << n << " " << b;
      }
    }
  }
}

TEST(FstFormat, TwoHundredFiftySixTransitionsWriteCountByteOne) {
  const Bytes bytes = build_bytes(fan_out(256));
  const std::size_t root = u64_at(bytes, bytes.size() - 8);
  EXPECT_EQ(bytes[root], 0x00);      // not final, count not in the state
  // 256 does not fit in one byte. The value 1 is free to stand for it, because a real count of 1
  // fits in the state and needs no count byte.
  EXPECT_EQ(bytes[root - 1], 0x01);  // 256 written as 1
  // The input index sits below the pack byte; entry 255 names the last
  // transition.
  const std::size_t index = root - 2 - 256;
  EXPECT_EQ(bytes[index + 255], 255);
  EXPECT_EQ(bytes[index + 0], 0);
  const Map map = build_map(fan_out(256));
  auto node = map.node(map.root_addr());
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->ntrans(), 256U);
  EXPECT_EQ(node->find_input(255), std::optional<std::size_t>(255));
}

TEST(FstOpen, HeaderAndFooterChecks) {
  const Bytes good = build_bytes({{"a", 1}});
  struct Case {
    const char* name;
    Bytes bytes;
    // nullopt means that the bytes must open.
    std::optional<raw::Error> error;
  };
  Bytes v0 = good;
  put_u64(v0, 0, 0);
  Bytes v3 = good;
  put_u64(v3, 0, 3);
  Bytes ty7 = good;
  put_u64(ty7, 8, 7);
  // Root 0 says that no node was written, so header and footer must be the whole file: 16 + 16 =
  // 32 bytes. One byte between them turns the same footer into a format error.
  Bytes root0_long = concat({header(), {0x00}, footer(1, 0)});
  Bytes root0_exact = concat({header(), footer(1, 0)});
  const std::vector<Case> cases = {
      {"31 bytes", Bytes(31, 0), raw::Error::format()},
      {"empty", Bytes{}, raw::Error::format()},
      {"version 0", v0, raw::Error::version(2, 0)},
      {"version 3", v3, raw::Error::version(2, 3)},
      {"type ignored", ty7, std::nullopt},
      {"root 0 longer than 32", root0_long, raw::Error::format()},
      {"root 0 exactly 32", root0_exact, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fst = Fst::open(c.bytes);
    if (c.error) {
      ASSERT_FALSE(fst.has_value()) << c.name;
      ASSERT_EQ(fst.error().kind(), Error::Kind::Fst) << c.name;
      EXPECT_EQ(*fst.error().fst_error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(fst.has_value()) << c.name;
    }
  }
  auto ty = Fst::open(ty7);
  ASSERT_TRUE(ty.has_value());
  // The type does not affect opening, but it is kept and can be read back.
  EXPECT_EQ(ty->meta().ty, 7U);
  EXPECT_EQ(ty->get("a").value(), std::optional<Output>(Output(1)));
}

TEST(FstGet, EmptyFstsAndPrefixes) {
  const Map none = build_map({});
  EXPECT_EQ(none.len(), 0U);
  EXPECT_EQ(none.get("").value(), std::nullopt);
  EXPECT_EQ(none.get("a").value(), std::nullopt);
  EXPECT_EQ(none.as_fst().meta().empty_final_output(none.as_fst().as_bytes()), std::nullopt);

  const Map only_empty = build_map({{"", 0}});
  EXPECT_EQ(only_empty.len(), 1U);
  EXPECT_EQ(only_empty.get("").value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(only_empty.get("a").value(), std::nullopt);

  // "abc" totals 2, so the edges it shares with "ab" can carry at most 2, and the other 3 of "ab"
  // has to be a final output on its node. The 9 of the empty key belongs to the root alone and
  // must not be added to longer keys.
  const Map m = build_map({{"", 9}, {"ab", 5}, {"abc", 2}, {"abd", 8}});
  EXPECT_EQ(m.len(), 4U);
  EXPECT_EQ(m.get("").value(), std::optional<std::uint64_t>(9));
  EXPECT_EQ(m.get("a").value(), std::nullopt);  // a proper prefix, not stored
  EXPECT_EQ(m.get("ab").value(), std::optional<std::uint64_t>(5));  // final node with transitions
  EXPECT_EQ(m.get("abc").value(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(m.get("abd").value(), std::optional<std::uint64_t>(8));
  EXPECT_EQ(m.get("abe").value(), std::nullopt);
  EXPECT_EQ(m.get("abcd").value(), std::nullopt);
  EXPECT_EQ(m.as_fst().meta().empty_final_output(m.as_fst().as_bytes()), std::optional<Output>(Output(9)));
}

TEST(FstGet, LargeOutputsUseWideFields) {
  const std::uint64_t big = ~std::uint64_t{0};
  // The pack byte gives one output width for a whole node, so the root stores eight bytes even for
  // the 0 on edge c. The second c of "cc" carries big - 1.
  const Map m = build_map({{"a", big}, {"b", 1ULL << 40}, {"c", 0}, {"cc", big - 1}});
  EXPECT_EQ(m.get("a").value(), std::optional<std::uint64_t>(big));
  EXPECT_EQ(m.get("b").value(), std::optional<std::uint64_t>(1ULL << 40));
  EXPECT_EQ(m.get("c").value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(m.get("cc").value(), std::optional<std::uint64_t>(big - 1));
}

TEST(FstVersion1, AnyTransNodesHaveNoInputIndex) {
  // A version 2 FST of 33 one-byte keys, then its root's input index cut out
  // and the version set to 1: the layout a version 1 writer produces.
  Bytes v2 = build_bytes(fan_out(33));
  // Worked out for 33 keys: transitions fill bytes 16 to 114, the index 115 to 370, the pack is at
  // 371 and the state at 372.
  const std::size_t root = u64_at(v2, v2.size() - 8);
  const std::size_t pack = root - 1;  // 33 transitions: the count is in the state
  Bytes v1(v2.begin(), v2.begin() + static_cast<std::ptrdiff_t>(pack - 256));
  v1.insert(v1.end(), v2.begin() + static_cast<std::ptrdiff_t>(pack), v2.end());
  put_u64(v1, 0, 1);
  // Cutting 256 bytes below the root moves it from 372 to 116. No delta needs a change, since all
  // 33 transitions lead to address 0.
  put_u64(v1, v1.size() - 8, root - 256);

  auto fst = Fst::open(v1);
  ASSERT_TRUE(fst.has_value());
  EXPECT_EQ(fst->meta().version, 1U);
  // Going on to 39 also covers bytes without a transition, which must be reported as absent
  // without an index to consult.
  for (unsigned b = 0; b < 40; ++b) {
    const std::string key(1, static_cast<char>(b));
    const auto got = fst->get(key);
    ASSERT_TRUE(got.has_value());
    if (b < 33) {
      EXPECT_EQ(*got, std::optional<Output>(Output(b * 7))) << b;
    } else {
      EXPECT_EQ(*got, std::nullopt) << b;
    }
  }
  auto stream = fst->stream();
  EXPECT_EQ(testing::collect(stream), fan_out(33));
  EXPECT_FALSE(stream.corrupted());
}

TEST(FstFromIter, BuildsInMemoryAndReportsOrderErrors) {
  const std::vector<std::pair<std::string, std::uint64_t>> pairs = {{"apple", 1}, {"banana", 2}, {"cherry", 3}};
  auto map = Map::from_iter(pairs);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->len(), 3U);
  EXPECT_EQ(map->get("banana").value(), std::optional<std::uint64_t>(2));

  const std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> bad = {{{2}, 1}, {{1}, 2}};
  auto err = Map::from_iter(bad);
  ASSERT_FALSE(err.has_value());
  // The error names the previous key first and then the key that came too late.
  EXPECT_EQ(*err.error().fst_error(),
            raw::Error::out_of_order(std::vector<std::uint8_t>{2}, std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace tessary::fst
