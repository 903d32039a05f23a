// A hash map that iterates in insertion order.
//
// Where a map's order reaches an output (a file, a listing), a plain hash
// map would make that output differ from run to run. This map keeps its
// entries in a vector in the order their keys were first inserted, with a
// hash index from key to position. Replacing the value of a present key
// keeps its position; erasing shifts the later entries up, which costs
// O(size) and suits the small maps it serves.
//
// Not thread-safe: guard it like a standard container.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tessary {

template <class K, class V>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // Inserts `key`, or replaces its value in place when present.
  void insert_or_assign(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  // Removes `key`; false when it was absent.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (std::size_t i = pos; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    return true;
  }

  [[nodiscard]] const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  [[nodiscard]] bool contains(const K& key) const { return index_.contains(key); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }

  // Removes every entry for which `predicate(key, value)` holds, keeping the
  // order of the others.
  template <class P>
  void erase_if(P predicate) {
    std::vector<value_type> kept;
    kept.reserve(entries_.size());
    for (auto& entry : entries_) {
      if (!predicate(entry.first, entry.second)) kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
  absl::flat_hash_map<K, std::size_t> index_;
};

}  // namespace tessary
