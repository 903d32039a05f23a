/*
 * Checks the hash function and the arena-backed hash map, both in the form that is handed a
 * MemoryArena with its calls and in the form that is used without one. Keys go in as byte spans,
 * an update callback turns the old value, if there is one, into the new value, and iteration or
 * lookup gives back addresses through which values are read. The tests fix the entry layout, the
 * growth rule, the cut of long keys and the look-ahead hints. A long random run then compares the
 * map with a standard one.
 */
#include "tessary/stacker/arena_hashmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessary/stacker/murmurhash2.h"

namespace tessary {
namespace {

// The span borrows the string's memory, so the string must live as long as the span is used; a
// temporary is good until the end of the full call expression. Passing the size keeps zero bytes
// inside a key.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string string_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Counts occurrences: the update the indexing code does most.
std::uint32_t count(ArenaHashMap& map, const std::string& key) {
  // The optional is empty when the key is new, so the first call stores 1. The call returns the
  // value just stored, which lets tests compare it with an expected count directly.
  return map.mutate_or_create<std::uint32_t>(bytes_of(key),
                                             [](std::optional<std::uint32_t> v) { return v ? *v + 1 : 1u; });
}

TEST(MurmurHash2, MatchesTheReferenceVerificationValue) {
  // The reference verification: hash the keys {}, {0}, {0,1}, ... {0..254}
  // with seed 256 - length, then hash the 256 little-endian results with
  // seed 0.
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> hashes;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The hash is taken before the push, so in round i the key has i bytes and the seed is 256 -
    // i; round 0 hashes the empty key with seed 256.
    const std::uint32_t h = murmurhash2(key, 256 - i);
    for (int b = 0; b < 4; ++b) hashes.push_back(static_cast<std::uint8_t>(h >> (8 * b)));
    key.push_back(static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(murmurhash2(hashes, 0), 0x27864C1Eu);
  EXPECT_EQ(murmurhash2({}, 0), 0u);
}

TEST(ArenaHashMap, StartsWithFourBucketsAndOnePage) {
  ArenaHashMap map;
  // One arena page is 1 MiB, and four buckets of 8 bytes add 32.
  EXPECT_EQ(map.mem_usage(), 1'048'576u + 32u);
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(map.iter().begin(), map.iter().end());
  EXPECT_EQ(SharedArenaHashMap::with_capacity(16).capacity(), 16u);
  // A capacity that is not a power of two is rounded down, so 20 gives 16.
  EXPECT_EQ(SharedArenaHashMap::with_capacity(20).capacity(), 16u);
}

TEST(ArenaHashMap, ResizesWhenHalfFullEvenOnAnUpdate) {
  SharedArenaHashMap map;
  MemoryArena arena;
  const auto set = [&](const std::string& key, std::uint64_t value) {
    return map.mutate_or_create<std::uint64_t>(bytes_of(key), arena, [&](std::optional<std::uint64_t>) { return value; });
  };
  set("a", 1);
  set("b", 2);
  EXPECT_EQ(map.capacity(), 4u);
  // Four buckets of 8 bytes; the arena belongs to the caller and is not counted here.
  EXPECT_EQ(map.mem_usage(), 32u);
  set("a", 3);  // only updates, but the table is half full first
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.len(), 2u);
  std::unordered_map<std::string, std::uint64_t> seen;
  for (const auto& [key, value_addr] : map.iter(arena)) seen[string_of(key)] = arena.read<std::uint64_t>(value_addr);
  EXPECT_EQ(seen, (std::unordered_map<std::string, std::uint64_t>{{"a", 3}, {"b", 2}}));
}

TEST(ArenaHashMap, EntriesAreLengthKeyValue) {
  SharedArenaHashMap map;
  MemoryArena arena;
  map.mutate_or_create<std::uint32_t>(bytes_of("key"), arena, [](auto) { return 0xAABBCCDDu; });
  map.mutate_or_create<std::uint32_t>(bytes_of(""), arena, [](auto) { return 7u; });
  // Both entries sit at the start of page 0, one after the other.
  EXPECT_EQ(arena.read<std::uint16_t>(Addr(0)), 3);
  EXPECT_EQ(string_of(arena.slice(Addr(2), 3)), "key");
  // An entry is a 2-byte length, the key bytes and the value, with no padding. "key" takes 2 + 3 +
  // 4 = 9 bytes, so its value is at the unaligned address 5 and the next entry starts at 9. The
  // empty key adds nothing, which puts its value at 9 + 2 = 11.
  EXPECT_EQ(arena.read<std::uint32_t>(Addr(5)), 0xAABBCCDDu);
  const auto [key, value_addr] = map.get_key_value(Addr(9), arena);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(value_addr, Addr(11));
  EXPECT_EQ(arena.read<std::uint32_t>(value_addr), 7u);
}

TEST(ArenaHashMap, MapsSharingAnArenaStayApart) {
  MemoryArena arena;
  SharedArenaHashMap first;
  SharedArenaHashMap second;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::string key = std::to_string(i) + "k";
    first.mutate_or_create<std::uint32_t>(bytes_of(key), arena, [&](auto) { return i; });
    // The extra 5000 tells the maps apart: "7k" holds 7 in the first and 5007 in the second, so an
    // entry reached through the wrong map would fail the checks below.
    second.mutate_or_create<std::uint32_t>(bytes_of(key), arena, [&](auto) { return i + 5000; });
  }
  EXPECT_EQ(first.len(), 1000u);
  EXPECT_EQ(second.len(), 1000u);
  for (const auto& [key, addr] : first.iter(arena)) {
    EXPECT_EQ(std::to_string(arena.read<std::uint32_t>(addr)) + "k", string_of(key));
  }
  for (const auto& [key, addr] : second.iter(arena)) {
    EXPECT_EQ(std::to_string(arena.read<std::uint32_t>(addr) - 5000) + "k", string_of(key));
  }
}

TEST(ArenaHashMap, LongKeysAreCutTo65535Bytes) {
  ArenaHashMap map;
  // The length field of an entry has two bytes, so 65,535 is the longest key it can describe.
  // Longer keys that agree up to there share one entry, and their counts add up.
  std::string exact(65535, 'x');
  exact[100] = 'y';
  std::string longer = exact + "tail";
  std::string other_tail = exact + "other";
  EXPECT_EQ(count(map, exact), 1u);
  EXPECT_EQ(count(map, longer), 2u);
  EXPECT_EQ(count(map, other_tail), 3u);
  ASSERT_EQ(map.len(), 1u);
  const auto [key, value_addr] = *map.iter().begin();
  EXPECT_EQ(string_of(key), exact);
  EXPECT_EQ(map.read<std::uint32_t>(value_addr), 3u);
}

// The look-ahead hints: a peeked value is the stored one when the first
// bucket holds the key, nothing for a key never stored, and prefetching
// changes nothing.
TEST(ArenaHashMap, PeeksTheValueOfAKeyInItsFirstBucket) {
  // With 1024 buckets, 100 keys stay far below the half-full mark, so the table does not resize
  // during the test.
  ArenaHashMap map = ArenaHashMap::with_capacity(1024);
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k <= i % 3; ++k) count(map, "key" + std::to_string(i));
  }
  int peeked = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    const std::uint32_t hash = ArenaHashMap::hash_key(bytes_of(key));
    EXPECT_EQ(hash, murmurhash2(bytes_of(key), ARENA_HASHMAP_SEED));
    map.prefetch_bucket(hash);
    map.prefetch_entry(hash);
    // The peek gets the hash and the key's length but not its bytes, so it cannot confirm the key.
    // An empty result does not prove the key absent either; the update below does the real lookup.
    if (const std::optional<std::uint32_t> value = map.peek_value<std::uint32_t>(hash, key.size())) {
      EXPECT_EQ(*value, static_cast<std::uint32_t>(i % 3 + 1)) << key;
      ++peeked;
    }
    const std::uint32_t updated = map.mutate_or_create_hashed<std::uint32_t>(
        bytes_of(key), hash, [](std::optional<std::uint32_t> v) { return v ? *v + 1 : 1u; });
    EXPECT_EQ(updated, static_cast<std::uint32_t>(i % 3 + 2)) << key;
  }
  EXPECT_GT(peeked, 50);  // a table a tenth full rarely moves a key past its first bucket
  const std::string absent = "absent";
  EXPECT_FALSE(map.peek_value<std::uint32_t>(ArenaHashMap::hash_key(bytes_of(absent)), absent.size()).has_value());
  EXPECT_EQ(map.len(), 100u);
}

TEST(ArenaHashMap, MatchesAStandardMapOnRandomKeys) {
  std::mt19937_64 rng(11);
  // The second and third keys are equal after the cut to 65,535 bytes, so they must count as one;
  // the model applies the same cut with substr.
  std::vector<std::string> keys{"", std::string(65535, 'k'), std::string(65536, 'k') + "z", std::string(1, '\0')};
  for (int i = 0; i < 100000; ++i) {
    std::string k(rng() % 25, '\0');
    for (auto& c : k) c = static_cast<char>('a' + rng() % 6);  // small alphabet: many shared prefixes
    keys.push_back(std::move(k));
  }
  ArenaHashMap map;
  std::unordered_map<std::string, std::uint32_t> model;
  for (int i = 0; i < 200000; ++i) {
    const std::string& key = keys[rng() % keys.size()];
    const std::string model_key = key.substr(0, 65535);
    const std::uint32_t got = count(map, key);
    ASSERT_EQ(got, ++model[model_key]);
  }
  ASSERT_EQ(map.len(), model.size());
  std::set<std::string> seen;
  for (const auto& [key, value_addr] : map.iter()) {
    const std::string k = string_of(key);
    EXPECT_TRUE(seen.insert(k).second) << "entry listed twice";
    ASSERT_EQ(map.read<std::uint32_t>(value_addr), model.at(k));
  }
  // No entry was listed twice and each one was found in the model, so equal sizes mean the two
  // hold the same keys.
  EXPECT_EQ(seen.size(), model.size());
  // Every key is found again at its value, with the cut applied; absent
  // keys are not.
  for (const auto& [key, count] : model) {
    const std::optional<Addr> addr = map.find_value_addr(bytes_of(key));
    ASSERT_TRUE(addr.has_value()) << key.size();
    ASSERT_EQ(map.read<std::uint32_t>(*addr), count);
  }
  // This exact key was not inserted; it is found because the cut removes its last two bytes.
  EXPECT_TRUE(map.find_value_addr(bytes_of(std::string(65536, 'k') + "y")).has_value());
  // The random keys use the letters 'a' to 'f', so "g" cannot be among them.
  EXPECT_FALSE(map.find_value_addr(bytes_of("g")).has_value());
  // A value written through its address is what the map then holds.
  (void)count(map, std::string(1, '\0'));
  const std::optional<Addr> addr = map.find_value_addr(bytes_of(std::string(1, '\0')));
  ASSERT_TRUE(addr.has_value());
  map.write<std::uint32_t>(*addr, 77);
  EXPECT_EQ(count(map, std::string(1, '\0')), 78u);
}

}  // namespace
}  // namespace tessary
