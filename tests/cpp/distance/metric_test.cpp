/*
 * Checks how metric names, stored bytes, compact bytes and distance values map to one another.
 * Parsing ignores case and accepts aliases, while the stored-name lookup takes only the exact
 * name. The stored byte and the compact form treat unknown values differently: the first falls
 * back to L2, the second yields no value. The distance tests compare the dispatching functions
 * with the direct kernels using exact equality, so both must compute the same float.
 */
#include "src/distance/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/distance/ops.h"

namespace quorvex::distance {
namespace {

TEST(Metric, ParseAcceptsEverySpellingInAnyCase) {
  const struct {
    const char* text;
    Metric want;
  } cases[] = {
      {"l2", Metric::L2},           {"L2", Metric::L2},
      {"euclidean", Metric::L2},    {"EuClIdEaN", Metric::L2},
      {"cosine", Metric::Cosine},   {"COSINE", Metric::Cosine},
      {"cos", Metric::Cosine},      {"Cos", Metric::Cosine},
      {"dot", Metric::InnerProduct}, {"DOT", Metric::InnerProduct},
      {"ip", Metric::InnerProduct}, {"iP", Metric::InnerProduct},
      {"inner_product", Metric::InnerProduct}, {"Inner_Product", Metric::InnerProduct},
  };
  for (const auto& c : cases) {
    auto parsed = metric_parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(Metric, ParseErrorCarriesTheTextAsGiven) {
  // Near misses must fail: surrounding spaces are not trimmed, a hyphen does not stand for the
  // underscore, and the last text starts with a full-width letter rather than ASCII L.
  for (const char* text : {"", "Manhattan", "L1", " l2", "l2 ", "INNER-PRODUCT", "Ｌ2"}) {
    auto parsed = metric_parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), std::string("Unknown metric: ") + text);
  }
}

TEST(Metric, StoredByteAndNames) {
  EXPECT_EQ(metric_from(0), Metric::L2);
  EXPECT_EQ(metric_from(1), Metric::Cosine);
  EXPECT_EQ(metric_from(2), Metric::InnerProduct);
  EXPECT_EQ(metric_from(3), Metric::L2);
  EXPECT_EQ(metric_from(255), Metric::L2);
  for (Metric m : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_EQ(metric_from(metric_byte(m)), m);
    EXPECT_EQ(metric_from_name(metric_name(m)), m);
  }
  EXPECT_STREQ(metric_name(Metric::InnerProduct), "InnerProduct");
  // These spellings satisfy metric_parse but are not what metric_name returns, so the exact lookup
  // rejects them.
  EXPECT_EQ(metric_from_name("l2"), std::nullopt);
  EXPECT_EQ(metric_from_name("cosine"), std::nullopt);
}

TEST(Metric, CompactForm) {
  using Bytes = std::vector<std::uint8_t>;
  for (Metric m : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const Bytes bytes = metric_serialize(m);
    EXPECT_EQ(bytes, Bytes{metric_byte(m)});
    EXPECT_EQ(metric_deserialize(bytes), m);
  }
  EXPECT_EQ(metric_deserialize(Bytes{2, 9, 9}), Metric::InnerProduct);  // trailing bytes ignored
  // Read as varints, 0x80 alone promises a byte that never comes, and 0xFF 0x01 is complete but
  // gives 127 + 128 = 255, which is no metric.
  for (const Bytes& bad : {Bytes{}, Bytes{3}, Bytes{0x80}, Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                           Bytes{0xFF, 0x01}}) {
    EXPECT_FALSE(metric_deserialize(bad).has_value()) << bad.size();
  }
}

TEST(Metric, ComparisonToActual) {
  const float eps = 1e-5f;
  // The next float after eps pins the cutoff: eps itself still gives 0, and the very next value
  // already gets its square root.
  const float above = std::nextafter(eps, 1.0f);
  EXPECT_EQ(comparison_to_actual(Metric::L2, eps), 0.0f);
  EXPECT_EQ(comparison_to_actual(Metric::L2, -3.0f), 0.0f);
  EXPECT_EQ(comparison_to_actual(Metric::L2, above), std::sqrt(above));
  EXPECT_EQ(comparison_to_actual(Metric::L2, 16.0f), 4.0f);
  EXPECT_TRUE(std::isnan(comparison_to_actual(Metric::L2, std::numeric_limits<float>::quiet_NaN())));
  for (Metric m : {Metric::Cosine, Metric::InnerProduct}) {
    for (float d : {-7.5f, -0.0f, 0.0f, 1e-6f, 2.0f}) {
      EXPECT_EQ(comparison_to_actual(m, d), d);
    }
  }
}

TEST(Metric, DistanceForComparison) {
  const std::vector<float> a = {1.5f, -2.0f, 0.25f, 3.0f, 1.0f};
  const std::vector<float> b = {0.5f, 1.0f, -0.75f, 2.0f, -1.0f};
  EXPECT_EQ(distance_for_comparison(Metric::L2, a, b), l2_distance_squared(a, b));
  // The dot product is negated so that a smaller result means a closer pair, as with the other
  // metrics.
  EXPECT_EQ(distance_for_comparison(Metric::InnerProduct, a, b), -dot_product(a, b));
  EXPECT_EQ(distance_for_comparison(Metric::Cosine, a, b), cosine_distance(a, b));
  const float norm = std::sqrt(dot_product(a, a));
  EXPECT_EQ(distance_for_comparison_precomputed(Metric::Cosine, a, b, norm),
            cosine_distance_precomputed(a, b, norm));
  // The norm of 123 is unrelated to the vectors; L2 and inner product must ignore it.
  EXPECT_EQ(distance_for_comparison_precomputed(Metric::L2, a, b, 123.0f),
            l2_distance_squared(a, b));
  EXPECT_EQ(distance_for_comparison_precomputed(Metric::InnerProduct, a, b, 123.0f),
            -dot_product(a, b));
}

}  // namespace
}  // namespace quorvex::distance
