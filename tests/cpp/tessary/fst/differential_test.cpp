// Random key sets against std::map: lookups, absent neighbours, ranges of
// every bound kind and the union of several FSTs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessary/fst/fst.h"
#include "tessary/fst/union.h"
#include "tests/cpp/tessary/fst/fst_test_util.h"

namespace tessary::fst {
namespace {

// Keys with their outputs, sorted by key and without repeats. A sorted vector
// rather than a std::map: building a million-entry map dominated the test's
// time, most of all under the sanitizers.
using Model = std::vector<std::pair<std::string, std::uint64_t>>;

// Builds FSTs from seeded random keys and compares their answers with a sorted vector that serves
// as the reference. make_keys produces the reference, build turns it into a Map, and check_set
// asks both for the same keys, altered keys, the full stream and random ranges. The reference must
// stay sorted and free of repeats, because both the builder and the binary searches depend on it.
// The union test instead collects its expected values in a std::map while pushing one stream per
// FST.
bool key_less(const Model::value_type& a, const std::string& b) { return a.first < b; }
// The arguments are swapped because std::upper_bound passes the searched value first, while
// std::lower_bound passes the element first.
bool less_key(const std::string& a, const Model::value_type& b) { return a < b.first; }

Model::const_iterator lower_bound(const Model& m, const std::string& k) {
  return std::lower_bound(m.begin(), m.end(), k, key_less);
}
Model::const_iterator upper_bound(const Model& m, const std::string& k) {
  return std::upper_bound(m.begin(), m.end(), k, less_key);
}
// Returns the same optional type that Map::get yields on success, so the two answers can be
// compared directly.
std::optional<std::uint64_t> find(const Model& m, const std::string& k) {
  const auto it = lower_bound(m, k);
  if (it == m.end() || it->first != k) return std::nullopt;
  return it->second;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t max_len, unsigned alphabet) {
  // The length runs from 0 to max_len inclusive, so empty strings occur.
  std::string s(rng() % (max_len + 1), '\0');
  for (auto& c : s) {
    // Small alphabets share more; the edges 0x00 and 0xFF always appear.
    const unsigned r = static_cast<unsigned>(rng() % (alphabet + 2));
    // The division comes before the doubling, which spreads the letters in even steps from 0x30 up
    // to at most 0xF0. An alphabet of 4 gives 0x30, 0x60, 0x90 and 0xC0, plus the two edge bytes.
    // The alphabet must not be 0, as it is the divisor.
    c = static_cast<char>(r == alphabet ? 0x00 : r == alphabet + 1 ? 0xFF : (0x30 + r * 97 / alphabet * 2) % 256);
  }
  return s;
}

// A key set mixing the shapes that stress the format.
std::string random_key(std::mt19937_64& rng) {
  static const std::string LONG_PREFIX(150, 'p');
  switch (rng() % 6) {
    case 0:
      return random_bytes(rng, 12, 4);
    case 1:
      return random_bytes(rng, 6, 200);
    case 2:
      return LONG_PREFIX + random_bytes(rng, 4, 3);
    case 3: {  // 256-way fan-out below a short prefix
      std::string k = "f";
      k.push_back(static_cast<char>(rng() % 256));
      if (rng() % 2 == 0) k.push_back(static_cast<char>(rng() % 256));
      return k;
    }
    case 4:
      return fmt::format("{:08}", rng() % 100000000);
    default:
      return std::string();
  }
}

Model make_keys(std::mt19937_64& rng, std::size_t n) {
  std::unordered_set<std::string> seen;
  seen.reserve(n);
  Model m;
  m.reserve(n);
  while (m.size() < n) {
    // A quarter of the outputs use the full 64 bits and the rest stay below 5000, so wide and
    // narrow values mix within one FST.
    const auto out = rng() % 4 == 0 ? rng() : rng() % 5000;
    std::string key = random_key(rng);
    // Repeats are dropped and drawn again until n distinct keys exist. insert copies the key into
    // the set, so the original is still intact when it moves into m.
    if (seen.insert(key).second) m.emplace_back(std::move(key), out);
  }
  // std::string compares its characters as unsigned bytes, so 0xFF sorts last, matching the order
  // the builder demands.
  std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return m;
}

Map build(const Model& m) {
  auto builder = MapBuilder<VecSink>::memory();
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a Map.
  EXPECT_TRUE(builder.has_value());
  for (const auto& [k, v] : m) EXPECT_TRUE(builder->insert(k, v).has_value());
  auto w = std::move(*builder).into_inner();
  EXPECT_TRUE(w.has_value());
  auto map = Map::from_bytes(w->take());
  EXPECT_TRUE(map.has_value());
  return std::move(*map);
}

// The result may be another existing key, or k itself when k is empty, so callers look it up in
// the model instead of assuming it is absent.
std::string neighbour(std::mt19937_64& rng, const std::string& k) {
  std::string n = k;
  switch (rng() % 4) {
    case 0:
      n.push_back(static_cast<char>(rng() % 256));
      break;
    case 1:
      if (!n.empty()) n.pop_back();
      break;
    case 2:
      // Going through unsigned char makes 0xFF wrap to 0x00.
      if (!n.empty()) n.back() = static_cast<char>(static_cast<unsigned char>(n.back()) + 1);
      break;
    default:
      // The mask lies between 1 and 255, never 0, so the chosen byte is sure to change.
      if (!n.empty()) n[rng() % n.size()] ^= static_cast<char>(1 + rng() % 255);
      break;
  }
  return n;
}

void check_ranges(std::mt19937_64& rng, const Model& model, const Map& map, const std::vector<std::string>& keys,
                  int rounds) {
  constexpr std::size_t LIMIT = 500;  // compare at most this many items per range
  for (int r = 0; r < rounds; ++r) {
    const auto pick = [&](std::size_t i) {
      // Indexes past the end are clamped to the last key, which lets the caller add up to 39 to
      // lo_at without a check.
      const std::string k = keys.empty() ? std::string() : keys[std::min(i, keys.size() - 1)];
      return rng() % 2 == 0 ? k : neighbour(rng, k);
    };
    const unsigned lo_kind = rng() % 3;  // 0 ge, 1 gt, 2 none
    const unsigned hi_kind = rng() % 3;  // 0 le, 1 lt, 2 none
    const std::size_t lo_at = keys.empty() ? 0 : rng() % keys.size();
    const std::string lo = pick(lo_at);
    // Half of the upper bounds lie a few keys above the lower one, so that
    // the end of the range is reached and checked.
    const std::string hi = pick(rng() % 2 == 0 ? lo_at + rng() % 40 : rng() % std::max<std::size_t>(keys.size(), 1));
    auto b = map.range();
    auto it = model.begin();
    if (lo_kind == 0) {
      b.ge(lo);
      it = lower_bound(model, lo);
    } else if (lo_kind == 1) {
      b.gt(lo);
      it = upper_bound(model, lo);
    }
    if (hi_kind == 0) b.le(hi);
    if (hi_kind == 1) b.lt(hi);
    auto s = std::move(b).into_stream();
    std::size_t seen = 0;
    for (; seen < LIMIT; ++seen, ++it) {
      // The upper bound may lie below the lower one. The iterator then starts at a key beyond hi,
      // or at the end, so the model is done at once and the stream must yield nothing.
      const bool model_done =
          it == model.end() || (hi_kind == 0 && it->first > hi) || (hi_kind == 1 && it->first >= hi);
      auto item = s.next();
      if (model_done) {
        ASSERT_FALSE(item.has_value()) << "round " << r;
        break;
      }
      ASSERT_TRUE(item.has_value()) << "round " << r;
      ASSERT_EQ(std::string(item->key.begin(), item->key.end()), it->first) << "round " << r;
      ASSERT_EQ(item->output.value(), it->second);
    }
    // Checked both after a natural end and after stopping at LIMIT.
    ASSERT_FALSE(s.corrupted());
  }
}

void check_set(std::uint64_t seed, std::size_t n, std::size_t absent, int range_rounds) {
  std::mt19937_64 rng(seed);
  const Model model = make_keys(rng, n);
  const Map map = build(model);
  ASSERT_EQ(map.len(), model.size());
  std::vector<std::string> keys;
  keys.reserve(model.size());
  for (const auto& [k, v] : model) {
    keys.push_back(k);
    const auto got = map.get(k);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, std::optional<std::uint64_t>(v)) << fmt::format("{}", fmt::join(k, ","));
  }
  // The test for empty keys also guards the modulo below against a zero divisor.
  for (std::size_t i = 0; i < absent && !keys.empty(); ++i) {
    const std::string k = neighbour(rng, keys[rng() % keys.size()]);
    const auto got = map.get(k);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, find(model, k));
  }
  auto all = map.stream();
  std::size_t i = 0;
  for (auto it = model.begin(); it != model.end(); ++it, ++i) {
    auto item = all.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(std::string(item->key.begin(), item->key.end()), it->first);
    ASSERT_EQ(item->output.value(), it->second);
  }
  // The loop above proves that no key is lost; this proves that none is added.
  ASSERT_FALSE(all.next().has_value());
  check_ranges(rng, model, map, keys, range_rounds);
}

TEST(FstDifferential, SmallAndMediumSets) {
  std::uint64_t seed = 1;
  for (const std::size_t n : {0, 1, 2, 3, 10, 100, 1000, 20000}) {
    // Each repetition takes the next seed, 1 to 24 over eight sizes, so a failing set can be
    // generated again. Size 0 covers the FST without keys.
    for (int rep = 0; rep < 3; ++rep) check_set(seed++, n, 2000, 300);
  }
}

TEST(FstDifferential, MillionKeys) { check_set(99, 1000000, 100000, 200); }

TEST(FstDifferential, UnionOfFiveFsts) {
  std::mt19937_64 rng(7);
  const Model pool = make_keys(rng, 6000);
  std::vector<Model> parts(5);
  for (const auto& [k, v] : pool) {
    for (auto& part : parts) {
      // Each part takes a key with a chance of one in three, so a key may land in several parts or
      // in none. Walking the pool in order keeps each part sorted for build. Reusing v a quarter
      // of the time produces equal outputs under one key.
      if (rng() % 3 == 0) part.emplace_back(k, rng() % 4 == 0 ? v : rng() % 100);
    }
  }
  std::map<std::string, std::vector<IndexedValue>> expected;
  OpBuilder op;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (const auto& [k, v] : parts[i]) expected[k].push_back(IndexedValue{i, v});
    // The Map is a temporary that ends with this statement, so what op holds must keep the FST
    // data alive without it.
    op.push(build(parts[i]).stream());
  }
  for (auto& [k, outs] : expected) {
    std::sort(outs.begin(), outs.end(), [](const IndexedValue& a, const IndexedValue& b) {
      // The union is expected to order outputs by value and to break ties by stream index: (index
      // 0, value 9), (2, 4), (3, 4) becomes (2, 4), (3, 4), (0, 9).
      return a.value != b.value ? a.value < b.value : a.index < b.index;
    });
  }
  Union u = std::move(op).into_union();
  for (const auto& [k, outs] : expected) {
    auto item = u.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(std::string(item->key.begin(), item->key.end()), k);
    ASSERT_EQ(std::vector<IndexedValue>(item->outs.begin(), item->outs.end()), outs);
  }
  EXPECT_FALSE(u.next().has_value());
  EXPECT_FALSE(u.corrupted());
}

}  // namespace
}  // namespace tessary::fst
