/*
 * Converts a metric to and from its stored byte, compact record, name and option text, and routes
 * comparisons to the vector kernels. Distances pass through two stages: `distance_for_comparison`
 * or its precomputed form yields a value to rank by, and `comparison_to_actual` turns that into
 * the reported one. Ranking on squared L2 leaves the square root to the second stage.
 */
#include "src/distance/metric.h"

#include <cmath>
#include <string>

#include "src/distance/ops.h"

namespace quorvex::distance {

Metric metric_from(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return Metric::Cosine;
    case 2:
      return Metric::InnerProduct;
    default:
      return Metric::L2;
  }
}

std::uint8_t metric_byte(Metric metric) { return static_cast<std::uint8_t>(metric); }

const char* metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "Cosine";
    case Metric::InnerProduct:
      return "InnerProduct";
    case Metric::L2:
      break;
  }
  return "L2";
}

std::optional<Metric> metric_from_name(std::string_view name) {
  if (name == "L2") return Metric::L2;
  if (name == "Cosine") return Metric::Cosine;
  if (name == "InnerProduct") return Metric::InnerProduct;
  return std::nullopt;
}

std::vector<std::uint8_t> metric_serialize(Metric metric) {
  codec::Encoder out;
  out.put_variant(metric_byte(metric));
  auto bytes = std::move(out).finish();
  // A failed encode collapses to an empty vector, which `metric_deserialize` rejects rather than
  // reading as a metric.
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

Result<Metric, codec::CodecError> metric_deserialize(std::span<const std::uint8_t> bytes) {
  codec::Decoder in(bytes);
  // The bound keeps the cast in range: 0, 1 and 2 are exactly the enumerators, so adding a metric
  // means raising it too.
  ASSIGN_OR_RETURN(const std::uint32_t index, in.read_variant(3));
  return static_cast<Metric>(index);
}

Result<Metric, std::string> metric_parse(std::string_view text) {
  // ASCII lower-casing: every accepted spelling is ASCII, and a non-ASCII
  // text can never match one.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "cosine" || lower == "cos") return Metric::Cosine;
  if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric::InnerProduct;
  return make_error("Unknown metric: " + std::string(text));
}

float distance_for_comparison(Metric metric, std::span<const float> a, std::span<const float> b) {
  switch (metric) {
    case Metric::Cosine:
      return cosine_distance(a, b);
    case Metric::InnerProduct:
      // Negation sorts larger products first: 3 becomes -3, ahead of 1 as -1.
      return -dot_product(a, b);
    case Metric::L2:
      break;
  }
  return l2_distance_squared(a, b);
}

float distance_for_comparison_precomputed(Metric metric, std::span<const float> a,
                                          std::span<const float> b, float a_norm) {
  if (metric == Metric::Cosine) return cosine_distance_precomputed(a, b, a_norm);
  return distance_for_comparison(metric, a, b);
}

float comparison_to_actual(Metric metric, float d) {
  if (metric != Metric::L2) return d;
  // Tiny squares snap to zero, including the -0.0 of empty slices; 9.0 goes on to give 3.0, and
  // NaN fails this test and reaches the root.
  if (d <= 1e-5f) return 0.0f;
  return std::sqrt(d);
}

}  // namespace quorvex::distance
