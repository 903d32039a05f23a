// Open-addressing hash maps from byte strings to fixed-size records, with the
// entries kept in a `MemoryArena` (the term dictionary of a segment being
// written, the column writers).
//
// An entry is the u16 key length, the key bytes and the value record, stored
// unaligned at one arena address (docs/format/tessary_arena.md). The table
// holds 8-byte buckets {entry address, hash}, stays at most half full and
// probes linearly from (hash + 1) & mask. Keys longer than 65,535 bytes are
// cut to their first 65,535 bytes; the cut key is what is hashed, compared
// and stored, so two keys that agree on those bytes are one entry.
//
// `SharedArenaHashMap` is handed its arena on every call, so several maps
// may share one; `ArenaHashMap` owns its arena. Values are trivially
// copyable records, read and written by copy.
//
// Thread safety: a map and its arena belong to one thread.
//
// Errors: none are reported; the arena's invariant failures pass through.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessary/stacker/memory_arena.h"
#include "tessary/stacker/murmurhash2.h"

namespace tessary {

inline constexpr std::size_t ARENA_HASHMAP_MAX_KEY_LEN = 65535;

// One bucket; empty when `key_value_addr` is null.
struct KeyValue {
  Addr key_value_addr = Addr::null_pointer();
  std::uint32_t hash = 0;

  [[nodiscard]] bool is_empty() const noexcept { return key_value_addr.is_null(); }
};
static_assert(sizeof(KeyValue) == 8);

class SharedArenaHashMap {
 public:
  using KeyAndValueAddr = std::pair<std::span<const std::uint8_t>, Addr>;

  // 4 empty buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // A table of the largest power of two not above `table_size` (at least 1).
  [[nodiscard]] static SharedArenaHashMap with_capacity(std::size_t table_size) {
    return SharedArenaHashMap(table_size);
  }

  [[nodiscard]] std::size_t len() const noexcept { return len_; }
  [[nodiscard]] bool is_empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return table_.size(); }
  // The table's bytes; the entries are counted by the arena.
  [[nodiscard]] std::size_t mem_usage() const noexcept { return table_.size() * sizeof(KeyValue); }

  // Inserts or updates the entry of `key`: `update` receives the stored
  // value (or nullopt for a new key) and returns the value to store, which
  // is also returned. `update` must not touch this map.
  template <class V, class F>
  V mutate_or_create(std::span<const std::uint8_t> key, MemoryArena& arena, F&& update) {
    return mutate_or_create_hashed<V>(key, hash_key(key), arena, std::forward<F>(update));
  }

  // The hash the map files `key` under (of the cut key).
  [[nodiscard]] static std::uint32_t hash_key(std::span<const std::uint8_t> key) noexcept {
    if (key.size() > ARENA_HASHMAP_MAX_KEY_LEN) key = key.first(ARENA_HASHMAP_MAX_KEY_LEN);
    return murmurhash2(key, ARENA_HASHMAP_SEED);
  }

  // `mutate_or_create` given `hash_key(key)`.
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena,
                            F&& update) {
    V stored{};
    update_or_create_hashed<V>(key, hash, arena, [&](V& value, bool created) {
      value = created ? update(std::optional<V>()) : update(std::optional<V>(value));
      stored = value;
    });
    return stored;
  }

  // As `mutate_or_create_hashed`, with the value updated in place:
  // `update(value, created)` receives the stored value (a default-made one
  // for a new key, `created` true) to change. Spares the optional and the
  // copies of the value that the other form makes, once per indexed token.
  template <class V, class F>
  void update_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena,
                               F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
    if (key.size() > ARENA_HASHMAP_MAX_KEY_LEN) key = key.first(ARENA_HASHMAP_MAX_KEY_LEN);
    std::uint32_t pos = hash;
    for (;;) {
      ++pos;
      KeyValue& bucket = table_[pos & mask_];
      if (bucket.is_empty()) {
        V value{};
        update(value, true);
        const Addr entry = write_entry(key, &value, sizeof(V), arena);
        bucket = KeyValue{entry, hash};
        ++len_;
        return;
      }
      if (bucket.hash == hash) {
        const std::optional<Addr> value_addr = value_addr_if_key_equals(bucket.key_value_addr, key, arena);
        if (value_addr) {
          V value = arena.read<V>(*value_addr);
          update(value, false);
          arena.write_at(*value_addr, value);
          return;
        }
      }
    }
  }

  // The value address of `key` (cut as `mutate_or_create` cuts it); none
  // when the map does not hold it. Value addresses never move, so a caller
  // may keep one and update the value with `MemoryArena::read` and
  // `write_at`.
  [[nodiscard]] std::optional<Addr> find_value_addr(std::span<const std::uint8_t> key, const MemoryArena& arena) const {
    return find_value_addr_hashed(key, hash_key(key), arena);
  }
  // `find_value_addr` given `hash_key(key)`.
  [[nodiscard]] std::optional<Addr> find_value_addr_hashed(std::span<const std::uint8_t> key, std::uint32_t hash,
                                                           const MemoryArena& arena) const {
    if (key.size() > ARENA_HASHMAP_MAX_KEY_LEN) key = key.first(ARENA_HASHMAP_MAX_KEY_LEN);
    std::uint32_t pos = hash;
    for (;;) {
      ++pos;
      const KeyValue& bucket = table_[pos & mask_];
      if (bucket.is_empty()) return std::nullopt;
      if (bucket.hash == hash) {
        if (const std::optional<Addr> value_addr = value_addr_if_key_equals(bucket.key_value_addr, key, arena)) {
          return value_addr;
        }
      }
    }
  }

  // Hints for a caller about to look up several keys: bringing in the
  // first bucket of a hash, then the entry it points to, and then what the
  // value points to overlaps the cache misses of consecutive look-ups. They
  // change nothing and read only what the map wrote.
  void prefetch_bucket(std::uint32_t hash) const noexcept {
    if (!table_.empty()) __builtin_prefetch(&table_[(hash + 1) & mask_]);
  }
  void prefetch_entry(std::uint32_t hash, const MemoryArena& arena) const noexcept {
    if (table_.empty()) return;
    const KeyValue& bucket = table_[(hash + 1) & mask_];
    if (!bucket.is_empty() && bucket.hash == hash) arena.prefetch(bucket.key_value_addr);
  }
  // The value of the entry in the first bucket of `hash` when that entry's
  // key has `key_len` bytes; possibly another key's value, so only a hint.
  template <class V>
  [[nodiscard]] std::optional<V> peek_value(std::uint32_t hash, std::size_t key_len, const MemoryArena& arena) const {
    static_assert(std::is_trivially_copyable_v<V>);
    const std::optional<Addr> value_addr = peek_value_addr(hash, key_len, arena);
    if (!value_addr) return std::nullopt;
    return arena.read<V>(*value_addr);
  }
  // Where `peek_value` reads, for a caller that wants one field of the
  // value only.
  [[nodiscard]] std::optional<Addr> peek_value_addr(std::uint32_t hash, std::size_t key_len,
                                                    const MemoryArena& arena) const {
    if (table_.empty()) return std::nullopt;
    const KeyValue& bucket = table_[(hash + 1) & mask_];
    if (bucket.is_empty() || bucket.hash != hash) return std::nullopt;
    if (key_len > ARENA_HASHMAP_MAX_KEY_LEN) key_len = ARENA_HASHMAP_MAX_KEY_LEN;
    if (arena.read<std::uint16_t>(bucket.key_value_addr) != key_len) return std::nullopt;
    return bucket.key_value_addr.offset(2 + static_cast<std::uint32_t>(key_len));
  }

  // The key bytes and the value address of the entry at `addr`.
  [[nodiscard]] KeyAndValueAddr get_key_value(Addr addr, const MemoryArena& arena) const;

  // The occupied buckets' entries in bucket order (neither insertion order
  // nor sorted). The view borrows the map and the arena.
  class Iter {
   public:
    class iterator {
     public:
      using value_type = KeyAndValueAddr;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      value_type operator*() const { return map_->get_key_value(map_->table_[pos_].key_value_addr, *arena_); }
      iterator& operator++() {
        ++pos_;
        skip_empty();
        // Entries sit at random places in the arena: bring in one a few
        // buckets ahead so that walking the map overlaps its cache misses.
        constexpr std::size_t AHEAD = 16;
        if (pos_ + AHEAD < map_->table_.size()) {
          const KeyValue& ahead = map_->table_[pos_ + AHEAD];
          if (!ahead.is_empty()) arena_->prefetch(ahead.key_value_addr);
        }
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.pos_ == b.pos_; }

     private:
      friend class Iter;
      iterator(const SharedArenaHashMap* map, const MemoryArena* arena, std::size_t pos)
          : map_(map), arena_(arena), pos_(pos) {
        skip_empty();
      }
      void skip_empty() {
        while (pos_ < map_->table_.size() && map_->table_[pos_].is_empty()) ++pos_;
      }
      const SharedArenaHashMap* map_ = nullptr;
      const MemoryArena* arena_ = nullptr;
      std::size_t pos_ = 0;
    };

    [[nodiscard]] iterator begin() const { return iterator(map_, arena_, 0); }
    [[nodiscard]] iterator end() const { return iterator(map_, arena_, map_->table_.size()); }

   private:
    friend class SharedArenaHashMap;
    Iter(const SharedArenaHashMap* map, const MemoryArena* arena) : map_(map), arena_(arena) {}
    const SharedArenaHashMap* map_;
    const MemoryArena* arena_;
  };

  [[nodiscard]] Iter iter(const MemoryArena& arena) const { return Iter(this, &arena); }

 private:
  explicit SharedArenaHashMap(std::size_t table_size);

  void resize();
  static Addr write_entry(std::span<const std::uint8_t> key, const void* value, std::size_t value_size,
                          MemoryArena& arena);
  // Inline with one bounds check: called on every probe whose hash matches,
  // once per indexed token.
  static std::optional<Addr> value_addr_if_key_equals(Addr entry, std::span<const std::uint8_t> key,
                                                      const MemoryArena& arena) {
    const std::span<const std::uint8_t> rest = arena.slice_from(entry);
    std::uint16_t key_len = 0;
    quorvex::check_invariant(rest.size() >= 2, "memory arena address out of range");
    std::memcpy(&key_len, rest.data(), 2);
    if (key_len != key.size()) return std::nullopt;
    quorvex::check_invariant(rest.size() - 2 >= key_len, "memory arena address out of range");
    if (key_len != 0 && std::memcmp(rest.data() + 2, key.data(), key_len) != 0) return std::nullopt;
    return entry.offset(2 + static_cast<std::uint32_t>(key_len));
  }

  std::vector<KeyValue> table_;
  std::uint32_t mask_ = 0;
  std::size_t len_ = 0;
};

// A `SharedArenaHashMap` with an arena of its own.
class ArenaHashMap {
 public:
  // 4 buckets and one arena page.
  ArenaHashMap() = default;
  [[nodiscard]] static ArenaHashMap with_capacity(std::size_t table_size) {
    return ArenaHashMap(SharedArenaHashMap::with_capacity(table_size));
  }

  template <class V, class F>
  V mutate_or_create(std::span<const std::uint8_t> key, F&& update) {
    return shared_arena_hashmap_.mutate_or_create<V>(key, memory_arena_, std::forward<F>(update));
  }

  // The value record at `value_addr` (as given by `iter` or
  // `find_value_addr`), and its replacement.
  template <class V>
  [[nodiscard]] V read(Addr value_addr) const {
    return memory_arena_.read<V>(value_addr);
  }
  template <class V>
  void write(Addr value_addr, const V& value) {
    memory_arena_.write_at(value_addr, value);
  }
  [[nodiscard]] std::optional<Addr> find_value_addr(std::span<const std::uint8_t> key) const {
    return shared_arena_hashmap_.find_value_addr(key, memory_arena_);
  }
  [[nodiscard]] std::optional<Addr> find_value_addr_hashed(std::span<const std::uint8_t> key,
                                                           std::uint32_t hash) const {
    return shared_arena_hashmap_.find_value_addr_hashed(key, hash, memory_arena_);
  }
  [[nodiscard]] static std::uint32_t hash_key(std::span<const std::uint8_t> key) noexcept {
    return SharedArenaHashMap::hash_key(key);
  }
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, F&& update) {
    return shared_arena_hashmap_.mutate_or_create_hashed<V>(key, hash, memory_arena_, std::forward<F>(update));
  }
  void prefetch_bucket(std::uint32_t hash) const noexcept { shared_arena_hashmap_.prefetch_bucket(hash); }
  void prefetch_entry(std::uint32_t hash) const noexcept { shared_arena_hashmap_.prefetch_entry(hash, memory_arena_); }
  template <class V>
  [[nodiscard]] std::optional<V> peek_value(std::uint32_t hash, std::size_t key_len) const {
    return shared_arena_hashmap_.peek_value<V>(hash, key_len, memory_arena_);
  }
  [[nodiscard]] std::optional<Addr> peek_value_addr(std::uint32_t hash, std::size_t key_len) const {
    return shared_arena_hashmap_.peek_value_addr(hash, key_len, memory_arena_);
  }
  template <class V, class F>
  void update_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, F&& update) {
    shared_arena_hashmap_.update_or_create_hashed<V>(key, hash, memory_arena_, std::forward<F>(update));
  }

  [[nodiscard]] SharedArenaHashMap::Iter iter() const { return shared_arena_hashmap_.iter(memory_arena_); }
  [[nodiscard]] std::size_t len() const noexcept { return shared_arena_hashmap_.len(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return shared_arena_hashmap_.capacity(); }
  [[nodiscard]] bool is_empty() const noexcept { return shared_arena_hashmap_.is_empty(); }
  // The arena's pages plus the table.
  [[nodiscard]] std::size_t mem_usage() const noexcept {
    return memory_arena_.mem_usage() + shared_arena_hashmap_.mem_usage();
  }

  // The arena, for records that the values point to (lists of a column
  // writer, say).
  [[nodiscard]] MemoryArena& memory_arena() noexcept { return memory_arena_; }
  [[nodiscard]] const MemoryArena& memory_arena() const noexcept { return memory_arena_; }

 private:
  explicit ArenaHashMap(SharedArenaHashMap map) : shared_arena_hashmap_(std::move(map)) {}

  SharedArenaHashMap shared_arena_hashmap_;
  MemoryArena memory_arena_;
};

}  // namespace tessary
