/*
 * Checks a store that keeps tokens in one growing array plus one (start, count) entry per slot.
 * Storing appends tokens and points the slot's entry at them, so array order follows the calls and
 * not the slot numbers. The tests follow this through padding, replacement, compaction and slot
 * moves, then through the two byte blobs the store is saved to and loaded from. Damaged blobs get
 * special attention: wrong sizes are refused as a whole, while a bad range costs only its own
 * slot.
 */
#include "src/vector/muvera/multi_vec_storage.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace quorvex::muvera {
namespace {

using Tokens = std::vector<std::vector<float>>;

std::vector<TokenView> views(const Tokens& tokens) { return {tokens.begin(), tokens.end()}; }

// Keeps a missing slot (nullopt) apart from a slot with no tokens (an empty list), and copies the
// values so that they compare with Tokens.
std::optional<Tokens> copy(const std::optional<std::vector<TokenView>>& tokens) {
  if (!tokens) return std::nullopt;
  Tokens out;
  for (TokenView t : *tokens) out.emplace_back(t.begin(), t.end());
  return out;
}

void put(MultiVecStorage& storage, std::uint64_t slot, const Tokens& tokens) {
  auto stored = storage.set_tokens(slot, views(tokens));
  // On failure this returns from put only; the calling test goes on.
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

TEST(MultiVecStorage, TokensAtGivenSlotsWithPadding) {
  MultiVecStorage storage(2);
  const Tokens a = {{1, 2}, {3, 4}};
  const Tokens b = {{5, 6}};
  const Tokens c = {{7, 8}, {9, 10}, {11, 12}};
  // Storing slot 2 first creates empty entries for slots 0 and 1, and its tokens take positions 0
  // and 1. Slot 0 then gets position 2, and slot 5 gets positions 3 to 5 after padding slots 3 and
  // 4. Slot 6 adds an entry but no token, hence 7 slots and 6 tokens.
  put(storage, 2, a);
  put(storage, 0, b);
  put(storage, 5, c);
  put(storage, 6, {});

  struct Expect {
    std::uint32_t slot;
    std::optional<Tokens> tokens;
  };
  const Expect expected[] = {
      {0, b}, {1, Tokens{}}, {2, a}, {3, Tokens{}}, {4, Tokens{}}, {5, c}, {6, Tokens{}},
      {7, std::nullopt}, {std::numeric_limits<std::uint32_t>::max(), std::nullopt}};
  for (const Expect& e : expected) EXPECT_EQ(copy(storage.get_tokens(e.slot)), e.tokens) << e.slot;
  EXPECT_EQ(storage.slot_count(), 7u);
  EXPECT_EQ(storage.token_count(), 6u);
  EXPECT_EQ(storage.offsets()[1], (TokenRange{0, 0}));
  EXPECT_EQ(storage.offsets()[5], (TokenRange{3, 3}));

  // Storing a slot again points it at the new tokens; the old ones stay behind.
  const Tokens a2 = {{-1, -2}};
  put(storage, 2, a2);
  EXPECT_EQ(copy(storage.get_tokens(2)), a2);
  // The new token lands at position 6, the token count before the call.
  EXPECT_EQ(storage.offsets()[2], (TokenRange{6, 1}));
  EXPECT_EQ(storage.token_count(), 7u);
}

TEST(MultiVecStorage, BlobLayoutAndRoundTrip) {
  MultiVecStorage storage(1);
  put(storage, 1, {{1.0f}, {-2.0f}});
  const std::vector<std::uint8_t> vector_bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0};
  // Each entry takes 6 bytes, little-endian: a 32-bit start and a 16-bit count. Slot 0 is padding
  // (0, 0); slot 1 is (0, 2).
  const std::vector<std::uint8_t> offset_bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  EXPECT_EQ(storage.vectors_to_bytes(), vector_bytes);
  EXPECT_EQ(storage.offsets_to_bytes(), offset_bytes);

  MultiVecStorage big(3);
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  // Visits slots 0, 1, 3, 4, 6, 7 and so on, leaving each third slot as padding. The count slot %
  // 5 also stores some empty lists, such as at slot 10.
  for (std::uint64_t slot = 0; slot < 40; slot += 1 + slot % 3) {
    Tokens tokens(slot % 5, std::vector<float>(3));
    for (auto& t : tokens) {
      for (float& v : t) v = normal(rng);
    }
    put(big, slot, tokens);
  }
  auto loaded = MultiVecStorage::from_bytes(big.vectors_to_bytes(), big.offsets_to_bytes(), 3);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, big);

  // Dimension 0 is accepted when there are no values to divide.
  auto empty = MultiVecStorage::from_bytes({}, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->slot_count(), 0u);
  EXPECT_EQ(empty->get_tokens(0), std::nullopt);
}

TEST(MultiVecStorage, LimitsRefuseWithoutChangingAnything) {
  MultiVecStorage storage(1);
  put(storage, 0, {{1.0f}});
  // 65535 is the largest count that 16 bits hold, and 2^32 - 1 the largest slot that 32 bits hold.
  // check_fits tests both ends without storing anything.
  EXPECT_TRUE(storage.check_fits(0, 65535).has_value());
  EXPECT_TRUE(storage.check_fits(std::numeric_limits<std::uint32_t>::max(), 1).has_value());
  EXPECT_EQ(storage.check_fits(0, 65536).error().message(), "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(storage.check_fits(std::uint64_t{1} << 32, 1).error().message(),
            "Multi-vector slot overflow (>4B docs)");

  const Tokens too_many(65536, std::vector<float>{0.5f});
  const MultiVecStorage before = storage;
  // Slot 3 would need padding for slots 1 and 2, so the count has to be checked before any entry
  // is added.
  auto refused = storage.set_tokens(3, views(too_many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(storage, before);
}

TEST(MultiVecStorage, MalformedBlobsAreRefused) {
  struct Case {
    std::vector<std::uint8_t> vectors;
    std::vector<std::uint8_t> offsets;
    std::size_t dim;
    const char* error;
  };
  const std::vector<std::uint8_t> three_values(12, 0);
  // Values are 4 bytes each and offset entries 6, so 10 and 7 bytes cannot be split evenly. Twelve
  // bytes are 3 values, which do not form whole tokens of length 2. Dimension 0 has to be caught
  // before the division.
  const Case cases[] = {
      {std::vector<std::uint8_t>(10, 0), {}, 2, "Vector bytes not aligned to f32"},
      // Both misaligned: the values are checked first.
      {std::vector<std::uint8_t>(10, 0), std::vector<std::uint8_t>(7, 0), 2,
       "Vector bytes not aligned to f32"},
      {three_values, std::vector<std::uint8_t>(7, 0), 3, "Offset bytes not aligned to (u32, u16)"},
      {three_values, {}, 2, "Vector count 3 not divisible by dimension 2"},
      {three_values, {}, 0, "Vector count 3 not divisible by dimension 0"},
  };
  for (const Case& c : cases) {
    auto loaded = MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim);
    ASSERT_FALSE(loaded.has_value()) << c.error;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

std::vector<std::uint8_t> entry(std::uint32_t start, std::uint16_t count) {
  // The casts keep the low byte: start 1 and count 3 give 01 00 00 00 03 00.
  return {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start >> 16), static_cast<std::uint8_t>(start >> 24),
          static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
}

TEST(MultiVecStorage, OffsetsPastTheTokensLoseOnlyTheirTokens) {
  // Four one-value tokens 0, 1, 2, 3.
  std::vector<std::uint8_t> values;
  for (float v : {0.0f, 1.0f, 2.0f, 3.0f}) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int s = 0; s < 32; s += 8) values.push_back(static_cast<std::uint8_t>(bits >> s));
  }
  const std::pair<TokenRange, std::optional<Tokens>> entries[] = {
      {{1, 3}, Tokens{{1}, {2}, {3}}},  // ends exactly at the last token
      {{2, 3}, Tokens{}},               // one token too many
      {{4, 0}, Tokens{}},               // empty, at the end
      {{5, 0}, Tokens{}},               // empty, but starts past the end
      {{0xFFFFFFFF, 0xFFFF}, Tokens{}}, // would wrap a 32-bit sum
      {{0, 1}, Tokens{{0}}},
  };
  std::vector<std::uint8_t> offsets;
  for (const auto& [range, tokens] : entries) {
    const auto bytes = entry(range.start, range.count);
    offsets.insert(offsets.end(), bytes.begin(), bytes.end());
  }
  // Loading succeeds despite the bad ranges. The good entry after them, (0, 1), must still return
  // its token.
  auto loaded = MultiVecStorage::from_bytes(values, offsets, 1);
  ASSERT_TRUE(loaded.has_value());
  for (std::uint32_t slot = 0; slot < std::size(entries); ++slot) {
    EXPECT_EQ(copy(loaded->get_tokens(slot)), entries[slot].second) << slot;
  }
  // A range past the end is replaced by (0, 0) on loading, since 2 + 3 = 5 exceeds 4 tokens. An
  // empty range starting exactly at 4 is valid and keeps its start.
  EXPECT_EQ(loaded->offsets()[1], (TokenRange{0, 0}));
  EXPECT_EQ(loaded->offsets()[2], (TokenRange{4, 0}));
}

TEST(MultiVecStorage, DamagedBlobsNeverReadOutOfBounds) {
  MultiVecStorage storage(4);
  std::mt19937 rng(9);
  for (std::uint64_t slot = 0; slot < 30; ++slot) {
    put(storage, slot, Tokens(1 + slot % 4, std::vector<float>(4, static_cast<float>(slot))));
  }
  const auto vectors = storage.vectors_to_bytes();
  const auto offsets = storage.offsets_to_bytes();
  std::uniform_int_distribution<std::size_t> pick;
  for (int round = 0; round < 300; ++round) {
    auto v = vectors;
    auto o = offsets;
    for (int flips = 0; flips < 4; ++flips) {
      // The XOR value is 1 to 255, never 0, so each flip changes the byte it hits.
      o[pick(rng) % o.size()] ^= static_cast<std::uint8_t>(1 + pick(rng) % 255);
    }
    // Cuts remove whole tokens (4 floats, 16 bytes) or whole 6-byte entries, so the sizes stay
    // valid and loading must succeed; only the ranges can be wrong. At most 10 of 73 tokens and 3
    // of 30 entries go.
    if (round % 3 == 0) v.resize(v.size() - 16 * (1 + pick(rng) % 10));
    if (round % 5 == 0) o.resize(o.size() - 6 * (pick(rng) % 4));
    auto loaded = MultiVecStorage::from_bytes(v, o, 4);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // The bound is inclusive so that one slot without an entry is read too.
    for (std::uint32_t slot = 0; slot <= loaded->slot_count(); ++slot) {
      const auto tokens = loaded->get_tokens(slot);
      if (!tokens) continue;
      // Starts count whole tokens, so any token read is one stored token.
      for (TokenView t : *tokens) {
        ASSERT_EQ(t.size(), 4u);
        for (float x : t) EXPECT_EQ(x, t[0]);
      }
    }
  }
}

TEST(MultiVecStorage, CompactRepacksInNewSlotOrder) {
  MultiVecStorage storage(1);
  put(storage, 0, {{10}, {11}});
  put(storage, 1, {{20}});
  put(storage, 3, {{30}, {31}, {32}});
  put(storage, 0, {{40}});  // slot 0 again: its first tokens become garbage

  // Slot 1 dropped, 3 → 0, 0 → 1, 2 (a padding entry) → 2, 4 (no entry) → 3.
  storage.compact({{3, 0}, {0, 1}, {2, 2}, {4, 3}});
  EXPECT_EQ(copy(storage.get_tokens(0)), (Tokens{{30}, {31}, {32}}));
  EXPECT_EQ(copy(storage.get_tokens(1)), (Tokens{{40}}));
  EXPECT_EQ(copy(storage.get_tokens(2)), Tokens{});
  EXPECT_EQ(copy(storage.get_tokens(3)), Tokens{});
  EXPECT_EQ(storage.slot_count(), 4u);
  EXPECT_EQ(storage.token_count(), 4u);
  EXPECT_EQ(storage.vectors_to_bytes().size(), 4 * sizeof(float));
  EXPECT_EQ(storage.offsets()[1], (TokenRange{3, 1}));

  // With no pairs, no slot is kept and the store ends up empty.
  storage.compact({});
  EXPECT_EQ(storage.slot_count(), 0u);
  EXPECT_EQ(storage.token_count(), 0u);
}

TEST(MultiVecStorage, MoveSlotFollowsChainsAndIgnoresMissingEntries) {
  MultiVecStorage storage(1);
  put(storage, 0, {{1}});
  put(storage, 1, {{2}});
  // Moving to slot 4 grows the store to 5 entries and leaves slot 0 empty; moving on to slot 6
  // grows it to 7. The move from slot 9 must not create slot 7, so the count stays at 7.
  storage.move_slot(0, 4);
  storage.move_slot(4, 6);
  storage.move_slot(9, 7);  // no entry: nothing happens
  EXPECT_EQ(copy(storage.get_tokens(6)), (Tokens{{1}}));
  EXPECT_EQ(copy(storage.get_tokens(0)), Tokens{});
  EXPECT_EQ(copy(storage.get_tokens(4)), Tokens{});
  EXPECT_EQ(copy(storage.get_tokens(1)), (Tokens{{2}}));
  EXPECT_EQ(storage.get_tokens(7), std::nullopt);
  EXPECT_EQ(storage.slot_count(), 7u);
}

}  // namespace
}  // namespace quorvex::muvera
