// The renumbering a compaction applies: old slot -> new slot for every
// surviving record. Slots without an entry were removed.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>

namespace quorvex::store {

using SlotRemap = absl::flat_hash_map<std::uint32_t, std::uint32_t>;

}  // namespace quorvex::store
