// `Metric`, the three distance metrics, and the conversions between a
// metric's comparison distance and the distance reported to callers.
//
// Every comparison distance is smaller-is-closer: squared Euclidean for `L2`,
// 1 − cosine similarity for `Cosine`, the negated dot product for
// `InnerProduct`, so one ascending order serves all three.
//
// Encodings (shared by every file format that stores a metric):
// - stored byte: `metric_from` maps 1 → Cosine, 2 → InnerProduct and every
//   other byte to L2; `metric_byte` writes the enum value;
// - compact record serialisation: the variant index as an unsigned varint;
// - JSON and debug form: "L2", "Cosine", "InnerProduct" (`metric_name`);
// - option text: `metric_parse`.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/codec.h"
#include "src/common/result.h"

namespace quorvex::distance {

enum class Metric : std::uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// Stored byte → metric; unknown bytes (0 included) are L2.
[[nodiscard]] Metric metric_from(std::uint8_t byte);
[[nodiscard]] std::uint8_t metric_byte(Metric metric);

// "L2", "Cosine" or "InnerProduct".
[[nodiscard]] const char* metric_name(Metric metric);
// Inverse of `metric_name` (exact, case-sensitive); none for any other text.
[[nodiscard]] std::optional<Metric> metric_from_name(std::string_view name);

// Compact record form: the variant index as an unsigned varint (one byte 0,
// 1 or 2). Reading an index of 3 or more, an empty input or a malformed
// varint is an error; bytes after the index are ignored.
[[nodiscard]] std::vector<std::uint8_t> metric_serialize(Metric metric);
[[nodiscard]] Result<Metric, codec::CodecError> metric_deserialize(
    std::span<const std::uint8_t> bytes);

// Option text, compared case-insensitively: "l2", "euclidean" → L2; "cosine",
// "cos" → Cosine; "dot", "ip", "inner_product" → InnerProduct. Any other text
// fails with "Unknown metric: {}" filled with the text exactly as given.
[[nodiscard]] Result<Metric, std::string> metric_parse(std::string_view text);

// Comparison distance of a and b (equal lengths): L2 → l2_distance_squared,
// Cosine → cosine_distance, InnerProduct → −dot_product.
[[nodiscard]] float distance_for_comparison(Metric metric, std::span<const float> a,
                                            std::span<const float> b);
// As above; Cosine uses cosine_distance_precomputed with a's norm (not
// squared) supplied by the caller.
[[nodiscard]] float distance_for_comparison_precomputed(Metric metric, std::span<const float> a,
                                                        std::span<const float> b, float a_norm);

// Comparison distance → reported distance. L2: 0.0 when d ≤ 1e-5f, else √d
// (NaN stays NaN). Cosine and InnerProduct: d unchanged.
[[nodiscard]] float comparison_to_actual(Metric metric, float d);

}  // namespace quorvex::distance
