// Entry layout: docs/format/tessary_arena.md.
#include "tessary/stacker/arena_hashmap.h"

#include <algorithm>
#include <bit>

namespace tessary {

SharedArenaHashMap::SharedArenaHashMap(std::size_t table_size) {
  // `bit_floor` gives 0 for 0, hence the minimum of 1; 100 becomes 64. A power of two lets `size -
  // 1` serve as the probe mask.
  const std::size_t size = std::max<std::size_t>(1, std::bit_floor(table_size));
  quorvex::check_invariant(size <= (std::size_t{1} << 32), "arena hash map table too large");
  table_.resize(size);
  mask_ = static_cast<std::uint32_t>(size - 1);
}

// Only buckets move; entries keep their arena addresses. The stored hashes place them without
// reading keys, and no keys are compared since they are already distinct.
void SharedArenaHashMap::resize() {
  const std::size_t new_size = std::max<std::size_t>(8, table_.size() * 2);
  quorvex::check_invariant(new_size <= (std::size_t{1} << 32), "arena hash map table too large");
  std::vector<KeyValue> new_table(new_size);
  const auto new_mask = static_cast<std::uint32_t>(new_size - 1);
  for (const KeyValue& kv : table_) {
    if (kv.is_empty()) continue;
    std::uint32_t pos = kv.hash;
    for (;;) {
      // Stepping before the first probe matches the look-ups, which would otherwise start behind
      // an entry's bucket and could miss it.
      ++pos;
      KeyValue& bucket = new_table[pos & new_mask];
      if (bucket.is_empty()) {
        bucket = kv;
        break;
      }
    }
  }
  table_.swap(new_table);
  mask_ = new_mask;
}

// The key must already be cut to 65,535 bytes, or its length would not fit the u16. A 3-byte key
// with an 8-byte value takes 13 bytes, the value at offset 5.
Addr SharedArenaHashMap::write_entry(std::span<const std::uint8_t> key, const void* value, std::size_t value_size,
                                     MemoryArena& arena) {
  const std::size_t entry_len = 2 + key.size() + value_size;
  const Addr addr = arena.allocate_space(entry_len);
  const auto dst = arena.slice_mut(addr, entry_len);
  const auto key_len = static_cast<std::uint16_t>(key.size());
  std::memcpy(dst.data(), &key_len, 2);
  if (!key.empty()) std::memcpy(dst.data() + 2, key.data(), key.size());
  std::memcpy(dst.data() + 2 + key.size(), value, value_size);
  return addr;
}

// The key span points into the arena and is not a copy.
SharedArenaHashMap::KeyAndValueAddr SharedArenaHashMap::get_key_value(Addr addr, const MemoryArena& arena) const {
  const auto key_len = arena.read<std::uint16_t>(addr);
  return {arena.slice(addr.offset(2), key_len), addr.offset(2 + static_cast<std::uint32_t>(key_len))};
}

}  // namespace tessary
