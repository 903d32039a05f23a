/*
 * Checks RoaringBitmap both as a set of 32-bit values and as a codec for the portable Roaring
 * format. Set operations are compared with fixed answers, with a std::set model driven by random
 * steps, and with repeated |= in the case of union_of. Encoded bitmaps must read back as equal
 * sets, while cut or inconsistent bytes must be refused through the returned result. The random
 * generators have fixed seeds, so a failing step or trial can be repeated.
 */
#include "src/common/roaring_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace quorvex {
namespace {

// Bitmaps that exercise all three container kinds of the portable format.
std::vector<RoaringBitmap> sample_bitmaps() {
  std::vector<RoaringBitmap> out;
  out.emplace_back();
  // The upper 16 bits of a value choose its container, so 65535 and 65536 are neighbours in
  // different containers, and 4294967295 lies in the last possible one.
  out.push_back(RoaringBitmap{0, 7, 65535, 65536, 4294967295u});
  RoaringBitmap dense;
  // The loop adds 6,667 values to one container, more than the 4,096 an array container may hold.
  for (uint32_t v = 0; v < 20000; v += 3) dense.add(v);  // bitset container
  out.push_back(dense);
  RoaringBitmap runs;
  // This range crosses 65536 and so needs containers 0 and 1. The next range lies in container 3,
  // leaving a gap in the keys.
  runs.add_range_closed(100, 90000);
  runs.add_range_closed(200000, 200010);
  out.push_back(runs);
  return out;
}

TEST(RoaringBitmap, SetOperations) {
  RoaringBitmap a{1, 2, 3, 10};
  const RoaringBitmap b{2, 3, 4};
  EXPECT_EQ((a | b).to_vector(), (std::vector<uint32_t>{1, 2, 3, 4, 10}));
  EXPECT_EQ((a & b).to_vector(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ((a - b).to_vector(), (std::vector<uint32_t>{1, 10}));
  // add and remove return whether the set changed, so repeating either gives false. These calls
  // leave a as {2, 3, 10, 11}, the set that moves on to the checks below.
  EXPECT_TRUE(a.add(11));
  EXPECT_FALSE(a.add(11));
  EXPECT_TRUE(a.remove(1));
  EXPECT_FALSE(a.remove(1));
  EXPECT_EQ(a.minimum(), 2u);
  EXPECT_EQ(a.maximum(), 11u);
  EXPECT_EQ(RoaringBitmap().minimum(), std::nullopt);

  // A moved-from bitmap is empty and usable; an empty handle behaves as the
  // empty set in every operation.
  RoaringBitmap moved = std::move(a);
  EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move)
  a |= b;
  EXPECT_EQ(a, b);
  RoaringBitmap none;
  none &= b;
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(RoaringBitmap(), RoaringBitmap{5} - RoaringBitmap{5});

  // The inputs are {2, 3, 4}, {2, 3, 10, 11} and an empty set, so the union must cope with both
  // overlap and an empty part.
  const RoaringBitmap* parts[] = {&b, &moved, &none};
  EXPECT_EQ(RoaringBitmap::union_of(parts), b | moved);
  EXPECT_TRUE(RoaringBitmap::union_of({}).is_empty());

  std::vector<uint32_t> seen;
  // A callback that returns bool stops the walk by returning false, here after the second value.
  // The void callback further down visits the whole set.
  moved.for_each([&](uint32_t v) {
    seen.push_back(v);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 3}));
  uint64_t sum = 0;
  const auto add_up = [&sum](uint32_t v) { sum += v; };
  moved.for_each(add_up);
  EXPECT_EQ(sum, 2u + 3 + 10 + 11);
}

// Bitmaps of zero, one or a few values switch between their inline and
// CRoaring forms; every operation is checked against a std::set model.
TEST(RoaringBitmap, SmallSetsAgreeWithAModel) {
  using Model = std::set<uint32_t>;
  std::mt19937 rng(11);
  // Only seven values can come up: 0 to 3, and 70000 to 70002 for about a third of the draws. So
  // few values in two containers make duplicates, successful removals and sets of zero or one
  // value frequent.
  const auto value = [&] { return rng() % 3 == 0 ? 70000u + rng() % 3 : rng() % 4; };
  // The model iterates in ascending order, so this also requires to_vector() to be sorted.
  const auto same = [](const RoaringBitmap& b, const Model& m) {
    const std::vector<uint32_t> got = b.to_vector();
    return got == std::vector<uint32_t>(m.begin(), m.end()) && b.cardinality() == m.size() &&
           b.is_empty() == m.empty() &&
           b.minimum() == (m.empty() ? std::nullopt : std::optional<uint32_t>(*m.begin())) &&
           b.maximum() == (m.empty() ? std::nullopt : std::optional<uint32_t>(*m.rbegin()));
  };
  std::vector<RoaringBitmap> bitmaps(4);
  std::vector<Model> models(4);
  for (int step = 0; step < 4000; ++step) {
    // The two indices may be equal, so the operators are also run with a bitmap as its own
    // operand.
    const size_t a = rng() % 4;
    const size_t b = rng() % 4;
    const uint32_t v = value();
    switch (rng() % 9) {
      case 0:
        EXPECT_EQ(bitmaps[a].add(v), models[a].insert(v).second);
        break;
      case 1:
        EXPECT_EQ(bitmaps[a].remove(v), models[a].erase(v) == 1);
        break;
      case 2:
        bitmaps[a] |= bitmaps[b];
        models[a].insert(models[b].begin(), models[b].end());
        break;
      case 3: {
        bitmaps[a] &= bitmaps[b];
        // The survivors go into a separate set because erasing from the model while looping over
        // it would invalidate the iterator.
        Model kept;
        for (uint32_t x : models[a]) {
          if (models[b].count(x) != 0) kept.insert(x);
        }
        models[a] = kept;
        break;
      }
      case 4: {
        bitmaps[a] -= bitmaps[b];
        Model kept;
        for (uint32_t x : models[a]) {
          if (a != b && models[b].count(x) == 0) kept.insert(x);
        }
        models[a] = kept;
        break;
      }
      case 5:
        bitmaps[a] = bitmaps[b];
        models[a] = models[b];
        break;
      case 6: {
        auto decoded = RoaringBitmap::from_portable_bytes(bitmaps[a].to_portable_bytes());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->to_portable_bytes(), bitmaps[a].to_portable_bytes());
        // The decoded bitmap replaces the original, so later steps also work on bitmaps that came
        // from bytes.
        bitmaps[a] = std::move(*decoded);
        break;
      }
      case 7:
        // Clearing happens in only one of eight such draws, so the sets have time to grow between
        // clears.
        if (rng() % 8 == 0) {
          bitmaps[a].clear();
          models[a].clear();
        }
        break;
      default:
        EXPECT_EQ(bitmaps[a] == bitmaps[b], models[a] == models[b]);
        EXPECT_EQ(bitmaps[a].contains(v), models[a].count(v) == 1);
    }
    // Stops at the first step that differs, since later steps would only repeat the same
    // disagreement.
    ASSERT_TRUE(same(bitmaps[a], models[a])) << "step " << step;
    ASSERT_EQ(bitmaps[a].portable_size_in_bytes(), bitmaps[a].to_portable_bytes().size());
  }
  const RoaringBitmap* all[] = {&bitmaps[0], &bitmaps[1], &bitmaps[2], &bitmaps[3]};
  Model everything;
  for (const Model& m : models) everything.insert(m.begin(), m.end());
  EXPECT_TRUE(same(RoaringBitmap::union_of(all), everything));
}

TEST(RoaringBitmap, RankAndSelect) {
  for (const RoaringBitmap& bitmap : {RoaringBitmap{}, RoaringBitmap{7}, RoaringBitmap{3, 7, 70000}}) {
    const std::vector<uint32_t> values = bitmap.to_vector();
    for (const uint32_t probe : {0u, 3u, 6u, 7u, 8u, 70000u, 0xFFFFFFFFu}) {
      // rank counts the values less than or equal to the probe, which is the distance to
      // upper_bound. For {3, 7, 70000}, rank(6) is 1 and rank(7) is 2.
      const auto expected = std::upper_bound(values.begin(), values.end(), probe) - values.begin();
      EXPECT_EQ(bitmap.rank(probe), static_cast<uint64_t>(expected)) << probe;
    }
    // k runs one past the last valid index, so select must also answer nullopt there: for {7},
    // select(0) is 7 and select(1) is empty.
    for (uint32_t k = 0; k <= values.size(); ++k) {
      EXPECT_EQ(bitmap.select(k), k < values.size() ? std::optional<uint32_t>(values[k]) : std::nullopt) << k;
    }
  }
}

TEST(RoaringBitmap, UnionOfManyAgreesWithRepeatedUnion) {
  std::mt19937 rng(5);
  // Few dense inputs, many sparse ones, spans crossing container keys, and
  // inputs far apart (which take the merging path rather than the flat one).
  for (const auto& [inputs, values, spread] :
       {std::tuple{3u, 5000u, 1u << 17}, std::tuple{40u, 2000u, 1u << 18}, std::tuple{500u, 30u, 1u << 20},
        std::tuple{8u, 10u, 0xFFFFFFFFu}, std::tuple{2000u, 1u, 1u << 12}, std::tuple{6u, 1u, 0xFFFFFFFFu}}) {
    std::vector<RoaringBitmap> parts(inputs);
    RoaringBitmap expected;
    for (RoaringBitmap& part : parts) {
      // Draws may repeat, so values is an upper bound on the size of a part, not its exact
      // cardinality.
      for (uint32_t i = 0; i < values; ++i) part.add(static_cast<uint32_t>(rng() % spread));
      expected |= part;
    }
    parts.emplace_back();  // an empty input changes nothing
    // Pointers are taken only after the last emplace_back, since growth of the vector would move
    // the bitmaps and leave them dangling.
    std::vector<const RoaringBitmap*> pointers;
    for (const RoaringBitmap& part : parts) pointers.push_back(&part);
    const RoaringBitmap got = RoaringBitmap::union_of(pointers);
    EXPECT_EQ(got, expected) << inputs << " inputs";
    EXPECT_EQ(got.cardinality(), expected.cardinality());
    auto again = RoaringBitmap::from_portable_bytes(got.to_portable_bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, expected);
  }
}

// One-value and empty bitmaps read back take the small in-memory form; they
// must be the same sets, written out to the same bytes, and stay usable.
TEST(RoaringBitmap, OneValueAndEmptyBitmapsReadBackAsTheSameSets) {
  // The values include both sides of a container boundary and both ends of the 32-bit range.
  for (const uint32_t value : {0u, 7u, 65535u, 65536u, 0x12345678u, 0xFFFFFFFFu}) {
    // Written from a CRoaring bitmap left with one value, and from the small form.
    RoaringBitmap shrunk{value, value ^ 1u};
    // Flipping the lowest bit keeps the upper 16 bits, so both values share a container and one
    // container remains after the removal.
    shrunk.remove(value ^ 1u);
    for (const RoaringBitmap& original : {shrunk, RoaringBitmap{value}}) {
      std::vector<uint8_t> bytes = original.to_portable_bytes();
      // The 18 bytes are 4 for the cookie, 4 for the container count, 4 for key and cardinality, 4
      // for the offset and 2 for the value.
      ASSERT_EQ(bytes.size(), 18u) << value;
      bytes.push_back(0xAB);
      size_t consumed = 0;
      auto decoded = RoaringBitmap::from_portable_bytes(bytes, &consumed);
      ASSERT_TRUE(decoded.has_value()) << value;
      EXPECT_EQ(consumed, 18u);
      EXPECT_EQ(*decoded, original) << value;
      EXPECT_EQ(decoded->to_vector(), std::vector<uint32_t>{value});
      EXPECT_EQ(decoded->to_portable_bytes(), original.to_portable_bytes());
      // Adding a second value makes the decoded bitmap outgrow a single value, and removing the
      // first shrinks it again. For 7 the set goes from {7} to {5, 7} to {5}.
      decoded->add(value ^ 2u);
      EXPECT_EQ(decoded->cardinality(), 2u);
      EXPECT_TRUE(decoded->remove(value));
      EXPECT_EQ(decoded->to_vector(), std::vector<uint32_t>{value ^ 2u});
    }
  }
  RoaringBitmap emptied{3, 70000};
  emptied.remove(3);
  emptied.remove(70000);
  for (const RoaringBitmap& original : {emptied, RoaringBitmap()}) {
    auto decoded = RoaringBitmap::from_portable_bytes(original.to_portable_bytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->is_empty());
    // A bitmap emptied by removals must encode like one that never held a value, with no empty
    // containers left behind.
    EXPECT_EQ(decoded->to_portable_bytes(), RoaringBitmap().to_portable_bytes());
  }
}

TEST(RoaringBitmap, PortableRoundTrip) {
  for (const RoaringBitmap& original : sample_bitmaps()) {
    std::vector<uint8_t> bytes = original.to_portable_bytes();
    ASSERT_EQ(bytes.size(), original.portable_size_in_bytes());
    bytes.push_back(0xAB);  // trailing bytes are not part of the bitmap
    size_t consumed = 0;
    auto decoded = RoaringBitmap::from_portable_bytes(bytes, &consumed);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, original);
    EXPECT_EQ(consumed, bytes.size() - 1);
  }
  // An empty bitmap is just the cookie followed by a container count of zero.
  EXPECT_EQ(RoaringBitmap().to_portable_bytes(),
            (std::vector<uint8_t>{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
}

TEST(RoaringBitmap, RejectsInconsistentContainers) {
  // No-run cookie, one container: key 0, cardinality 2, offset, values.
  const std::vector<uint8_t> valid = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0,
                                      16,   0,    0, 0, 1, 0, 2, 0};
  // The unmodified bytes must decode first; otherwise the refusals below could come from a mistake
  // in the shared base.
  ASSERT_TRUE(RoaringBitmap::from_portable_bytes(valid).has_value());

  auto descending = valid;
  descending[16] = 3;  // values 3, 2
  // Two containers with one value each, at offsets 24 and 26, are well formed except that both
  // have key 5, while keys must strictly ascend.
  auto two_keys = std::vector<uint8_t>{0x3A, 0x30, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0,
                                       24,   0,    0, 0, 26, 0, 0, 0, 1, 0, 1, 0};
  auto many = valid;
  // Bytes 4 to 7 hold the count in little-endian order, so these two bytes give 65536 + 1. Only
  // 65,536 different keys exist.
  many[4] = 0x01;
  many[6] = 0x01;  // container count 65537
  auto cookie = valid;
  cookie[0] = 0x3B;
  cookie[1] = 0x31;
  for (const auto& bad : {descending, two_keys, many, cookie}) {
    EXPECT_FALSE(RoaringBitmap::from_portable_bytes(bad).has_value());
  }

  // A run container whose runs disagree with the stated cardinality, and one
  // whose run passes the end of the container.
  RoaringBitmap runs;
  runs.add_range_closed(10, 5000);
  // Confirms that the run form was written, because the header index used below applies only to
  // that layout.
  ASSERT_TRUE(runs.to_portable_bytes()[0] == 0x3B);
  auto wrong_card = runs.to_portable_bytes();
  // The range holds 4,991 values and the header stores that less one, 4990. Flipping the lowest
  // bit makes it 4991, so the header claims 4,992 values, one more than the run contains.
  wrong_card[7] ^= 0x01;  // header cardinality low byte (cookie 4, flags 1, key 2)
  EXPECT_FALSE(RoaringBitmap::from_portable_bytes(wrong_card).has_value());
}

TEST(RoaringBitmap, CorruptionSweepNeverCrashes) {
  std::mt19937 rng(12345);
  for (const RoaringBitmap& original : sample_bitmaps()) {
    const std::vector<uint8_t> bytes = original.to_portable_bytes();
    // Tries every proper prefix, the empty one included; none may pass for a complete bitmap.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(RoaringBitmap::from_portable_bytes(std::span(bytes.data(), cut)).has_value())
          << "cut at " << cut;
    }
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint8_t> damaged = bytes;
      const size_t at = rng() % damaged.size();
      // Flips a single bit. The result may still be valid, for instance when only a stored value
      // changes, so a successful decode is allowed but must then meet the checks below.
      damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      auto decoded = RoaringBitmap::from_portable_bytes(damaged);
      // Whatever decodes must be a consistent bitmap that round-trips.
      if (decoded.has_value()) {
        auto again = RoaringBitmap::from_portable_bytes(decoded->to_portable_bytes());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *decoded);
        EXPECT_EQ(decoded->to_vector().size(), decoded->cardinality());
      }
    }
  }
}

}  // namespace
}  // namespace quorvex
