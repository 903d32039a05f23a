/*
 * Checks the helpers that map the value inside a bound while deciding what happens to its kind:
 * included, excluded or unbounded. The mapping tests compare whole bounds, so a wrong kind fails
 * just as a wrong value does. Plain maps return the bound itself, while the fallible ones return a
 * Result that is dereferenced on success and asked for its error on failure. The last test fixes
 * the text form of bounds and ranges.
 */
#include "tessary/common/bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/result.h"

namespace tessary {
namespace {

using R = quorvex::Result<std::uint64_t, std::string>;

TEST(Bounds, MapKeepsTheKind) {
  const BoundsRange<int> range(Bound<int>::included(5), Bound<int>::unbounded());
  const auto mapped = range.map_bound([](int x) { return x + 1; });
  EXPECT_EQ(mapped, BoundsRange<int>(Bound<int>::included(6), Bound<int>::unbounded()));
  // The callback may change the value type: an int bound becomes a string bound and stays
  // excluded.
  EXPECT_EQ(map_bound(Bound<int>::excluded(2), [](int x) { return std::to_string(x); }),
            Bound<std::string>::excluded("2"));
}

TEST(Bounds, MapResReturnsTheFirstError) {
  const auto half = [](const std::uint64_t& x) -> R {
    if (x % 2 != 0) return quorvex::make_error(std::string("odd"));
    return x / 2;
  };
  EXPECT_EQ(*map_bound_res(Bound<std::uint64_t>::excluded(8), half), Bound<std::uint64_t>::excluded(4));
  // 3 is odd, so the callback's error becomes the result of the whole call.
  const auto failed = map_bound_res(Bound<std::uint64_t>::included(3), half);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "odd");
  EXPECT_EQ(*map_bound_res(Bound<std::uint64_t>::unbounded(), half), Bound<std::uint64_t>::unbounded());
}

TEST(Bounds, TransformBoundInnerRes) {
  using T = quorvex::Result<TransformBound<std::uint64_t>, std::string>;
  // Captured by reference, so the test can tell whether the callback ran at all.
  int calls = 0;
  // Keys to ordinals, the way a dictionary turns key bounds into ordinal
  // bounds: a key that exists keeps the kind, one that does not becomes the
  // next ordinal, included.
  const auto to_ordinal = [&](const std::string& key) -> T {
    ++calls;
    if (key == "bad") return quorvex::make_error(std::string("io"));
    if (key == "b") return TransformBound<std::uint64_t>::existing(1);
    return TransformBound<std::uint64_t>::new_bound(Bound<std::uint64_t>::included(2));
  };
  // existing(1) carries only the ordinal; the kind comes from the input bound, excluded here and
  // included in the next check.
  EXPECT_EQ(*transform_bound_inner_res(Bound<std::string>::excluded("b"), to_ordinal),
            Bound<std::uint64_t>::excluded(1));
  EXPECT_EQ(*transform_bound_inner_res(Bound<std::string>::included("b"), to_ordinal),
            Bound<std::uint64_t>::included(1));
  // new_bound brings its own kind, which replaces the excluded kind of the input.
  EXPECT_EQ(*transform_bound_inner_res(Bound<std::string>::excluded("bb"), to_ordinal),
            Bound<std::uint64_t>::included(2));
  EXPECT_EQ(transform_bound_inner_res(Bound<std::string>::included("bad"), to_ordinal).error(), "io");
  EXPECT_EQ(calls, 4);
  // An unbounded input holds no key, so the callback must not run and the count stays at the four
  // bounded calls above.
  EXPECT_EQ(*transform_bound_inner_res(Bound<std::string>::unbounded(), to_ordinal),
            Bound<std::uint64_t>::unbounded());
  EXPECT_EQ(calls, 4);
}

TEST(Bounds, DebugText) {
  EXPECT_EQ(BoundsRange<int>(Bound<int>::included(5), Bound<int>::unbounded()).debug_string(),
            "BoundsRange { lower_bound: Included(5), upper_bound: Unbounded }");
  EXPECT_EQ(BoundsRange<std::string>(Bound<std::string>::excluded("a\"b"), Bound<std::string>::included("z"))
                .debug_string(),
            "BoundsRange { lower_bound: Excluded(\"a\\\"b\"), upper_bound: Included(\"z\") }");
  EXPECT_EQ(Bound<double>::included(0.5).debug_string(), "Included(0.5)");
  EXPECT_EQ(Bound<std::vector<std::uint8_t>>::excluded({1, 200}).debug_string(), "Excluded([1, 200])");
}

}  // namespace
}  // namespace tessary
