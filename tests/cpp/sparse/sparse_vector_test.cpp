/*
 * Runs SparseVector::from_pairs over a table of inputs, checking either the resulting indices and
 * values or the exact error message. The cases fix what happens to unsorted, repeated and
 * non-finite input, and which fault is reported when there are several.
 */
#include "src/vector/sparse/sparse_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::sparse {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// When `error` is set, `indices` and `values` are not looked at.
struct FromPairsCase {
  std::string name;
  std::vector<std::pair<std::uint32_t, float>> pairs;
  std::vector<std::uint32_t> indices;  // expected on success
  std::vector<float> values;
  std::optional<std::string> error;  // expected message on failure
};

// The cases together fix the order of the rules: sort by index, keep the first of a repeat in
// input order, then check weights. So {8, inf}, {1, NaN} reports the NaN, as index 1 comes first,
// and {5, 1}, {5, NaN} succeeds because the NaN is gone before the check.
TEST(SparseVectorTest, FromPairsTable) {
  const std::vector<FromPairsCase> cases = {
      {"empty", {}, {}, {}, std::nullopt},
      {"sorted by index, first of a repeat kept", {{7, 0.5f}, {3, 1.0f}, {7, 2.0f}}, {3, 7}, {1.0f, 0.5f},
       std::nullopt},
      {"indices compare unsigned", {{0xFFFFFFFFu, 1.0f}, {0, 2.0f}, {0x80000000u, 3.0f}},
       {0, 0x80000000u, 0xFFFFFFFFu}, {2.0f, 3.0f, 1.0f}, std::nullopt},
      {"a dropped repeat is never checked", {{5, 1.0f}, {5, NAN_F}, {5, INF}}, {5}, {1.0f}, std::nullopt},
      {"zero and negative weights are kept", {{2, -0.0f}, {1, -3.5f}}, {1, 2}, {-3.5f, -0.0f}, std::nullopt},
      {"infinite weight", {{4, INF}}, {}, {}, "sparse vector weights must be finite, found inf"},
      {"negative infinite weight", {{4, 1.0f}, {9, -INF}}, {}, {}, "sparse vector weights must be finite, found -inf"},
      {"NaN weight", {{4, NAN_F}}, {}, {}, "sparse vector weights must be finite, found NaN"},
      {"negative NaN renders as NaN", {{4, -NAN_F}}, {}, {}, "sparse vector weights must be finite, found NaN"},
      {"first bad weight in index order, not input order", {{8, INF}, {1, NAN_F}}, {}, {},
       "sparse vector weights must be finite, found NaN"},
      {"a kept bad weight fails even when a repeat is finite", {{6, -INF}, {6, 1.0f}}, {}, {},
       "sparse vector weights must be finite, found -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vector = SparseVector::from_pairs(c.pairs);
    if (c.error) {
      ASSERT_FALSE(vector.has_value());
      EXPECT_EQ(vector.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(vector.has_value()) << vector.error().message();
    EXPECT_EQ(std::vector<std::uint32_t>(vector->indices().begin(), vector->indices().end()), c.indices);
    // Asserted, not expected, since the loop reads both sequences at the same positions.
    ASSERT_EQ(vector->values().size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // Bit patterns, so that -0 is told from +0.
      EXPECT_EQ(std::signbit(vector->values()[i]), std::signbit(c.values[i]));
      // Plain equality is enough beside the sign check: a successful vector holds no NaN.
      EXPECT_EQ(vector->values()[i], c.values[i]);
    }
  }
}

}  // namespace
}  // namespace quorvex::sparse
