// Hash maps keyed by u32 (record slots, dimension numbers) whose hash seed is
// drawn afresh for every map.
//
// With one seed shared by all maps, refilling one map from another's
// iteration order can cluster the keys and make the fill quadratic; a seed of
// its own per map avoids that. Iteration order therefore differs between maps
// and between processes: nothing may depend on it.
//
// `SlotHash` default-constructs with a new seed (copies keep theirs), so a
// default-constructed `SlotMap` is seeded on its own. `fresh_map_seed` is
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace quorvex::sparse {

[[nodiscard]] std::uint64_t fresh_map_seed();

struct SlotHash {
  SlotHash() : seed(fresh_map_seed()) {}

  std::size_t operator()(std::uint32_t key) const {
    return absl::Hash<std::pair<std::uint64_t, std::uint32_t>>{}({seed, key});
  }

  std::uint64_t seed;
};

template <class V>
using SlotMap = absl::flat_hash_map<std::uint32_t, V, SlotHash>;

}  // namespace quorvex::sparse
