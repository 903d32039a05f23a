// Random ranges over random fast-field segments against a brute-force walk
// over the written values, for every column type and cardinality and for
// JSON numbers whose bounds have another numeric type than their column.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/src/query/fast_field_range_weight.h"
#include "tests/cpp/tessary/query/fast_field_range_test_util.h"

namespace tessary::query::fast_field_range_differential_test {
namespace {

using document::OwnedObject;
using document::OwnedValue;
using testing::FieldValues;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Sets how many values a document gets per field: exactly one, at most one, or zero to three.
enum class Mode { Full, Optional, Multivalued };

// A JSON number with its own type.
struct Num {
  // Selects which of the three numbers below is meant; the other two stay 0 and are not read.
  Type type;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Relies on long double having a significand of at least 64 bits, so that each u64 and i64
  // converts without rounding. U64_MAX then stays below 2^64, whereas a double would make them
  // equal.
  [[nodiscard]] long double exact() const {
    return type == Type::U64 ? static_cast<long double>(u)
                             : type == Type::I64 ? static_cast<long double>(i) : static_cast<long double>(f);
  }
  // Large integers round to the nearest double here, so U64_MAX becomes 2^64.
  [[nodiscard]] double as_f64() const {
    return type == Type::U64 ? static_cast<double>(u) : type == Type::I64 ? static_cast<double>(i) : f;
  }
  [[nodiscard]] OwnedValue owned() const {
    return type == Type::U64 ? OwnedValue(u) : type == Type::I64 ? OwnedValue(i) : OwnedValue(f);
  }
};

// The comparison is made on integers, so even NaN gets a definite place and the result is never
// unordered.
std::partial_ordering f64_total(double a, double b) { return columnar::f64_to_u64(a) <=> columnar::f64_to_u64(b); }

class Differential {
 public:
  // Values and bounds come from one random stream, so a seed and mode repeat a run. The standard
  // leaves the algorithms of the distributions open, so another standard library may draw other
  // data.
  Differential(std::uint64_t seed, Mode mode) : rng_(seed), mode_(mode) {}

  template <class T>
  const T& pick(const std::vector<T>& pool) {
    // The pool must not be empty, because the size minus one would wrap round.
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_)];
  }

  // How many values the next document gets.
  std::size_t count() {
    switch (mode_) {
      case Mode::Full:
        return 1;
      case Mode::Optional:
        return std::bernoulli_distribution(0.6)(rng_) ? 1 : 0;
      case Mode::Multivalued:
        break;
    }
    return std::uniform_int_distribution<std::size_t>(0, 3)(rng_);
  }

  template <class V>
  std::vector<std::vector<V>> draw(std::size_t num_docs, const std::vector<V>& pool) {
    std::vector<std::vector<V>> out(num_docs);
    for (auto& values : out) {
      // The count is drawn once per document, in the loop's initialiser. Values are picked with
      // replacement, so a document can hold the same value twice.
      for (std::size_t n = count(); n > 0; --n) values.push_back(pick(pool));
    }
    return out;
  }

  template <class V>
  Bound<V> bound(const std::vector<V>& pool) {
    // One draw in five is unbounded, two are included and two are excluded.
    switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
      case 0:
        return Bound<V>::unbounded();
      case 1:
      case 2:
        return Bound<V>::included(pick(pool));
      default:
        break;
    }
    return Bound<V>::excluded(pick(pool));
  }

  // `rounds` random ranges over one field: the weight's documents against
  // those with a value that `cmp` (value against bound) puts in the range.
  template <class V, class Cmp, class ToTerm>
  void check(const char* name, const SegmentReader& reader, const std::vector<std::vector<V>>& values,
             const std::vector<V>& bound_pool, Cmp cmp, ToTerm to_term, int rounds = 60) {
    SCOPED_TRACE(name);
    for (int round = 0; round < rounds; ++round) {
      // The ends are drawn independently, so the lower one may lie above the upper one; then no
      // value is inside and the expected result is empty.
      const Bound<V> lower = bound(bound_pool);
      const Bound<V> upper = bound(bound_pool);
      const auto inside = [&](const V& v) {
        if (const V* b = lower.value()) {
          const std::partial_ordering c = cmp(v, *b);
          // The tests are negated so that an unordered comparison counts as outside. With a NaN
          // bound over an integer column both c >= 0 and c > 0 are false, and every value is
          // rejected.
          if (lower.is_included() ? !(c >= 0) : !(c > 0)) return false;
        }
        if (const V* b = upper.value()) {
          const std::partial_ordering c = cmp(v, *b);
          if (upper.is_included() ? !(c <= 0) : !(c < 0)) return false;
        }
        return true;
      };
      std::vector<DocId> expected;
      // The index in the value list serves as the document id, so the documents must sit in one
      // segment in the order they were drawn.
      for (DocId d = 0; d < values.size(); ++d) {
        // With both ends open every document is expected, including those without a value in the
        // field.
        const bool open = lower.is_unbounded() && upper.is_unbounded();
        // A single value has to satisfy both ends: a document with 1 and 8 does not match the
        // range 3 to 5. However many of its values match, the document is listed once.
        if (open || std::any_of(values[d].begin(), values[d].end(), inside)) expected.push_back(d);
      }
      const FastFieldRangeWeight weight(BoundsRange<Term>(map_bound(lower, to_term), map_bound(upper, to_term)));
      auto walked = testing::walk(weight, reader);
      // A fatal assertion leaves only this function, so the caller goes on with its next field.
      ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
      ASSERT_EQ(walked->docs, expected) << "bounds " << weight.bounds().debug_string();
    }
  }

 private:
  std::mt19937_64 rng_;
  Mode mode_;
};

using Bytes = std::vector<std::uint8_t>;

Ipv6Addr address(std::uint8_t last, std::uint8_t fill = 0) {
  Ipv6Addr a;
  a.octets.fill(fill);
  // The last octet is set after the fill and overrides it; 255 with a fill of 0xFF gives the
  // highest address.
  a.octets[15] = last;
  return a;
}

// Draws values for all fields, writes them to one segment, then checks random ranges field by
// field. The drawn lists are kept, because they are what the expected documents are computed from.
void run(std::uint64_t seed, Mode mode) {
  Differential r(seed, mode);
  testing::FastFields f;
  const Index index = Index::create_in_ram(testing::fast_field_schema(f));
  constexpr std::size_t kDocs = 150;

  // The pools are small, so values repeat across documents and bounds often hit them exactly. This
  // one has I64_MAX and its successor 2^63, on either side of the i64 limit.
  const std::vector<std::uint64_t> u64s = {0, 1, 2, 3, 5, 8, 13, 21, I64_MAX, std::uint64_t{1} << 63, U64_MAX};
  const std::vector<std::int64_t> i64s = {I64_MIN, -21, -8, -3, -1, 0, 1, 2, 5, 13, I64_MAX};
  // NaN is never written as a value; it appears only among the bounds.
  const std::vector<double> f64s = {-INF, -1e300, -2.5, -1.0, -0.0, 0.0, 5e-324, 0.5, 1.0, 3.75, 1e300, INF};
  const std::vector<std::int64_t> seconds = {-3, -2, -1, 0, 1, 2, 3};
  const std::vector<std::string> strs = {"a", "b", "bb", "c", "cc", "d"};
  const std::vector<Bytes> bytes = {{0}, {1}, {1, 0}, {2}, {255}};
  const std::vector<Ipv6Addr> ips = {address(0), address(1), address(2), address(100), address(255, 0xFF)};
  // The last two numbers are too large for an i64, and the pool for the path i has negatives,
  // which no u64 can hold.
  const std::vector<Num> json_u = {{Type::U64, 0}, {Type::U64, 3}, {Type::U64, 7}, {Type::U64, 21},
                                   {Type::U64, std::uint64_t{1} << 63}, {Type::U64, U64_MAX}};
  std::vector<Num> json_i, json_f;
  for (const std::int64_t v : i64s) json_i.push_back({Type::I64, 0, v});
  for (const double v : f64s) json_f.push_back({Type::F64, 0, 0, v});

  // All draws share one generator, so adding, removing or reordering one changes every later list
  // and all the bounds.
  const auto u_values = r.draw(kDocs, u64s);
  const auto i_values = r.draw(kDocs, i64s);
  const auto f_values = r.draw(kDocs, f64s);
  const auto d_values = r.draw(kDocs, seconds);
  const auto s_values = r.draw(kDocs, strs);
  const auto b_values = r.draw(kDocs, bytes);
  const auto ip_values = r.draw(kDocs, ips);
  const auto ju_values = r.draw(kDocs, json_u);
  const auto ji_values = r.draw(kDocs, json_i);
  const auto jf_values = r.draw(kDocs, json_f);
  const auto js_values = r.draw(kDocs, strs);

  std::vector<FieldValues> docs(kDocs);
  for (std::size_t d = 0; d < kDocs; ++d) {
    for (const auto v : u_values[d]) docs[d].emplace_back(f.u64, OwnedValue(v));
    for (const auto v : i_values[d]) docs[d].emplace_back(f.i64, OwnedValue(v));
    for (const auto v : f_values[d]) docs[d].emplace_back(f.f64, OwnedValue(v));
    for (const auto v : d_values[d]) {
      // The pool is in seconds and the timestamp in nanoseconds, so 3 becomes 3,000,000,000. The
      // bounds for this field are scaled in the same way.
      docs[d].emplace_back(f.date, OwnedValue(DateTime::from_timestamp_nanos(v * 1'000'000'000)));
    }
    for (const auto& v : s_values[d]) docs[d].emplace_back(f.str, OwnedValue(v));
    for (const auto& v : b_values[d]) docs[d].emplace_back(f.bytes, OwnedValue(v));
    for (const auto& v : ip_values[d]) docs[d].emplace_back(f.ip, OwnedValue(v));
    OwnedObject object;
    // Repeating a key within the object is how one path gets several values in a document.
    for (const auto& v : ju_values[d]) object.emplace_back("u", v.owned());
    for (const auto& v : ji_values[d]) object.emplace_back("i", v.owned());
    for (const auto& v : jf_values[d]) object.emplace_back("f", v.owned());
    for (const auto& v : js_values[d]) object.emplace_back("s", OwnedValue(v));
    // A document that drew nothing for any path gets no JSON value at all, not an empty object.
    if (!object.empty()) docs[d].emplace_back(f.json, OwnedValue(std::move(object)));
  }
  const SegmentReader reader = testing::write_segment(index, docs);

  // The explicit return type gives integers, strings and byte vectors the same result type.
  // Strings and vectors compare element by element, with a prefix first: {1}, then {1, 0}, then
  // {2}.
  const auto natural = [](const auto& a, const auto& b) -> std::partial_ordering { return a <=> b; };
  // Some bounds equal written values and others fall between them, such as 4, 22 and U64_MAX - 1.
  const std::vector<std::uint64_t> u64_bounds = {0,       3, 4, 21, 22, I64_MAX, std::uint64_t{1} << 63,
                                                U64_MAX - 1, U64_MAX};
  r.check("u64", reader, u_values, u64_bounds, natural,
          [&](std::uint64_t v) { return Term::from_field_u64(f.u64, v); });
  const std::vector<std::int64_t> i64_bounds = {I64_MIN, I64_MIN + 1, -22, -3, -2, 0, 6, 13, I64_MAX - 1, I64_MAX};
  r.check("i64", reader, i_values, i64_bounds, natural,
          [&](std::int64_t v) { return Term::from_field_i64(f.i64, v); });
  const std::vector<double> f64_bounds = {-INF, -2.5, -0.5, -0.0, 0.0, 5e-324, -5e-324, 1.0, 4.0, INF, NaN};
  r.check("f64", reader, f_values, f64_bounds, f64_total,
          [&](double v) { return Term::from_field_f64(f.f64, v); });
  // The outer bounds, -4 and 4, lie just beyond the written values, which run from -3 to 3.
  r.check("date", reader, d_values, std::vector<std::int64_t>{-4, -3, -1, 0, 2, 3, 4}, natural, [&](std::int64_t s) {
    return Term::from_field_date(f.date, DateTime::from_timestamp_nanos(s * 1'000'000'000));
  });
  // The empty string sorts before all written values and "e" after them, while "ba" falls between
  // "b" and "bb".
  r.check("str", reader, s_values, std::vector<std::string>{"", "a", "ba", "bb", "c", "d", "e"}, natural,
          [&](const std::string& v) { return Term::from_field_text(f.str, v); });
  r.check("bytes", reader, b_values, std::vector<Bytes>{{}, {0}, {1, 0, 0}, {1}, {3}, {255}, {255, 0}}, natural,
          [&](const Bytes& v) { return Term::from_field_bytes(f.bytes, v); });
  const std::vector<Ipv6Addr> ip_bounds = {address(0), address(1), address(50), address(255), address(255, 0xFF)};
  // The octets are compared from the first to the last, so the first one weighs most and the order
  // is that of the addresses as numbers.
  r.check("ip", reader, ip_values, ip_bounds,
          [](const Ipv6Addr& a, const Ipv6Addr& b) -> std::partial_ordering { return a.octets <=> b.octets; },
          [&](const Ipv6Addr& v) { return Term::from_field_ip_addr(f.ip, v); });

  // JSON numbers: bounds of every numeric type over each path's column.
  std::vector<Num> json_bounds;
  for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{22}, std::uint64_t{1} << 63,
                                U64_MAX}) {
    json_bounds.push_back({Type::U64, v});
  }
  for (const std::int64_t v :
       {I64_MIN, std::int64_t{-22}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{5}, I64_MAX}) {
    json_bounds.push_back({Type::I64, 0, v});
  }
  // 1e19 lies between 2^63 and 2^64, so it fits a u64 column but is above any i64; -1e19 is below
  // both types. 2.5 and -2.5 fall between two integers.
  for (const double v : {NaN, -INF, INF, -0.0, 0.0, 5e-324, -5e-324, -2.5, 2.5, 21.0, -1e19, 1e19,
                         9223372036854775808.0, -9223372036854775808.0, 18446744073709551616.0}) {
    json_bounds.push_back({Type::F64, 0, 0, v});
  }
  const struct Path {
    const char* name;
    const std::vector<std::vector<Num>>& values;
  } paths[] = {{"u", ju_values}, {"i", ji_values}, {"f", jf_values}};
  for (const Path& path : paths) {
    static constexpr std::array<columnar::ColumnType, 3> NUMERIC = {
        columnar::ColumnType::F64, columnar::ColumnType::I64, columnar::ColumnType::U64};
    // The type chosen for the path is read back from the segment, because it decides how bounds
    // compare below.
    auto column = reader.fast_fields().u64_lenient_for_type(NUMERIC, std::string("j.") + path.name);
    ASSERT_TRUE(column.has_value());
    // The column may be absent, so its presence is tested before its type is read.
    const bool f64_column = *column && (*column)->second == columnar::ColumnType::F64;
    // Over an f64 column a bound is the f64 nearest to it, in the floats'
    // total order; over an integer column, the exact number (NaN: nothing).
    const auto cmp = [&](const Num& v, const Num& b) -> std::partial_ordering {
      if (f64_column) return f64_total(v.as_f64(), b.as_f64());
      // The exact comparison keeps neighbours apart that a double would merge: U64_MAX stays below
      // a bound of 2^64. A NaN bound gives an unordered result, which the range test treats as
      // outside.
      return v.exact() <=> b.exact();
    };
    // The term keeps the bound's own numeric type, so a u64 bound can meet an i64 or f64 column
    // and has to be converted by the weight.
    const auto to_term = [&](const Num& b) {
      switch (b.type) {
        case Type::U64:
          return testing::json_number(f.json, path.name, b.u);
        case Type::I64:
          return testing::json_number(f.json, path.name, b.i);
        default:
          break;
      }
      return testing::json_number(f.json, path.name, b.f);
    };
    r.check(path.name, reader, path.values, json_bounds, cmp, to_term, 120);
  }
  // The strings at the path s use the same pool and bounds as the plain text field, but the terms
  // carry the JSON path.
  r.check("json str", reader, js_values, std::vector<std::string>{"", "a", "ba", "bb", "c", "d", "e"}, natural,
          [&](const std::string& v) { return testing::json_str(f.json, "s", v); });
}

TEST(FastFieldRangeDifferential, FullColumns) {
  // The modes reuse the same seeds, yet their data differ: a full column draws no random number
  // for the count, while the other two modes do.
  for (std::uint64_t seed = 1; seed <= 2; ++seed) run(seed, Mode::Full);
}
TEST(FastFieldRangeDifferential, OptionalColumns) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) run(seed, Mode::Optional);
}
TEST(FastFieldRangeDifferential, MultivaluedColumns) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) run(seed, Mode::Multivalued);
}

}  // namespace
}  // namespace tessary::query::fast_field_range_differential_test
