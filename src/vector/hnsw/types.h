// Shared types of the HNSW graph: build parameters (`HNSWParams`), the hit of
// one graph search, and the three distance types over which searches are
// specialised.
//
// `HNSWParams` is plain data; its compact serialised form (the parameter
// blob of a segment file) is laid out in docs/format/hnsw_params.md.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/common/codec.h"
#include "src/common/result.h"
#include "src/distance/ops.h"

namespace quorvex::hnsw {

// 1/ln 16 as the nearest f32 (bits 0x3EB8AA3B): a node reaches level L or
// higher with probability 16^-L.
inline constexpr float DEFAULT_ML = std::bit_cast<float>(std::uint32_t{0x3EB8AA3B});

// Level-0 link counts are 16-bit and the parallel builder keeps 32·m ids per
// node with 16-bit counts, so m above this would wrap them.
inline constexpr std::size_t MAX_M = 2047;

// Build parameters of one graph. Declared order is the serialised order.
struct HNSWParams {
  std::size_t m = 16;                // links per node above level 0; level 0 allows 2·m
  std::size_t ef_construction = 100; // candidate list size during insertion
  float ml = DEFAULT_ML;             // level multiplier of the random level draw
  std::uint64_t seed = 42;           // initial state of the level generator
  std::uint8_t max_level = 8;        // highest level a node may get
  bool use_quantized_construction = false;  // build with SQ8 distances

  // 2·m for level 0, m above.
  [[nodiscard]] std::size_t m_for_level(std::size_t level) const { return level == 0 ? 2 * m : m; }

  // Checks, first failure reported: m = 0 "M must be greater than 0";
  // ef_construction < m "ef_construction must be >= M"; ml ≤ 0 (or NaN)
  // "ml must be greater than 0"; max_level = 0 "max_level must be greater
  // than 0"; m > MAX_M "M must be at most 2047".
  [[nodiscard]] Result<void, std::string> validate() const;

  // Compact record form: m, ef_construction as u64 varints, ml as 4 LE bytes,
  // seed as a u64 varint, max_level as one byte, the flag as a bool byte.
  [[nodiscard]] std::vector<std::uint8_t> serialize() const;
  // Reads that form; trailing bytes are ignored. Truncation, over-long
  // varints and a flag byte other than 0 or 1 are errors.
  [[nodiscard]] static Result<HNSWParams, codec::CodecError> deserialize(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const HNSWParams&, const HNSWParams&) = default;
};

// One hit of one graph search: the slot value stored in the node and the
// reported distance.
struct SearchResult {
  std::uint32_t id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The distance types. Each has `distance` (a, b) and `distance_precomputed`
// (a, b, a_norm), which ignores a_norm except for Cosine, whose plain
// `distance` no search uses. All are comparison distances (smaller is
// closer), stateless and thread-safe.
struct L2 {
  static float distance(std::span<const float> a, std::span<const float> b) {
    return distance::l2_distance_squared(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b, float) {
    return distance(a, b);
  }
};

struct Cosine {
  static float distance(std::span<const float> a, std::span<const float> b) {
    return distance::cosine_distance(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b,
                                    float a_norm) {
    return distance::cosine_distance_precomputed(a, b, a_norm);
  }
};

struct NegDot {
  static float distance(std::span<const float> a, std::span<const float> b) {
    return -distance::dot_product(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b, float) {
    return distance(a, b);
  }
};

template <class D>
concept Distance = requires(std::span<const float> v, float n) {
  { D::distance(v, v) } -> std::same_as<float>;
  { D::distance_precomputed(v, v, n) } -> std::same_as<float>;
};

}  // namespace quorvex::hnsw
