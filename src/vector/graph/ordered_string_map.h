// `OrderedStringMap<V>` and `OrderedStringSet`: string-keyed containers whose
// iteration order depends only on the sequence of operations applied to them,
// the same in every run and every process.
//
// The edge store answers several queries in "map order" or "set order" (edge
// types, node ids, subgraphs, the blob's edge order), and those answers must
// repeat exactly. A salted hash table iterates in an order that changes from
// table to table and from process to process, so the entries live in a vector
// in insertion order and the hash table (fixed-seed XXH3) only maps a key to
// its position. Erasing moves the last entry into the freed position, which
// keeps erasure O(1) and the order still a function of the history alone.
//
// Positions are stable while nothing is erased, which lets callers refer to an
// entry by its index. Not thread-safe: one writer, or any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace quorvex::graph {

// XXH3-64 of the bytes with one fixed seed.
[[nodiscard]] std::uint64_t fixed_seed_hash(std::string_view bytes);

struct FixedSeedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return fixed_seed_hash(key); }
};

struct StringKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class V>
class OrderedStringMap {
 public:
  using Entry = std::pair<std::string, V>;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] bool contains(std::string_view key) const { return index_.contains(key); }

  [[nodiscard]] std::optional<std::size_t> index_of(std::string_view key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] V* find(std::string_view key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  [[nodiscard]] const V* find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  // Inserts `key` with `value` unless present. Returns the entry's index and
  // whether it was inserted; an existing entry keeps its value.
  std::pair<std::size_t, bool> try_emplace(std::string_view key, V value = V{}) {
    // Looked up first, so that a hit costs no string copy.
    if (const auto it = index_.find(key); it != index_.end()) return {it->second, false};
    const std::size_t position = entries_.size();
    index_.emplace(std::string(key), position);
    entries_.emplace_back(std::string(key), std::move(value));
    return {position, true};
  }

  // The value under `key`, inserted default-constructed when absent.
  V& operator[](std::string_view key) { return entries_[try_emplace(key).first].second; }

  // Removes `key` and returns its value; the last entry takes its position.
  std::optional<V> take(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const std::size_t position = it->second;
    index_.erase(it);
    V value = std::move(entries_[position].second);
    if (position + 1 != entries_.size()) {
      entries_[position] = std::move(entries_.back());
      index_.find(entries_[position].first)->second = position;
    }
    entries_.pop_back();
    return value;
  }

  [[nodiscard]] const Entry& at(std::size_t position) const { return entries_[position]; }

  // Calls f(value) for every entry in order; keys and order stay as they are.
  template <class F>
  void for_each_value(F&& f) {
    for (Entry& entry : entries_) f(entry.second);
  }

  [[nodiscard]] auto begin() const { return entries_.cbegin(); }
  [[nodiscard]] auto end() const { return entries_.cend(); }

  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, std::size_t, FixedSeedStringHash, StringKeyEqual> index_;
};

class OrderedStringSet {
 public:
  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  [[nodiscard]] bool contains(std::string_view key) const { return index_.contains(key); }

  // True when `key` was not yet a member.
  bool insert(std::string_view key) {
    if (index_.contains(key)) return false;
    index_.emplace(key);
    keys_.emplace_back(key);
    return true;
  }

  // Members in insertion order; a position stays valid for the set's life.
  [[nodiscard]] const std::string& at(std::size_t position) const { return keys_[position]; }
  [[nodiscard]] const std::vector<std::string>& members() const { return keys_; }
  [[nodiscard]] std::vector<std::string> take_members() && { return std::move(keys_); }

 private:
  std::vector<std::string> keys_;
  absl::flat_hash_set<std::string, FixedSeedStringHash, StringKeyEqual> index_;
};

}  // namespace quorvex::graph
