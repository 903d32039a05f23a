// Sets of document ids within one segment, as 64-bit words.
//
// `TinySet` is one word used as a set of 0..63 (bit 0, the least significant,
// is member 0). `BitSet` is a mutable set of ids below `max_value`, made of
// ceil(max_value / 64) words, that counts its members. `ReadOnlyBitSet`
// reads the same words in place from serialized bytes (a segment's delete
// file) without copying. Serialized layout: docs/format/tessary_bitset.md.
//
// Thread safety: `TinySet` and `BitSet` belong to one thread at a time; a
// `ReadOnlyBitSet` is immutable and may be shared (its bytes are shared,
// reference-counted `OwnedBytes`).
//
// Errors: ids or buckets beyond the array are caller bugs and throw
// `quorvex::InvariantViolation` without touching memory outside the set;
// malformed bytes given to `ReadOnlyBitSet::open` are refused with an
// invalid-data `IoError`.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary {

class TinySet {
 public:
  constexpr TinySet() noexcept = default;
  constexpr explicit TinySet(std::uint64_t bits) noexcept : bits_(bits) {}

  [[nodiscard]] static constexpr TinySet empty() noexcept { return TinySet(0); }
  [[nodiscard]] static constexpr TinySet full() noexcept { return TinySet(~std::uint64_t{0}); }
  // Only member `n` (0..63; larger values wrap modulo 64).
  [[nodiscard]] static constexpr TinySet singleton(std::uint32_t n) noexcept {
    return TinySet(std::uint64_t{1} << (n & 63));
  }
  // The members 0 .. upper % 64 - 1: both 0 and 64 give the empty set.
  [[nodiscard]] static constexpr TinySet range_lower(std::uint32_t upper) noexcept {
    return TinySet((std::uint64_t{1} << (upper & 63)) - 1);
  }
  // The members from `from` to 63; empty for `from` >= 64.
  [[nodiscard]] static constexpr TinySet range_greater_or_equal(std::uint32_t from) noexcept {
    return from >= 64 ? empty() : TinySet(~((std::uint64_t{1} << from) - 1));
  }
  // Inverse of `into_bytes`.
  [[nodiscard]] static TinySet from_bytes(std::span<const std::uint8_t, 8> bytes) noexcept {
    std::uint64_t v;
    std::memcpy(&v, bytes.data(), 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return TinySet(v);
  }

  // The pure operations return the changed word; `n` is 0..63 (larger
  // values wrap modulo 64).
  [[nodiscard]] constexpr TinySet insert(std::uint32_t n) const noexcept { return TinySet(bits_ | singleton(n).bits_); }
  [[nodiscard]] constexpr TinySet remove(std::uint32_t n) const noexcept { return TinySet(bits_ & ~singleton(n).bits_); }
  [[nodiscard]] constexpr TinySet union_with(TinySet other) const noexcept { return TinySet(bits_ | other.bits_); }
  [[nodiscard]] constexpr TinySet intersect(TinySet other) const noexcept { return TinySet(bits_ & other.bits_); }

  // In place; true when the word changed.
  constexpr bool insert_mut(std::uint32_t n) noexcept {
    const std::uint64_t before = bits_;
    bits_ |= singleton(n).bits_;
    return bits_ != before;
  }
  constexpr bool remove_mut(std::uint32_t n) noexcept {
    const std::uint64_t before = bits_;
    bits_ &= ~singleton(n).bits_;
    return bits_ != before;
  }

  [[nodiscard]] constexpr bool contains(std::uint32_t n) const noexcept { return (bits_ & singleton(n).bits_) != 0; }
  [[nodiscard]] constexpr bool is_empty() const noexcept { return bits_ == 0; }
  [[nodiscard]] constexpr std::uint32_t len() const noexcept { return static_cast<std::uint32_t>(std::popcount(bits_)); }
  constexpr void clear() noexcept { bits_ = 0; }
  [[nodiscard]] constexpr std::uint64_t bits() const noexcept { return bits_; }

  // Removes and returns the lowest member; nullopt when empty.
  constexpr std::optional<std::uint32_t> pop_lowest() noexcept {
    if (bits_ == 0) return std::nullopt;
    const auto lowest = static_cast<std::uint32_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return lowest;
  }

  // The word as 8 little-endian bytes.
  [[nodiscard]] std::array<std::uint8_t, 8> into_bytes() const noexcept {
    std::array<std::uint8_t, 8> out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits_ >> (8 * i));
    return out;
  }

  friend constexpr bool operator==(TinySet, TinySet) noexcept = default;

  // Members in ascending order.
  class iterator {
   public:
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    constexpr iterator() noexcept = default;
    constexpr explicit iterator(std::uint64_t bits) noexcept : bits_(bits) {}
    constexpr std::uint32_t operator*() const noexcept { return static_cast<std::uint32_t>(std::countr_zero(bits_)); }
    constexpr iterator& operator++() noexcept {
      bits_ &= bits_ - 1;
      return *this;
    }
    constexpr iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend constexpr bool operator==(iterator, iterator) noexcept = default;

   private:
    std::uint64_t bits_ = 0;
  };
  [[nodiscard]] constexpr iterator begin() const noexcept { return iterator(bits_); }
  [[nodiscard]] constexpr iterator end() const noexcept { return iterator(0); }

 private:
  std::uint64_t bits_ = 0;
};

// ceil(max_value / 64), without overflow for any u32.
[[nodiscard]] constexpr std::uint32_t num_buckets(std::uint32_t max_value) noexcept {
  return max_value / 64 + (max_value % 64 != 0 ? 1 : 0);
}

class ReadOnlyBitSet;

class BitSet {
 public:
  // An empty set over ceil(max_value / 64) zero words.
  [[nodiscard]] static BitSet with_max_value(std::uint32_t max_value);
  // Every id below `max_value` is a member; bits at or above it stay clear.
  [[nodiscard]] static BitSet with_max_value_and_full(std::uint32_t max_value);

  // Requires d < max_value.
  void insert(std::uint32_t d) {
    check_id(d < max_value_);
    len_ += tinysets_[d / 64].insert_mut(d % 64) ? 1 : 0;
  }
  // Requires d within the words.
  void remove(std::uint32_t d) {
    check_id(d / 64 < tinysets_.size());
    len_ -= tinysets_[d / 64].remove_mut(d % 64) ? 1 : 0;
  }
  [[nodiscard]] bool contains(std::uint32_t d) const {
    check_id(d / 64 < tinysets_.size());
    return tinysets_[d / 64].contains(d % 64);
  }

  [[nodiscard]] std::uint64_t len() const noexcept { return len_; }
  [[nodiscard]] std::uint32_t max_value() const noexcept { return max_value_; }
  [[nodiscard]] std::size_t num_tinysets() const noexcept { return tinysets_.size(); }

  // Word number `bucket`; requires bucket < num_tinysets().
  [[nodiscard]] TinySet tinyset(std::uint32_t bucket) const {
    quorvex::check_invariant(bucket < tinysets_.size(), "BitSet bucket beyond the set");
    return tinysets_[bucket];
  }
  // The first non-empty word at or after `bucket`, if any.
  [[nodiscard]] std::optional<std::uint32_t> first_non_empty_bucket(std::uint32_t bucket) const noexcept;

  // Each word becomes its intersection with `other`'s word of the same
  // number (while both have words); `len` is recounted.
  void intersect_update(const ReadOnlyBitSet& other);

  // Writes the serialized form (u32 `max_value`, then the words) to
  // `writer`, then flushes it. Fails only with the writer's I/O error.
  [[nodiscard]] IoResult<void> serialize(Write& writer) const;

 private:
  BitSet(std::vector<TinySet> tinysets, std::uint64_t len, std::uint32_t max_value)
      : tinysets_(std::move(tinysets)), len_(len), max_value_(max_value) {}

  static void check_id(bool ok) { quorvex::check_invariant(ok, "BitSet id beyond the set"); }

  std::vector<TinySet> tinysets_;
  std::uint64_t len_ = 0;
  std::uint32_t max_value_ = 0;
};

// A serialized bit set read in place.
class ReadOnlyBitSet {
 public:
  // An empty set with max_value 0.
  ReadOnlyBitSet() = default;

  // Splits off the u32 `max_value`; the rest are the words. Refused (an
  // invalid-data `IoError`) when there are fewer than 4 bytes or the words
  // are not ceil(max_value / 64) whole 8-byte words. No byte is copied.
  [[nodiscard]] static quorvex::Result<ReadOnlyBitSet, quorvex::IoError> open(OwnedBytes bytes);

  // Bit d % 8 of byte d / 8; requires d within the words.
  [[nodiscard]] bool contains(std::uint32_t d) const {
    quorvex::check_invariant(d / 8 < data_.len(), "ReadOnlyBitSet id beyond the set");
    return (data_[d / 8] >> (d % 8)) & 1u;
  }

  [[nodiscard]] std::uint32_t max_value() const noexcept { return max_value_; }
  [[nodiscard]] std::size_t num_tinysets() const noexcept { return data_.len() / 8; }
  // Word number `i`, read from its bytes; requires i < num_tinysets().
  [[nodiscard]] TinySet tinyset(std::size_t i) const {
    quorvex::check_invariant(i < num_tinysets(), "ReadOnlyBitSet bucket beyond the set");
    return TinySet::from_bytes(std::span<const std::uint8_t, 8>(data_.data() + 8 * i, 8));
  }
  // The words in order, each read from its 8 bytes.
  class TinySets {
   public:
    class iterator {
     public:
      using value_type = TinySet;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      TinySet operator*() const noexcept {
        return TinySet::from_bytes(std::span<const std::uint8_t, 8>(bytes_ + 8 * index_, 8));
      }
      iterator& operator++() noexcept {
        ++index_;
        return *this;
      }
      iterator operator++(int) noexcept {
        iterator old = *this;
        ++index_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }

     private:
      friend class TinySets;
      iterator(const std::uint8_t* bytes, std::size_t index) : bytes_(bytes), index_(index) {}
      const std::uint8_t* bytes_ = nullptr;
      std::size_t index_ = 0;
    };
    [[nodiscard]] iterator begin() const noexcept { return iterator(bytes_, 0); }
    [[nodiscard]] iterator end() const noexcept { return iterator(bytes_, count_); }

   private:
    friend class ReadOnlyBitSet;
    TinySets(const std::uint8_t* bytes, std::size_t count) : bytes_(bytes), count_(count) {}
    const std::uint8_t* bytes_;
    std::size_t count_;
  };
  // Borrows the set's bytes.
  [[nodiscard]] TinySets iter_tinysets() const noexcept { return TinySets(data_.data(), num_tinysets()); }

  // The words themselves (8 little-endian bytes each).
  [[nodiscard]] const OwnedBytes& as_bytes() const noexcept { return data_; }

  // Every set bit, those at or above `max_value` included (none are set in
  // the sets the system writes).
  [[nodiscard]] std::uint64_t len() const noexcept;

  // The members below `max_value`, ascending. Within a word, taking members
  // stops at the first one at or above `max_value`.
  class iterator {
   public:
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    std::uint32_t operator*() const noexcept { return current_; }
    iterator& operator++() noexcept {
      advance();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      advance();
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.done_ == b.done_ && (a.done_ || a.current_ == b.current_);
    }

   private:
    friend class ReadOnlyBitSet;
    iterator(const ReadOnlyBitSet* set, bool done) : set_(set), done_(done) {
      if (!done_) advance();
    }
    void advance() noexcept;

    const ReadOnlyBitSet* set_ = nullptr;
    std::size_t next_chunk_ = 0;
    std::uint64_t word_ = 0;
    std::uint32_t chunk_base_ = 0;
    std::uint32_t current_ = 0;
    bool done_ = true;
  };
  [[nodiscard]] iterator begin() const { return iterator(this, false); }
  [[nodiscard]] iterator end() const { return iterator(this, true); }

 private:
  ReadOnlyBitSet(OwnedBytes data, std::uint32_t max_value) : data_(std::move(data)), max_value_(max_value) {}
  friend ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right);

  OwnedBytes data_;
  std::uint32_t max_value_ = 0;
};

// The word-by-word intersection, in new bytes, with `left`'s max_value.
// Requires equal max_value and equal byte lengths.
[[nodiscard]] ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right);

}  // namespace tessary
