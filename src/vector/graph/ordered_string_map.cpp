#include "src/vector/graph/ordered_string_map.h"

#include <xxhash.h>

namespace quorvex::graph {
namespace {

// Any constant serves; it only has to be the same in every process.
constexpr XXH64_hash_t SEED = 0x9E3779B97F4A7C15ULL;

}  // namespace

std::uint64_t fixed_seed_hash(std::string_view bytes) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), SEED);
}

}  // namespace quorvex::graph
