// A set of u32 values (record slots) over the CRoaring C API.
//
// Only the C API is used: its C++ class moved namespace between library
// releases, while the C functions used here exist unchanged in all of them.
// Serialisation is the standard portable Roaring format, readable by every
// Roaring implementation (byte layout: docs/format/roaring_bitmap.md).
//
// Ownership: a `RoaringBitmap` owns its CRoaring bitmap, created only once a
// second value is added (an empty or one-value bitmap allocates nothing,
// which keeps indexes of unique values cheap); copies are deep, moves leave
// the source empty. Running out of memory inside CRoaring is treated as a
// broken invariant (it throws `InvariantViolation`).
//
// Thread safety: const methods may run concurrently on one object; anything
// that mutates needs exclusive access, like a standard container.
//
// Bitmaps read from files go through `from_portable_bytes`, which validates
// the bytes completely before handing them to CRoaring's bounds-checked
// deserialiser: a corrupt or truncated input gives an error, never a crash
// or an allocation sized by the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "src/common/result.h"

namespace quorvex {

class RoaringBitmap {
 public:
  RoaringBitmap();
  RoaringBitmap(std::initializer_list<uint32_t> values);
  explicit RoaringBitmap(std::span<const uint32_t> values);
  ~RoaringBitmap();

  RoaringBitmap(const RoaringBitmap& other);
  RoaringBitmap& operator=(const RoaringBitmap& other);
  RoaringBitmap(RoaringBitmap&& other) noexcept;
  RoaringBitmap& operator=(RoaringBitmap&& other) noexcept;

  // Adds `value`; true when it was not present before.
  bool add(uint32_t value);
  // Adds every value of [first, last]; nothing when first > last.
  void add_range_closed(uint32_t first, uint32_t last);
  // Removes `value`; true when it was present.
  bool remove(uint32_t value);
  void clear();

  [[nodiscard]] bool contains(uint32_t value) const;
  [[nodiscard]] uint64_t cardinality() const;
  [[nodiscard]] bool is_empty() const;
  // The number of values at or below `value`.
  [[nodiscard]] uint64_t rank(uint32_t value) const;
  // The value with `rank` values below it (0 for the smallest); none when
  // the bitmap holds `rank` values or fewer.
  [[nodiscard]] std::optional<uint32_t> select(uint32_t rank) const;
  [[nodiscard]] std::optional<uint32_t> minimum() const;
  [[nodiscard]] std::optional<uint32_t> maximum() const;

  RoaringBitmap& operator|=(const RoaringBitmap& other);
  RoaringBitmap& operator&=(const RoaringBitmap& other);
  // Set difference: removes every value of `other`.
  RoaringBitmap& operator-=(const RoaringBitmap& other);
  friend RoaringBitmap operator|(RoaringBitmap a, const RoaringBitmap& b) { return a |= b; }
  friend RoaringBitmap operator&(RoaringBitmap a, const RoaringBitmap& b) { return a &= b; }
  friend RoaringBitmap operator-(RoaringBitmap a, const RoaringBitmap& b) { return a -= b; }
  bool operator==(const RoaringBitmap& other) const;

  // The union of all given bitmaps (null pointers are not allowed), computed
  // in one pass; cheaper than repeated `|=` over many small bitmaps.
  [[nodiscard]] static RoaringBitmap union_of(std::span<const RoaringBitmap* const> bitmaps);

  // Calls `fn(value)` for every value in ascending order; stops early when fn
  // returns false. `fn` must not modify this bitmap.
  template <class Fn>
  void for_each(Fn&& fn) const {
    iterate_impl(
        [](uint32_t value, void* ctx) -> bool {
          auto& f = *static_cast<std::remove_reference_t<Fn>*>(ctx);
          if constexpr (std::is_same_v<decltype(f(value)), bool>) {
            return f(value);
          } else {
            f(value);
            return true;
          }
        },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }
  [[nodiscard]] std::vector<uint32_t> to_vector() const;

  // Portable serialisation.
  [[nodiscard]] size_t portable_size_in_bytes() const;
  // Appends the portable bytes of this bitmap to `out`.
  void append_portable(std::vector<uint8_t>& out) const;
  [[nodiscard]] std::vector<uint8_t> to_portable_bytes() const;

  // Decodes one bitmap from the start of `bytes` in the portable format.
  // Checks: a known cookie, container keys strictly ascending, every
  // container's cardinality in range and equal to its content (array values
  // strictly ascending, run lists ascending and disjoint, bitset population),
  // and every part inside `bytes`. Bytes after the bitmap are ignored; when
  // `consumed` is given it receives the bitmap's length. The error is a
  // description of what was wrong, for the caller to wrap in its own error.
  [[nodiscard]] static Result<RoaringBitmap, std::string> from_portable_bytes(
      std::span<const uint8_t> bytes, size_t* consumed = nullptr);

 private:
  explicit RoaringBitmap(void* handle) : handle_(handle) {}
  void iterate_impl(bool (*callback)(uint32_t, void*), void* ctx) const;
  // Moves an inline value into a CRoaring bitmap, creating it when needed;
  // returns the `roaring_bitmap_t*`.
  void* promote();
  void swap(RoaringBitmap& other) noexcept;

  // The CRoaring bitmap (`roaring_bitmap_t*`), kept opaque so that this header
  // does not depend on the release-specific CRoaring headers. When null, the
  // set is empty or holds the one value `single_` (when `has_single_`).
  void* handle_ = nullptr;
  uint32_t single_ = 0;
  bool has_single_ = false;
};

}  // namespace quorvex
