// Randomised round trips: every value set is written with each codec list,
// opened, and every read (get_val, get_vals, get_range, iter, min, max and
// range search) compared with brute force over the written values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessary/columnar/monotonic_mapping.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using testing::Bytes;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t TWO_32 = 1ull << 32;

// Values are compared through their u64 form throughout. For doubles this matters: a NaN is not
// equal to itself, but its form is, so NaN rows can be checked like any other.
template <class T>
std::uint64_t key(T v) {
  return MonotonicallyMappableToU64<T>::to_u64(v);
}

// Compares a column with the values it was written from. Range bounds are
// drawn from the values and from `probes`.
template <class T>
void check_column(const ColumnValues<T>& column, const std::vector<T>& values, const std::vector<T>& probes,
                  std::mt19937_64& rng) {
  const auto n = static_cast<std::uint32_t>(values.size());
  ASSERT_EQ(column.num_vals(), n);
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(key(column.get_val(r)), key(values[r])) << "row " << r;

  // An empty column is expected to report the value whose u64 form is 0 as both its minimum and
  // its maximum.
  std::uint64_t min_key = 0;
  std::uint64_t max_key = 0;
  if (n > 0) {
    min_key = max_key = key(values[0]);
    for (const T& v : values) {
      min_key = std::min(min_key, key(v));
      max_key = std::max(max_key, key(v));
    }
  }
  EXPECT_EQ(key(column.min_value()), min_key);
  EXPECT_EQ(key(column.max_value()), max_key);

  auto cursor = column.iter();
  const std::vector<T> iterated = testing::drain(*cursor, 100);
  ASSERT_EQ(iterated.size(), values.size());
  for (std::uint32_t r = 0; r < n; ++r) ASSERT_EQ(key(iterated[r]), key(values[r])) << "iter row " << r;

  // The guard keeps rng() % n from dividing by zero. The 13 indexes come in random order and may
  // repeat, so get_vals cannot count on rising rows. The range read is capped at 600 values,
  // enough to cross a 512-value block boundary when it runs at full length.
  if (n > 0) {
    std::vector<std::uint32_t> indexes(13);
    for (auto& i : indexes) i = static_cast<std::uint32_t>(rng() % n);
    std::vector<T> got(indexes.size());
    column.get_vals(indexes, got);
    for (std::size_t i = 0; i < indexes.size(); ++i) ASSERT_EQ(key(got[i]), key(values[indexes[i]]));
    const std::uint32_t start = static_cast<std::uint32_t>(rng() % n);
    std::vector<T> range(std::min<std::uint32_t>(n - start, 600));
    column.get_range(start, range);
    for (std::size_t i = 0; i < range.size(); ++i) ASSERT_EQ(key(range[i]), key(values[start + i]));
  }

  std::vector<T> bounds = probes;
  for (int i = 0; i < 6 && n > 0; ++i) bounds.push_back(values[rng() % n]);
  if (bounds.empty()) return;
  // Queries rotate through three kinds of row range: the whole column, random limits, and an end
  // past the column. The value bounds lo and hi are inclusive and drawn independently, so lo may
  // exceed hi, and a random row range may start after its end. In both cases the brute-force loop
  // yields nothing, and the column must do the same.
  for (int q = 0; q < 24; ++q) {
    const T lo = bounds[rng() % bounds.size()];
    const T hi = bounds[rng() % bounds.size()];
    RowRange rows{0, n};
    if (q % 3 == 1 && n > 0) rows = {static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % (n + 1))};
    if (q % 3 == 2) rows.end = n + 1000;  // past the column: cut at num_vals
    std::vector<std::uint32_t> expected;
    for (std::uint32_t r = rows.start; r < std::min(rows.end, n); ++r) {
      if (key(lo) <= key(values[r]) && key(values[r]) <= key(hi)) expected.push_back(r);
    }
    std::vector<std::uint32_t> got;
    column.get_row_ids_for_value_range({lo, hi}, rows, got);
    ASSERT_EQ(got, expected) << "range [" << key(lo) << ", " << key(hi) << "] rows [" << rows.start << ", "
                             << rows.end << ")";
  }
}

struct CodecList {
  const char* name;
  std::vector<CodecType> codecs;
  std::size_t min_rows;  // the line codec gives no estimate below 512 values
};

// The first entry offers two codecs and leaves the choice to the serializer. The others offer a
// single one, which forces codecs that might otherwise not be chosen for a given value set.
const CodecList U64_LISTS[] = {
    {"u64 list", {U64_CODECS[0], U64_CODECS[1]}, 0},
    {"bitpacked", {CodecType::Bitpacked}, 0},
    {"blockwise", {CodecType::BlockwiseLinear}, 0},
    {"linear", {CodecType::Linear}, 512},
};

// Writes `values` (as u64 forms) with every codec list and checks each
// result opened as T.
template <class T>
void round_trip(const std::string& name, const std::vector<T>& values, const std::vector<T>& probes,
                std::span<const CodecList> lists = U64_LISTS) {
  // Seeding from the name gives each set its own repeatable sequence, independent of which sets
  // ran before it.
  std::mt19937_64 rng(std::hash<std::string>{}(name));
  std::vector<std::uint64_t> forms;
  for (const T& v : values) forms.push_back(key(v));
  for (const CodecList& list : lists) {
    if (values.size() < list.min_rows) continue;
    SCOPED_TRACE(name + " / " + list.name);
    const Bytes bytes = testing::serialize_values(forms, list.codecs);
    // The first byte names the codec used. It can be predicted only when the list has one entry.
    if (list.codecs.size() == 1) {
      EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(list.codecs[0]));
    }
    const auto column = testing::open_values<T>(bytes);
    ASSERT_NE(column, nullptr);
    // An ASSERT failing inside check_column leaves that function alone, so the remaining codec
    // lists are still tried.
    check_column<T>(*column, values, probes, rng);
  }
}

std::vector<std::uint64_t> rising(std::size_t n, std::uint64_t start, std::uint64_t step, std::uint64_t jitter,
                                  std::mt19937_64& rng) {
  std::vector<std::uint64_t> out;
  // A jitter of 0 must skip the modulo, which would divide by zero. The result rises strictly as
  // long as jitter does not exceed a nonzero step.
  for (std::size_t i = 0; i < n; ++i) out.push_back(start + i * step + (jitter ? rng() % jitter : 0));
  return out;
}

TEST(ColumnValuesRoundTrip, AdversarialU64Sets) {
  std::mt19937_64 rng(36);
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> sets;
  sets.push_back({"empty", {}});
  sets.push_back({"0 and max", {0, MAX, MAX, 0}});
  sets.push_back({"all equal", std::vector<std::uint64_t>(700, 12345)});
  {
    std::vector<std::uint64_t> v;
    // Adding 7 means the values themselves are not multiples of 2^40; only their distances from
    // each other are.
    for (int i = 0; i < 600; ++i) v.push_back(7 + (rng() % 1000) * (1ull << 40));
    sets.push_back({"gcd 2^40", v});
  }
  {
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 1100; ++i) v.push_back(1000 * (rng() % 100000));
    sets.push_back({"multiples of 1000", v});
  }
  // A block whose first and last value lie 2^32 - 1 apart gets a slope;
  // 2^32 apart it gets none and the residuals carry the spread.
  for (const std::uint64_t spread : {TWO_32 - 1, TWO_32, TWO_32 + 1}) {
    std::vector<std::uint64_t> v;
    // The position in the block runs from 0 to 511, so dividing by 511 reaches the full spread
    // exactly at the last value. The random 0 to 2 on top moves either end slightly. With 1024
    // values there are two such blocks and a sharp drop between them.
    for (std::uint64_t k = 0; k < 1024; ++k) v.push_back(5 + spread * (k % 512) / 511 + rng() % 3);
    sets.push_back({"block spread " + std::to_string(spread), v});
  }
  // The call just creates 1500 zeros, which the next loop overwrites. The smallest result is at
  // least 1'000'000 - 613 * 1499 = 81'113, so the unsigned subtraction does not wrap.
  sets.push_back({"falling", rising(1500, 0, 0, 0, rng)});
  for (std::size_t i = 0; i < 1500; ++i) sets.back().second[i] = 1'000'000 - 613 * i + rng() % 50;
  {
    std::vector<std::uint64_t> v;
    // Each period of 300 falls from 9000 to 6020 and then climbs from 0 to 5960. The slope changes
    // sign inside a 512-value block, so one line cannot follow it closely.
    for (std::size_t i = 0; i < 1300; ++i) v.push_back(i % 300 < 150 ? 9000 - 20 * (i % 150) : 40 * (i % 150));
    sets.push_back({"saw", v});
  }
  // These sizes sit just below, at and just above one and two blocks of 512, where a last partial
  // block appears or disappears. The sizes 1, 2 and 511 are skipped for the linear codec.
  for (const std::size_t n : {1u, 2u, 511u, 512u, 513u, 1023u, 1024u, 1025u}) {
    sets.push_back({"rows " + std::to_string(n), rising(n, 1'700'000'000'000'000'000ull, 1'000'003, 5000, rng)});
  }
  for (const std::uint64_t amplitude : std::vector<std::uint64_t>{(1ull << 56) - 1, 1ull << 56, MAX}) {
    // Placing 0 and the amplitude first fixes the minimum and maximum, whatever the random values
    // are. The three spreads need 56, 57 and 64 bits.
    std::vector<std::uint64_t> v = {0, amplitude};
    for (int i = 0; i < 300; ++i) v.push_back(rng() % amplitude);
    sets.push_back({"amplitude " + std::to_string(amplitude), v});
  }
  {
    std::vector<std::uint64_t> v;
    for (int i = 0; i < 900; ++i) v.push_back(rng());
    sets.push_back({"random", v});
  }
  for (const auto& [name, values] : sets) {
    std::vector<std::uint64_t> probes = {0, MAX, 1};
    // Probes lie within 3 of a stored value, so bounds fall just beside values as well as on them.
    // Near 0 or MAX the unsigned sum may wrap, which is well defined and still gives a usable
    // bound.
    for (int i = 0; i < 6; ++i) probes.push_back(values.empty() ? rng() : values[rng() % values.size()] + rng() % 7 - 3);
    round_trip<std::uint64_t>(name, values, probes);
  }
}

TEST(ColumnValuesRoundTrip, BitpackedRangeBoundsRoundInward) {
  const std::vector<std::uint64_t> values = {10, 20, 30};
  const auto column = testing::open_values<std::uint64_t>(testing::serialize_values(values, U64_CODECS));
  ASSERT_NE(column, nullptr);
  const struct {
    std::uint64_t lo, hi;
    std::vector<std::uint32_t> rows;
  } cases[] = {{11, 29, {1}}, {0, 9, {}}, {31, MAX, {}}, {30, 10, {}}, {0, MAX, {0, 1, 2}}, {20, 20, {1}}, {21, 29, {}}};
  for (const auto& c : cases) {
    std::vector<std::uint32_t> rows = {99};  // the Bitpacked search replaces what it is given
    column->get_row_ids_for_value_range({c.lo, c.hi}, {0, 3}, rows);
    EXPECT_EQ(rows, c.rows) << c.lo << " " << c.hi;
  }
}

TEST(ColumnValuesRoundTrip, TypedColumns) {
  constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 rng(37);

  std::vector<std::int64_t> i64s = {I64_MIN, -1, 0, I64_MAX};
  // The cast comes before the subtraction so that it is done in signed arithmetic, giving -1000 to
  // 1000.
  for (int i = 0; i < 600; ++i) i64s.push_back(static_cast<std::int64_t>(rng() % 2001) - 1000);
  round_trip<std::int64_t>("i64", i64s, {I64_MIN, I64_MAX, -5, 0, 5});

  const double inf = std::numeric_limits<double>::infinity();
  // Both signs of zero, both infinities, two NaN bit patterns and the smallest subnormal go in
  // together. The 600 further values are multiples of 1/8, which a double holds exactly.
  std::vector<double> f64s = {-1.5, -0.0, 0.0, 2.0, inf, -inf, std::bit_cast<double>(0x7FF8000000000123ull),
                              std::bit_cast<double>(0xFFF0000000000001ull), std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 600; ++i) f64s.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 8);
  round_trip<double>("f64", f64s, {-1.0, 1.0, -0.0, 0.0, -inf, inf, std::bit_cast<double>(0x7FF8000000000123ull)});

  // Booleans are read one by one: a cursor cannot fill std::vector<bool>.
  std::vector<std::uint8_t> bits;
  for (int i = 0; i < 700; ++i) bits.push_back(rng() % 3 == 0);
  std::vector<std::uint64_t> bool_forms(bits.begin(), bits.end());
  for (const CodecList& list : U64_LISTS) {
    SCOPED_TRACE(list.name);
    const auto column = testing::open_values<bool>(testing::serialize_values(bool_forms, list.codecs));
    ASSERT_NE(column, nullptr);
    for (std::uint32_t r = 0; r < bits.size(); ++r) ASSERT_EQ(column->get_val(r), bits[r] != 0);
    std::vector<std::uint32_t> rows;
    // With both bounds true, the search must return exactly the rows whose bit is set.
    column->get_row_ids_for_value_range({true, true}, {0, static_cast<std::uint32_t>(bits.size())}, rows);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t r = 0; r < bits.size(); ++r) {
      if (bits[r]) expected.push_back(r);
    }
    EXPECT_EQ(rows, expected);
  }

  std::vector<DateTime> dates = {DateTime::from_timestamp_nanos(I64_MIN), DateTime::from_timestamp_nanos(-1),
                                 DateTime::from_timestamp_nanos(0)};
  for (int i = 0; i < 600; ++i) {
    // These 600 dates start 365 days before 1970 and advance one second at a time. The probe at
    // 300 days before 1970 is later than all of them, so a range from it to -1 nanosecond matches
    // only row 1.
    dates.push_back(DateTime::from_timestamp_nanos(-86'400'000'000'000 * 365 + static_cast<std::int64_t>(i) * 1'000'000'000));
  }
  round_trip<DateTime>("dates before 1970", dates,
                       {DateTime::from_timestamp_nanos(-1), DateTime::from_timestamp_nanos(-86'400'000'000'000 * 300)});

  // Start offsets: u32 values through the u32 codec list, read as u32.
  std::vector<std::uint32_t> offsets;
  std::uint32_t offset = 0;
  // Steps of 0 to 3 mimic the value counts of rows, with equal neighbours where a row has none.
  // The final 0xFFFFFFFF jumps from at most 3900 to the largest u32, checking that the full width
  // survives.
  for (int i = 0; i < 1300; ++i) offsets.push_back(offset += static_cast<std::uint32_t>(rng() % 4));
  offsets.push_back(0xFFFFFFFF);
  const CodecList u32_lists[] = {{"u32 list", {U32_CODECS[0], U32_CODECS[1]}, 0}, {"linear", {CodecType::Linear}, 512}};
  round_trip<std::uint32_t>("offsets", offsets, {0, 5, 1000, 0xFFFFFFFF}, u32_lists);
}

}  // namespace
}  // namespace tessary::columnar
