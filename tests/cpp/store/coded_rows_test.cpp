#include "src/vector/store/coded_rows.h"
#include "src/vector/store/coded_dot.h"
#include "src/vector/store/nibble_dot.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"
#include "tests/cpp/store/coded_rows_fixtures.h"

namespace quorvex::store {
namespace {

using coded_fixtures::Clusters;
using coded_fixtures::KeptMatches;
using coded_fixtures::kept_matches;
using coded_fixtures::store_of;

struct Shape {
  const char* name;
  std::size_t dims;
  float spread;  // noise around each cluster centre
  float scale;   // of the centres
  int copies;    // each distinct vector stored this many times
};

void expect_same(const Candidates& got, const Candidates& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << where << " at " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second))
        << where << " at " << i;
  }
}

TEST(CodedDotsTest, EveryVariantGivesTheExactSums) {
  // Dimension counts below, at and across the 64-code step, and codes at
  // their largest, where a lane's sum is at its largest.
  for (const std::size_t dims : {1, 16, 37, 63, 64, 65, 128, 200, 1000, 65535}) {
    std::mt19937 rng(static_cast<unsigned>(dims));
    for (const bool saturated : {false, true}) {
      const std::size_t count = 9;
      std::vector<std::uint8_t> query(dims);
      std::vector<std::uint8_t> rows(dims * count);
      for (std::uint8_t& c : query) c = saturated ? 255 : static_cast<std::uint8_t>(rng());
      for (std::uint8_t& c : rows) c = saturated ? 255 : static_cast<std::uint8_t>(rng());
      std::vector<std::uint32_t> want(count);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < dims; ++j) want[i] += std::uint32_t{query[j]} * rows[i * dims + j];
      }
      std::vector<std::uint32_t> got(count);
      detail::coded_dots_portable(query.data(), rows.data(), dims, count, got.data());
      EXPECT_EQ(got, want) << "portable, dims " << dims;
      std::ranges::fill(got, 0u);
      detail::coded_dots()(query.data(), rows.data(), dims, count, got.data());
      EXPECT_EQ(got, want) << "chosen, dims " << dims;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        std::ranges::fill(got, 0u);
        detail::coded_dots_avx512(query.data(), rows.data(), dims, count, got.data());
        EXPECT_EQ(got, want) << "avx512, dims " << dims;
      }
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vnni")) {
        // Row counts below, at and past the four rows one step measures.
        for (const std::size_t rows_given : {std::size_t{1}, std::size_t{4}, count}) {
          std::ranges::fill(got, 0u);
          detail::coded_dots_avx512_vnni(query.data(), rows.data(), dims, rows_given, got.data());
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(rows_given), want.begin()))
              << "vnni, dims " << dims << ", rows " << rows_given;
          EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(rows_given), got.end(),
                                  [](std::uint32_t v) { return v == 0; }))
              << "vnni wrote past its rows, dims " << dims;
        }
      }
    }
  }
}

TEST(NibbleDotsTest, EveryVariantGivesTheExactSums) {
  // Row widths below, at and across the 64-byte step, the largest, and
  // codes at their largest; row counts below, at and past the four rows one
  // step measures.
  for (const std::size_t half : {1, 5, 63, 64, 65, 100, 32768}) {
    std::mt19937 rng(static_cast<unsigned>(half));
    for (const bool saturated : {false, true}) {
      const std::size_t count = 9;
      std::vector<std::uint8_t> query(2 * half);
      std::vector<std::uint8_t> rows(half * count);
      for (std::uint8_t& c : query) c = saturated ? 255 : static_cast<std::uint8_t>(rng());
      for (std::uint8_t& c : rows) c = saturated ? 255 : static_cast<std::uint8_t>(rng());
      std::vector<std::uint32_t> want(count);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < half; ++j) {
          const std::uint8_t packed = rows[i * half + j];
          want[i] += std::uint32_t{query[j]} * (packed & 15u) + std::uint32_t{query[half + j]} * (packed >> 4);
        }
      }
      std::vector<std::pair<const char*, detail::NibbleDotsFn>> variants = {
          {"portable", &detail::nibble_dots_portable}, {"chosen", detail::nibble_dots()}};
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        variants.emplace_back("avx512", &detail::nibble_dots_avx512);
        if (__builtin_cpu_supports("avx512vnni")) variants.emplace_back("vnni", &detail::nibble_dots_avx512_vnni);
      }
      for (const auto& [name, variant] : variants) {
        for (const std::size_t rows_given : {std::size_t{1}, std::size_t{4}, count}) {
          std::vector<std::uint32_t> got(count, 0);
          variant(query.data(), rows.data(), half, rows_given, got.data());
          const std::vector<std::uint32_t> expected = [&] {
            std::vector<std::uint32_t> e(count, 0);
            std::copy_n(want.begin(), rows_given, e.begin());
            return e;
          }();
          EXPECT_EQ(got, expected) << name << ", half " << half << ", rows " << rows_given
                                   << (saturated ? ", saturated" : "");
        }
      }
    }
  }
}

TEST(NibbleDotsTest, EveryVariantSelectsTheSameRows) {
  // Row counts below, at and across the 16 lanes of a step; limits that
  // select none, some and all, and bounds at the ends of their range.
  std::mt19937 rng(9);
  for (const std::size_t count : {1, 15, 16, 17, 256}) {
    std::vector<std::uint32_t> dots(count);
    std::vector<std::int32_t> terms(count);
    for (std::size_t i = 0; i < count; ++i) {
      dots[i] = static_cast<std::uint32_t>(rng() % 30'000'000);
      terms[i] = static_cast<std::int32_t>(rng() % 2'000'000'000);
    }
    terms[0] = std::numeric_limits<std::int32_t>::max();
    dots[count - 1] = 29'999'999;
    terms[count - 1] = 0;
    for (const std::int32_t limit : {std::numeric_limits<std::int32_t>::min() + 1, -5, 0, 1'000'000'000,
                                     std::numeric_limits<std::int32_t>::max()}) {
      std::vector<std::uint32_t> want;
      for (std::size_t i = 0; i < count; ++i) {
        if (std::int64_t{terms[i]} - 70 * std::int64_t{dots[i]} < limit) want.push_back(static_cast<std::uint32_t>(i));
      }
      std::vector<std::pair<const char*, detail::RowsBelowFn>> variants = {
          {"portable", &detail::rows_below_portable}, {"chosen", detail::rows_below()}};
      if (__builtin_cpu_supports("avx512f")) variants.emplace_back("avx512", &detail::rows_below_avx512);
      for (const auto& [name, variant] : variants) {
        std::vector<std::uint32_t> got(count + 1, 7);
        got.resize(variant(dots.data(), terms.data(), count, 70, limit, got.data()));
        EXPECT_EQ(got, want) << name << ", count " << count << ", limit " << limit;
      }
    }
  }
}

TEST(CodedRowsTest, ScanGivesThePlainScansPairsBitForBit) {
  // Clustered rows (the bounds then leave a few dozen rows to measure),
  // rows stored several times (ties broken by slot), tiny and large
  // coordinates, a dimension count with a kernel tail, and a record of
  // another length that both scans skip. Queries: on a stored vector,
  // drawn like the rows, and far outside the rows' range (its codes clamp).
  const Shape shapes[] = {
      {"clustered", 128, 1.0f, 3.0f, 1},
      {"copies", 37, 1.0f, 3.0f, 3},
      {"tiny", 16, 1e-4f, 3e-4f, 2},
      {"large", 16, 1e4f, 3e4f, 1},
      {"one cluster", 8, 1.0f, 0.0f, 1},
  };
  for (const Shape& shape : shapes) {
    std::mt19937 rng(static_cast<unsigned>(shape.dims) * 7 + static_cast<unsigned>(shape.copies));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Clusters clusters(8, shape.dims, shape.scale, shape.spread, rng, normal);
    const auto draw = [&] { return clusters.draw(); };
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 600 / shape.copies; ++i) {
      const std::vector<float> v = draw();
      for (int c = 0; c < shape.copies; ++c) vectors.push_back(v);
    }
    vectors[17].resize(shape.dims - 1);
    const auto dims = static_cast<std::uint32_t>(shape.dims);
    const RecordStore records = store_of(vectors, dims);
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t slot = 0; slot < vectors.size(); ++slot) {
      if (slot % 5 != 4) chosen.push_back(slot);
    }
    const std::optional<CodedRows> coded = CodedRows::build(records, dims, chosen);
    ASSERT_TRUE(coded.has_value()) << shape.name;
    ASSERT_EQ(coded->size(), chosen.size() - 1) << shape.name;  // the short record

    std::vector<float> far = draw();
    for (float& x : far) x = x * 50.0f + 20.0f * shape.scale + 1.0f;
    const std::vector<std::vector<float>> queries = {vectors[chosen[3]], draw(), draw(), far};
    // Grouped copies skip whole groups; one group, groups about the size of
    // the clusters, and more groups than distinct rows (equal pivots).
    std::vector<std::pair<std::string, CodedRows>> blocks;
    blocks.emplace_back("plain", *coded);
    for (const std::size_t groups : {std::size_t{1}, std::size_t{8}, std::size_t{700}}) {
      blocks.emplace_back(fmt::format("{} groups", groups), coded->grouped(groups));
    }
    for (const auto& [block_name, block] : blocks) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, coded->size() - 1, coded->size(),
                                    std::size_t{1000}}) {
          const std::string where = fmt::format("{}, {}, query {}, k {}", shape.name, block_name, q, k);
          expect_same(block.scan(records, queries[q], k),
                      exact_scan_slots(records, queries[q], k, Metric::L2, chosen), where);
        }
      }
    }
  }
}

TEST(CodedRowsTest, RowsTheCodesCannotBoundAreRefusedAndOutOfRangeQueriesScanPlainly) {
  const std::vector<std::vector<float>> same(20, std::vector<float>{2.0f, 2.0f});
  std::vector<std::vector<float>> huge(20, std::vector<float>{1.0f, -1.0f});
  huge[3][1] = 1e20f;
  std::vector<std::uint32_t> all(20);
  for (std::uint32_t i = 0; i < 20; ++i) all[i] = i;
  EXPECT_FALSE(CodedRows::build(store_of(same, 2), 2, all).has_value()) << "one value";
  EXPECT_FALSE(CodedRows::build(store_of(huge, 2), 2, all).has_value()) << "too large";
  EXPECT_FALSE(CodedRows::build(store_of({}, 2), 2, {}).has_value()) << "no rows";

  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors(50, std::vector<float>(4));
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
  }
  const RecordStore records = store_of(vectors, 4);
  std::vector<std::uint32_t> slots(50);
  for (std::uint32_t i = 0; i < 50; ++i) slots[i] = i;
  const std::optional<CodedRows> coded = CodedRows::build(records, 4, slots);
  ASSERT_TRUE(coded.has_value());
  const std::vector<float> query = {1e18f, 0.0f, -1e18f, 0.5f};
  expect_same(coded->scan(records, query, 5), exact_scan_slots(records, query, 5, Metric::L2, slots),
              "query beyond the codes' magnitude");
  EXPECT_TRUE(coded->scan(records, query, 0).empty());
}

TEST(CodedRowsTest, OnlyAGroupedBlockForeseesAScanOrShowsAQueryLyingApart) {
  // Rows in four tight clusters and three strays near one far point;
  // queries inside a cluster, among the strays, far from everything, and
  // queries the scan would not code.
  constexpr std::uint32_t dims = 8;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(4, std::vector<float>(dims));
  for (auto& c : centres) {
    for (float& v : c) v = normal(rng) * 10.0f;
  }
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 400; ++i) {
    std::vector<float> v = centres[static_cast<std::size_t>(i) % centres.size()];
    for (float& x : v) x += normal(rng) * 0.5f;
    vectors.push_back(v);
  }
  std::vector<float> far(dims);
  for (std::size_t j = 0; j < dims; ++j) far[j] = centres[0][j] + (j % 2 == 0 ? 15.0f : -15.0f);
  std::vector<float> strays(dims);
  for (std::size_t j = 0; j < dims; ++j) strays[j] = centres[1][j] + (j % 2 == 0 ? -15.0f : 15.0f);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> v = strays;
    for (float& x : v) x += normal(rng) * 0.5f;
    vectors.push_back(v);
  }
  const RecordStore records = store_of(vectors, dims);
  std::vector<std::uint32_t> slots(vectors.size());
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  const std::optional<CodedRows> plain = CodedRows::build(records, dims, slots);
  ASSERT_TRUE(plain.has_value());
  const CodedRows grouped = plain->grouped(8);

  std::vector<float> not_finite = far;
  not_finite[2] = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> query;
    std::size_t k;
    bool apart;
  };
  const Case cases[] = {
      {"on a row", vectors[5], 10, false},
      {"on a row, k 1", vectors[5], 1, false},
      {"far from every cluster", far, 10, true},
      {"among three strays, k 10", strays, 10, true},
      {"among three strays, k 3", strays, 3, false},
      {"not finite", not_finite, 10, false},
      {"another length", std::vector<float>(dims + 1, 100.0f), 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grouped.lies_apart(c.query, c.k), c.apart) << c.name;
    EXPECT_FALSE(plain->lies_apart(c.query, c.k)) << c.name << ", not grouped";
    EXPECT_FALSE(plain->outlook(c.query, c.k).has_value()) << c.name << ", not grouped";
  }
  // A query among the rows of one cluster is expected to read about that
  // cluster; the estimate never counts fewer rows than k.
  const std::optional<CodedRows::Outlook> among = grouped.outlook(vectors[5], 10);
  ASSERT_TRUE(among.has_value());
  EXPECT_GE(among->rows_read, 10u);
  EXPECT_LE(among->rows_read, vectors.size() / 2);
  const std::optional<CodedRows::Outlook> apart = grouped.outlook(far, 10);
  ASSERT_TRUE(apart.has_value());
  EXPECT_GE(apart->rows_read, 10u);
  // Whatever the groups show, the scan it leads to is exact.
  for (const auto& query : {far, strays}) {
    expect_same(grouped.scan(records, query, 10), exact_scan_slots(records, query, 10, Metric::L2, slots),
                "scan of a grouped block");
  }
}

TEST(CodedRowsTest, GroupedScanForQueriesFarFromEveryRowGivesThePlainScansPairs) {
  // The rows a query lies far from are first bounded by their 4-bit codes:
  // rows on one side of a plane through clustered data, queries from the far
  // side (and one beside the rows, one far out of their range). Shapes: the
  // filtered benchmark's, an odd dimension count (a 4-bit row ending in half
  // a byte), a tail past 64 bytes, wide clusters whose offsets exceed the
  // 4-bit range of any step, and rows stored twice (ties broken by slot).
  const Shape shapes[] = {
      {"clustered", 128, 1.0f, 3.0f, 1}, {"odd dimensions", 37, 1.0f, 3.0f, 1},
      {"past 64 bytes", 200, 1.0f, 3.0f, 1}, {"wide clusters", 16, 6.0f, 3.0f, 1},
      {"copies", 24, 0.5f, 3.0f, 2},
  };
  for (const Shape& shape : shapes) {
    std::mt19937 rng(static_cast<unsigned>(shape.dims) * 13 + static_cast<unsigned>(shape.copies));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Clusters clusters(30, shape.dims, shape.scale, shape.spread, rng, normal);
    const auto draw = [&] { return clusters.draw(); };
    std::vector<std::vector<float>> vectors;
    while (vectors.size() < 6000) {
      const std::vector<float> v = draw();
      for (int c = 0; c < shape.copies; ++c) vectors.push_back(v);
    }
    std::vector<float> direction(shape.dims);
    for (float& v : direction) v = normal(rng);
    const auto along = [&](const std::vector<float>& v) {
      double sum = 0.0;
      for (std::size_t j = 0; j < shape.dims; ++j) sum += static_cast<double>(v[j]) * direction[j];
      return sum;
    };
    std::vector<double> positions;
    for (const auto& v : vectors) positions.push_back(along(v));
    std::vector<double> sorted = positions;
    std::ranges::sort(sorted);
    const double middle = sorted[sorted.size() / 2];
    std::vector<std::uint32_t> chosen;
    std::vector<std::vector<float>> queries;
    for (std::uint32_t slot = 0; slot < vectors.size(); ++slot) {
      if (positions[slot] < middle) {
        chosen.push_back(slot);
      } else if (positions[slot] > sorted[sorted.size() * 19 / 20] && queries.size() < 12) {
        queries.push_back(vectors[slot]);
      }
    }
    queries.push_back(vectors[chosen[5]]);
    std::vector<float> beyond = queries.front();
    for (float& x : beyond) x = x * 4.0f + 10.0f * shape.scale;
    queries.push_back(beyond);
    const auto dims = static_cast<std::uint32_t>(shape.dims);
    const RecordStore records = store_of(vectors, dims);
    const std::optional<CodedRows> coded = CodedRows::build(records, dims, chosen);
    ASSERT_TRUE(coded.has_value()) << shape.name;
    const CodedRows grouped = coded->grouped(FilterMatches::groups_for(chosen.size()));
    for (std::size_t q = 0; q < queries.size(); ++q) {
      for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
        expect_same(grouped.scan(records, queries[q], k),
                    exact_scan_slots(records, queries[q], k, Metric::L2, chosen),
                    fmt::format("{}, query {}, k {}", shape.name, q, k));
      }
    }
  }
}

TEST(CodedRowsTest, RowsAboutEquallyFarFromTheQueryGiveThePlainScansPairs) {
  // Rows on a thin shell around the query: hundreds pass the coded bounds,
  // and the last narrowing (each measured from what its codes stand for)
  // decides which few are read, right where a margin too small would drop a
  // row of the top k. Shells far from the codes' origin (the float rebuild
  // of the values drifts most there), thin against the codes' step, of rows
  // stored several times (ties broken by slot), and of an odd dimension count.
  struct Shell {
    const char* name;
    std::size_t dims;
    float radius;
    float thickness;  // of the shell, as a share of the radius
    float centre;     // every coordinate of the query
    int copies;
  };
  const Shell shells[] = {
      {"at the origin", 128, 40.0f, 1e-2f, 0.0f, 1},
      {"far from the origin", 64, 3.0f, 1e-3f, 1e4f, 1},
      {"thinner than a step", 32, 10.0f, 1e-6f, -5.0f, 1},
      {"copies", 48, 20.0f, 1e-2f, 2.0f, 4},
      {"odd dimensions", 37, 5.0f, 1e-3f, 1.0f, 2},
      {"a circle", 2, 10.0f, 1e-3f, 0.3f, 1},
      {"a sphere", 3, 10.0f, 1e-2f, 0.3f, 1},
  };
  for (const Shell& shell : shells) {
    std::mt19937 rng(static_cast<unsigned>(shell.dims) * 31 + static_cast<unsigned>(shell.copies));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> depth(1.0f - shell.thickness, 1.0f);
    const std::vector<float> query(shell.dims, shell.centre);
    std::vector<std::vector<float>> vectors;
    while (vectors.size() < 3000) {
      std::vector<float> v(shell.dims);
      double norm = 0.0;
      for (float& x : v) {
        x = normal(rng);
        norm += static_cast<double>(x) * x;
      }
      const double length = shell.radius * depth(rng) / std::sqrt(norm);
      for (float& x : v) x = shell.centre + static_cast<float>(x * length);
      for (int c = 0; c < shell.copies; ++c) vectors.push_back(v);
    }
    const auto dims = static_cast<std::uint32_t>(shell.dims);
    const RecordStore records = store_of(vectors, dims);
    std::vector<std::uint32_t> slots(vectors.size());
    for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
    const std::optional<CodedRows> coded = CodedRows::build(records, dims, slots);
    ASSERT_TRUE(coded.has_value()) << shell.name;
    std::vector<std::pair<std::string, CodedRows>> blocks;
    blocks.emplace_back("plain", *coded);
    blocks.emplace_back("grouped", coded->grouped(FilterMatches::groups_for(slots.size())));
    std::vector<float> beside = query;
    beside[0] += shell.radius * 0.5f;
    for (const auto& [block_name, block] : blocks) {
      for (const auto& [query_name, at] : {std::pair{"centre", query}, std::pair{"beside it", beside}}) {
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
          expect_same(block.scan(records, at, k), exact_scan_slots(records, at, k, Metric::L2, slots),
                      fmt::format("{}, {}, query {}, k {}", shell.name, block_name, query_name, k));
        }
      }
    }
  }
}

TEST(FilterMatchesTest, RepeatedSearchesGroupTheCodedBlockAndKeepTheExactAnswer) {
  const std::unique_ptr<KeptMatches> kept = kept_matches();
  ASSERT_GE(kept->slots.size(), FilterMatches::MIN_GROUPED_ROWS);
  ASSERT_TRUE(kept->matches.scans_codes(Metric::L2, 16));
  // The first search reads the records, the next ones the coded block, which
  // is grouped along the way; every answer is the plain scan's.
  const std::uint32_t searches = FilterMatches::GROUP_AFTER_SCANS + 8;
  for (std::uint32_t i = 0; i < searches; ++i) {
    const std::vector<float>& query = kept->queries[i % kept->queries.size()];
    for (const std::size_t k : {std::size_t{1}, std::size_t{10}}) {
      expect_same(kept->matches.exact_top_k(kept->records, query, k, Metric::L2, i > 0),
                  exact_scan_slots(kept->records, query, k, Metric::L2, kept->slots),
                  fmt::format("search {}, k {}", i, k));
    }
  }
  const std::shared_ptr<const CodedRows> block = kept->matches.gathered->coded.load();
  ASSERT_NE(block, nullptr);
  EXPECT_GT(block->group_count(), 0u);
}

}  // namespace
}  // namespace quorvex::store
