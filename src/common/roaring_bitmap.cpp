/*
 * Keeps a set of 32-bit integers in one of two forms: no value or one value held inline, or a
 * CRoaring bitmap behind `handle_`. The inline fields count only while `handle_` is null.
 * `promote` moves a set to the CRoaring form and `clear` brings it back, but `remove` leaves an
 * emptied bitmap in place, so equal sets can differ in form and comparison goes by content.
 * Serialised input passes `validate_portable` before it is decoded, and the inline form writes its
 * own bytes without CRoaring.
 */
#include "src/common/roaring_bitmap.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "src/common/invariant.h"

namespace quorvex {
namespace {

roaring_bitmap_t* as_roaring(void* handle) { return static_cast<roaring_bitmap_t*>(handle); }

// A null stored in `handle_` would read as the inline form, so a failed allocation would pass for
// a set that lost its values.
roaring_bitmap_t* checked(roaring_bitmap_t* bitmap) {
  check_invariant(bitmap != nullptr, "Roaring bitmap allocation failed");
  return bitmap;
}

// Constants of the portable format (named apart from CRoaring's own macros).
constexpr uint32_t PORTABLE_COOKIE_NO_RUN = 12346;
constexpr uint32_t PORTABLE_COOKIE_RUN = 12347;
constexpr uint32_t PORTABLE_NO_OFFSET_THRESHOLD = 4;
constexpr uint32_t PORTABLE_MAX_CONTAINERS = 65536;
// 4096 values of two bytes fill 8192 bytes, exactly the size of a 65536-bit bitset, so an array
// container is never larger than the bitset that replaces it.
constexpr uint32_t PORTABLE_MAX_ARRAY_CARDINALITY = 4096;
constexpr size_t PORTABLE_BITSET_BYTES = 8192;

// A cursor over little-endian bytes. `take`, `u16` and `u32` check nothing: the caller must first
// ask `has` for the same number of bytes. That also keeps the offset within the span, so the
// subtraction in `has` cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t offset() const { return offset_; }
  bool has(size_t n) const { return bytes_.size() - offset_ >= n; }
  const uint8_t* take(size_t n) {
    const uint8_t* p = bytes_.data() + offset_;
    offset_ += n;
    return p;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembled byte by byte, so neither alignment nor the host's byte order matters: 3A 30 00 00
// reads as 0x303A, which is 12346.
uint32_t load_u32(const uint8_t* p) { return uint32_t{load_u16(p)} | (uint32_t{load_u16(p + 2)} << 16); }

// Walks the whole portable encoding without trusting any of it and returns
// its length. CRoaring's own deserialiser only checks lengths, so a bitmap
// that passes here is also internally consistent once decoded.
Result<size_t, std::string> validate_portable(std::span<const uint8_t> bytes) {
  // Bytes behind the bitmap are not an error. The final offset tells the caller where the encoding
  // ends and whatever follows it begins.
  Reader in(bytes);
  if (!in.has(4)) return make_error(std::string("bitmap truncated: missing cookie"));
  const uint32_t cookie = in.u32();
  uint32_t size = 0;
  bool has_run = false;
  const uint8_t* run_flags = nullptr;
  // This form packs the container count minus one into the upper half of the cookie. 0x0002303B
  // has the low half 12347 and means three containers, whose run flags take (3 + 7) / 8 = 1 byte.
  if ((cookie & 0xFFFFu) == PORTABLE_COOKIE_RUN) {
    has_run = true;
    size = (cookie >> 16) + 1;
    const size_t flag_bytes = (size + 7) / 8;
    if (!in.has(flag_bytes)) return make_error(std::string("bitmap truncated: run flags"));
    run_flags = in.take(flag_bytes);
  } else if (cookie == PORTABLE_COOKIE_NO_RUN) {
    if (!in.has(4)) return make_error(std::string("bitmap truncated: container count"));
    size = in.u32();
    // Keys are 16 bits wide, so more containers than this could not have distinct keys.
    if (size > PORTABLE_MAX_CONTAINERS) {
      return make_error("bitmap container count out of range: " + std::to_string(size));
    }
  } else {
    return make_error("bitmap has an unknown cookie: " + std::to_string(cookie));
  }
  if (!in.has(size_t{size} * 4)) {
    return make_error(std::string("bitmap truncated: container headers"));
  }
  const uint8_t* headers = in.take(size_t{size} * 4);
  // The offset table is absent only when the run cookie is used with fewer than four containers.
  // The walk below reads the containers one after another, so the table is just stepped over.
  if (!has_run || size >= PORTABLE_NO_OFFSET_THRESHOLD) {
    if (!in.has(size_t{size} * 4)) {
      return make_error(std::string("bitmap truncated: container offsets"));
    }
    in.take(size_t{size} * 4);
  }
  // Signed and wider than a key, so that -1 lets key 0 pass as the first one.
  int64_t previous_key = -1;
  for (uint32_t i = 0; i < size; ++i) {
    const uint16_t key = load_u16(headers + 4 * i);
    // Stored as cardinality minus one, so 16 bits cover 1 to 65536 and an empty container cannot
    // be expressed.
    const uint32_t cardinality = uint32_t{load_u16(headers + 4 * i + 2)} + 1;
    if (int64_t{key} <= previous_key) {
      return make_error(std::string("bitmap container keys are not strictly ascending"));
    }
    previous_key = key;
    const bool is_run = has_run && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    if (is_run) {
      if (!in.has(2)) return make_error(std::string("bitmap truncated: run count"));
      const uint32_t runs = in.u16();
      if (!in.has(size_t{runs} * 4)) return make_error(std::string("bitmap truncated: runs"));
      const uint8_t* p = in.take(size_t{runs} * 4);
      uint32_t total = 0;
      int64_t previous_end = -1;
      // A run is its start and its length minus one: start 10 with 4 covers 10 to 14 and adds 5 to
      // the total. The end is computed in 32 bits, so a run reaching past 65535 is caught instead
      // of wrapping. Overlapping runs are refused, while a run starting right after the previous
      // end passes. A container with no runs fails the total check below, as its cardinality is at
      // least 1.
      for (uint32_t r = 0; r < runs; ++r) {
        const uint32_t start = load_u16(p + 4 * r);
        const uint32_t end = start + load_u16(p + 4 * r + 2);
        if (end > 0xFFFFu || int64_t{start} <= previous_end) {
          return make_error(std::string("bitmap run container is malformed"));
        }
        previous_end = end;
        total += end - start + 1;
      }
      if (total != cardinality) {
        return make_error(std::string("bitmap run container cardinality mismatch"));
      }
    } else if (cardinality > PORTABLE_MAX_ARRAY_CARDINALITY) {
      if (!in.has(PORTABLE_BITSET_BYTES)) return make_error(std::string("bitmap truncated: bitset"));
      const uint8_t* p = in.take(PORTABLE_BITSET_BYTES);
      uint32_t total = 0;
      for (size_t w = 0; w < PORTABLE_BITSET_BYTES; w += 8) {
        uint64_t word;
        // Copied out because the position in the input may not be aligned for a 64-bit load. The
        // byte order of the word does not affect its bit count.
        std::memcpy(&word, p + w, 8);
        total += static_cast<uint32_t>(std::popcount(word));
      }
      if (total != cardinality) {
        return make_error(std::string("bitmap bitset container cardinality mismatch"));
      }
    } else {
      if (!in.has(size_t{cardinality} * 2)) {
        return make_error(std::string("bitmap truncated: array container"));
      }
      const uint8_t* p = in.take(size_t{cardinality} * 2);
      // Strict ascent also rules out duplicates, so the number of entries really is the
      // cardinality. A single entry has nothing to compare with and passes.
      for (uint32_t v = 1; v < cardinality; ++v) {
        if (load_u16(p + 2 * v) <= load_u16(p + 2 * (v - 1))) {
          return make_error(std::string("bitmap array container is not strictly ascending"));
        }
      }
    }
  }
  return in.offset();
}

}  // namespace

RoaringBitmap::RoaringBitmap() = default;

RoaringBitmap::RoaringBitmap(std::initializer_list<uint32_t> values)
    : RoaringBitmap(std::span<const uint32_t>(values.begin(), values.size())) {}

RoaringBitmap::RoaringBitmap(std::span<const uint32_t> values) {
  // The choice goes by the number of elements, not of distinct values: {7} stays inline, while {7,
  // 7} allocates a CRoaring bitmap holding one value.
  if (values.size() == 1) {
    add(values[0]);
  } else if (values.size() > 1) {
    handle_ = checked(roaring_bitmap_create());
    roaring_bitmap_add_many(as_roaring(handle_), values.size(), values.data());
  }
}

RoaringBitmap::~RoaringBitmap() {
  if (handle_ != nullptr) roaring_bitmap_free(as_roaring(handle_));
}

RoaringBitmap::RoaringBitmap(const RoaringBitmap& other)
    : single_(other.single_), has_single_(other.has_single_) {
  if (other.handle_ != nullptr) handle_ = checked(roaring_bitmap_copy(as_roaring(other.handle_)));
}

RoaringBitmap& RoaringBitmap::operator=(const RoaringBitmap& other) {
  if (this != &other) {
    // The copy is made before this set changes. After the swap, `copy` owns the old contents and
    // frees them at the end of the block.
    RoaringBitmap copy(other);
    swap(copy);
  }
  return *this;
}

// The source is left as a usable empty set. Its `single_` keeps a stale value, which no longer
// counts once `has_single_` is false.
RoaringBitmap::RoaringBitmap(RoaringBitmap&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      single_(other.single_),
      has_single_(std::exchange(other.has_single_, false)) {}

RoaringBitmap& RoaringBitmap::operator=(RoaringBitmap&& other) noexcept {
  if (this != &other) {
    RoaringBitmap taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void RoaringBitmap::swap(RoaringBitmap& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(single_, other.single_);
  std::swap(has_single_, other.has_single_);
}

// Ensures the CRoaring form and returns its handle. An inline value is carried over before its
// flag is cleared, and a set already in that form is left alone, so callers may call this
// unconditionally before a CRoaring operation.
void* RoaringBitmap::promote() {
  if (handle_ == nullptr) {
    handle_ = checked(roaring_bitmap_create());
    if (has_single_) roaring_bitmap_add(as_roaring(handle_), single_);
    has_single_ = false;
  }
  return handle_;
}

// Returns whether the value was new. Adding 5 to an empty set stores it inline, adding 5 again
// returns false without allocating, and adding 9 then promotes the set to a bitmap of {5, 9}.
bool RoaringBitmap::add(uint32_t value) {
  if (handle_ == nullptr) {
    if (!has_single_) {
      single_ = value;
      has_single_ = true;
      return true;
    }
    if (single_ == value) return false;
  }
  return roaring_bitmap_add_checked(as_roaring(promote()), value);
}

void RoaringBitmap::add_range_closed(uint32_t first, uint32_t last) {
  // Both ends are included, so the range can reach 0xFFFFFFFF. A reversed range adds nothing, and
  // a range of one value still promotes.
  if (first > last) return;
  roaring_bitmap_add_range_closed(as_roaring(promote()), first, last);
}

bool RoaringBitmap::remove(uint32_t value) {
  // Taking out the last value keeps the handle, so a non-null handle does not mean a non-empty
  // set; `is_empty` has to ask CRoaring.
  if (handle_ != nullptr) return roaring_bitmap_remove_checked(as_roaring(handle_), value);
  if (!has_single_ || single_ != value) return false;
  has_single_ = false;
  return true;
}

void RoaringBitmap::clear() {
  if (handle_ != nullptr) roaring_bitmap_free(as_roaring(handle_));
  handle_ = nullptr;
  has_single_ = false;
}

bool RoaringBitmap::contains(uint32_t value) const {
  if (handle_ != nullptr) return roaring_bitmap_contains(as_roaring(handle_), value);
  return has_single_ && single_ == value;
}

uint64_t RoaringBitmap::cardinality() const {
  if (handle_ != nullptr) return roaring_bitmap_get_cardinality(as_roaring(handle_));
  return has_single_ ? 1 : 0;
}

bool RoaringBitmap::is_empty() const {
  if (handle_ != nullptr) return roaring_bitmap_is_empty(as_roaring(handle_));
  return !has_single_;
}

// Counts the values less than or equal to the argument, whereas `select` counts positions from 0:
// for {7}, rank(7) is 1 and select(0) is 7.
uint64_t RoaringBitmap::rank(uint32_t value) const {
  if (handle_ != nullptr) return roaring_bitmap_rank(as_roaring(handle_), value);
  return has_single_ && single_ <= value ? 1 : 0;
}

std::optional<uint32_t> RoaringBitmap::select(uint32_t rank) const {
  if (handle_ == nullptr) {
    if (has_single_ && rank == 0) return single_;
    return std::nullopt;
  }
  uint32_t value = 0;
  if (!roaring_bitmap_select(as_roaring(handle_), rank, &value)) return std::nullopt;
  return value;
}

std::optional<uint32_t> RoaringBitmap::minimum() const {
  // CRoaring answers the minimum of an empty bitmap with 0xFFFFFFFF and the maximum with 0, both
  // of which could be real members, so emptiness is settled first.
  if (is_empty()) return std::nullopt;
  if (handle_ == nullptr) return single_;
  return roaring_bitmap_minimum(as_roaring(handle_));
}

std::optional<uint32_t> RoaringBitmap::maximum() const {
  if (is_empty()) return std::nullopt;
  if (handle_ == nullptr) return single_;
  return roaring_bitmap_maximum(as_roaring(handle_));
}

RoaringBitmap& RoaringBitmap::operator|=(const RoaringBitmap& other) {
  if (this == &other) return *this;
  if (other.handle_ == nullptr) {
    if (other.has_single_) add(other.single_);
    return *this;
  }
  if (handle_ == nullptr) {
    // Copies the other bitmap and adds the one inline value to it, instead of promoting this set
    // and merging. `single_` stays readable after its flag is cleared.
    const bool had_single = has_single_;
    handle_ = checked(roaring_bitmap_copy(as_roaring(other.handle_)));
    has_single_ = false;
    if (had_single) roaring_bitmap_add(as_roaring(handle_), single_);
  } else {
    roaring_bitmap_or_inplace(as_roaring(handle_), as_roaring(other.handle_));
  }
  return *this;
}

RoaringBitmap& RoaringBitmap::operator&=(const RoaringBitmap& other) {
  if (this == &other) return *this;
  // The intersection can only keep or drop the one inline value, so no bitmap is needed even when
  // the other side has one.
  if (handle_ == nullptr) {
    if (has_single_ && !other.contains(single_)) has_single_ = false;
    return *this;
  }
  if (other.handle_ != nullptr) {
    roaring_bitmap_and_inplace(as_roaring(handle_), as_roaring(other.handle_));
    return *this;
  }
  // Decided before `clear`, which frees the bitmap that `contains` looks in. {1, 2, 3} intersected
  // with an inline {2} ends as an inline {2}.
  const bool keep = other.has_single_ && contains(other.single_);
  clear();
  if (keep) add(other.single_);
  return *this;
}

RoaringBitmap& RoaringBitmap::operator-=(const RoaringBitmap& other) {
  // Subtracting a set from itself leaves nothing; handled apart so that CRoaring is not given one
  // bitmap as both operands.
  if (this == &other) {
    clear();
    return *this;
  }
  if (handle_ == nullptr) {
    if (has_single_ && other.contains(single_)) has_single_ = false;
    return *this;
  }
  if (other.handle_ != nullptr) {
    roaring_bitmap_andnot_inplace(as_roaring(handle_), as_roaring(other.handle_));
  } else if (other.has_single_) {
    roaring_bitmap_remove(as_roaring(handle_), other.single_);
  }
  return *this;
}

bool RoaringBitmap::operator==(const RoaringBitmap& other) const {
  if (handle_ != nullptr && other.handle_ != nullptr) {
    return roaring_bitmap_equals(as_roaring(handle_), as_roaring(other.handle_));
  }
  // One side holds at most one value.
  const uint64_t count = cardinality();
  // Equal counts are therefore 0 or 1, and comparing the minimum settles the case of 1. This makes
  // a CRoaring bitmap holding only 7 equal to an inline 7, and an emptied bitmap equal to a fresh
  // set.
  return count == other.cardinality() && (count == 0 || minimum() == other.minimum());
}

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The union of bitmaps whose values lie in [first_key << 16, (last_key + 1)
// << 16), accumulated in a flat bit array and handed to CRoaring as portable
// bytes. Merging many small bitmaps one by one re-merges the growing array
// containers again and again; this touches every value once.
roaring_bitmap_t* dense_union(const std::vector<const roaring_bitmap_t*>& inputs,
                              const std::vector<uint64_t>& counts,
                              const std::vector<uint32_t>& singles, uint32_t first_key,
                              uint32_t last_key, uint64_t largest_input) {
  // 1024 words of 64 bits are the 65536 values that share one container key.
  constexpr size_t WORDS_PER_CONTAINER = 1024;
  const size_t containers = size_t{last_key} - first_key + 1;
  std::vector<uint64_t> words(containers * WORDS_PER_CONTAINER, 0);
  const uint64_t base = uint64_t{first_key} << 16;
  // One scratch buffer serves every input, so it must hold the largest of them: CRoaring writes
  // all values of a bitmap without being told the capacity.
  std::vector<uint32_t> values(largest_input);
  for (size_t n = 0; n < inputs.size(); ++n) {
    roaring_bitmap_to_uint32_array(inputs[n], values.data());
    for (uint64_t i = 0; i < counts[n]; ++i) {
      // With first_key 2 the base is 131072, so value 131200 becomes bit 128, which is bit 0 of
      // word 2. A value outside the key range would index outside `words`, so the caller's bounds
      // must cover all inputs and singles.
      const uint64_t bit = values[i] - base;
      words[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
  }
  for (const uint32_t value : singles) {
    const uint64_t bit = value - base;
    words[bit >> 6] |= uint64_t{1} << (bit & 63);
  }

  struct Header {
    uint16_t key;
    uint32_t cardinality;
    size_t first_word;
  };
  std::vector<Header> headers;
  // Cardinalities are counted from the bits, since a value present in several inputs sets its bit
  // only once. Keys without values get no header, because the format cannot express an empty
  // container.
  for (size_t c = 0; c < containers; ++c) {
    uint32_t cardinality = 0;
    for (size_t w = 0; w < WORDS_PER_CONTAINER; ++w) {
      cardinality += static_cast<uint32_t>(std::popcount(words[c * WORDS_PER_CONTAINER + w]));
    }
    if (cardinality > 0) {
      headers.push_back({static_cast<uint16_t>(first_key + c), cardinality, c * WORDS_PER_CONTAINER});
    }
  }
  std::vector<uint8_t> bytes;
  put_u32(bytes, PORTABLE_COOKIE_NO_RUN);
  put_u32(bytes, static_cast<uint32_t>(headers.size()));
  for (const Header& h : headers) {
    put_u16(bytes, h.key);
    put_u16(bytes, static_cast<uint16_t>(h.cardinality - 1));
  }
  // Offsets count from the start of the encoding, and the first container follows the offset
  // table. With two containers, 16 bytes are written so far and the table takes 8, so the first
  // offset is 24; if that container holds 3 values, the second is at 30. After the loop, `offset`
  // is the total length.
  size_t offset = bytes.size() + 4 * headers.size();
  for (const Header& h : headers) {
    put_u32(bytes, static_cast<uint32_t>(offset));
    offset += h.cardinality > PORTABLE_MAX_ARRAY_CARDINALITY ? PORTABLE_BITSET_BYTES : 2 * size_t{h.cardinality};
  }
  bytes.reserve(offset);
  for (const Header& h : headers) {
    const uint64_t* block = words.data() + h.first_word;
    if (h.cardinality > PORTABLE_MAX_ARRAY_CARDINALITY) {
      for (size_t w = 0; w < WORDS_PER_CONTAINER; ++w) {
        for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(block[w] >> (8 * b)));
      }
      continue;
    }
    for (size_t w = 0; w < WORDS_PER_CONTAINER; ++w) {
      // Visits the set bits from lowest to highest: countr_zero finds the position and `bits &
      // (bits - 1)` clears it. Word 1 with bits 0b1010 yields 65 and then 67, the ascending order
      // an array container requires.
      for (uint64_t bits = block[w]; bits != 0; bits &= bits - 1) {
        put_u16(bytes, static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
  }
  // The decoded bitmap holds its own copy, so the local buffers may go. The caller takes ownership
  // and must handle null, CRoaring's answer to a failure.
  return roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()),
                                                  bytes.size());
}

}  // namespace

RoaringBitmap RoaringBitmap::union_of(std::span<const RoaringBitmap* const> bitmaps) {
  std::vector<const roaring_bitmap_t*> inputs;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> singles;
  inputs.reserve(bitmaps.size());
  counts.reserve(bitmaps.size());
  uint64_t total = 0;
  uint64_t largest = 0;
  // Starting values chosen so that the first value seen replaces both bounds.
  uint32_t low = 0xFFFFFFFFu;
  uint32_t high = 0;
  for (const RoaringBitmap* bitmap : bitmaps) {
    // Inline values are gathered apart, as they have no CRoaring bitmap to pass on. Empty sets are
    // skipped in both forms, so they affect neither the bounds nor the choice of method. The
    // pointers are dereferenced unchecked and must not be null.
    if (bitmap->handle_ == nullptr) {
      if (!bitmap->has_single_) continue;
      singles.push_back(bitmap->single_);
      ++total;
      low = std::min(low, bitmap->single_);
      high = std::max(high, bitmap->single_);
      continue;
    }
    const roaring_bitmap_t* r = as_roaring(bitmap->handle_);
    const uint64_t count = roaring_bitmap_get_cardinality(r);
    if (count == 0) continue;
    inputs.push_back(r);
    counts.push_back(count);
    // A value shared by several inputs is counted each time, so this measures the work of merging
    // and not the size of the result.
    total += count;
    largest = std::max(largest, count);
    low = std::min(low, roaring_bitmap_minimum(r));
    high = std::max(high, roaring_bitmap_maximum(r));
  }
  if (total == 0) return RoaringBitmap();
  const uint32_t first_key = low >> 16;
  const uint32_t last_key = high >> 16;
  // The flat bit array costs 8 KiB per container key in the span; use it only
  // when the values pay for it.
  const uint64_t span_words = (uint64_t{last_key} - first_key + 1) * 1024;
  // Asks for at least one input value per two words of the array, and for more than four non-empty
  // inputs. Values spanning two keys need 2048 words, so the array is used from a total of 1024
  // values on.
  if (inputs.size() + singles.size() > 4 && span_words <= 2 * total) {
    return RoaringBitmap(checked(dense_union(inputs, counts, singles, first_key, last_key, largest)));
  }
  RoaringBitmap result;
  // A lone bitmap is copied because the result must own its handle while the inputs keep theirs.
  // With inline values only, the result starts empty and stays inline if they are all the same.
  if (inputs.size() == 1) {
    result = RoaringBitmap(checked(roaring_bitmap_copy(inputs[0])));
  } else if (inputs.size() > 1) {
    result = RoaringBitmap(checked(roaring_bitmap_or_many(inputs.size(), inputs.data())));
  }
  for (const uint32_t value : singles) result.add(value);
  return result;
}

// CRoaring stops when the callback returns false. After the one inline value there is nothing left
// to stop, so the answer is ignored there.
void RoaringBitmap::iterate_impl(bool (*callback)(uint32_t, void*), void* ctx) const {
  if (handle_ != nullptr) {
    roaring_iterate(as_roaring(handle_), callback, ctx);
  } else if (has_single_) {
    callback(single_, ctx);
  }
}

std::vector<uint32_t> RoaringBitmap::to_vector() const {
  if (handle_ == nullptr) return has_single_ ? std::vector<uint32_t>{single_} : std::vector<uint32_t>{};
  // Sized to the exact cardinality first, because CRoaring fills the buffer without knowing its
  // capacity.
  std::vector<uint32_t> values(cardinality());
  if (!values.empty()) roaring_bitmap_to_uint32_array(as_roaring(handle_), values.data());
  return values;
}

// Must agree with what `append_portable` writes. For an inline value that is 4 + 4 for cookie and
// count, 4 for the header, 4 for the offset and 2 for the value: 18.
size_t RoaringBitmap::portable_size_in_bytes() const {
  if (handle_ != nullptr) return roaring_bitmap_portable_size_in_bytes(as_roaring(handle_));
  // Cookie and container count, then for one value a header, an offset and
  // the value's low 16 bits.
  return has_single_ ? 18 : 8;
}

void RoaringBitmap::append_portable(std::vector<uint8_t>& out) const {
  if (handle_ != nullptr) {
    // Existing content of `out` is kept. The position is remembered as an index because the resize
    // may move the buffer.
    const size_t start = out.size();
    out.resize(start + portable_size_in_bytes());
    roaring_bitmap_portable_serialize(as_roaring(handle_), reinterpret_cast<char*>(out.data() + start));
    return;
  }
  // The bytes CRoaring writes for the same set.
  put_u32(out, PORTABLE_COOKIE_NO_RUN);
  put_u32(out, has_single_ ? 1 : 0);
  if (!has_single_) return;
  // The upper half of the value is the container key and the lower half its only array entry:
  // 65543 is written as key 1 and entry 7.
  put_u16(out, static_cast<uint16_t>(single_ >> 16));
  put_u16(out, 0);  // cardinality - 1
  put_u32(out, 16);  // offset of the container
  put_u16(out, static_cast<uint16_t>(single_));
}

std::vector<uint8_t> RoaringBitmap::to_portable_bytes() const {
  std::vector<uint8_t> out;
  append_portable(out);
  return out;
}

Result<RoaringBitmap, std::string> RoaringBitmap::from_portable_bytes(std::span<const uint8_t> bytes,
                                                                      size_t* consumed) {
  // A validation error returns here, before `consumed` is touched.
  ASSIGN_OR_RETURN(const size_t length, validate_portable(bytes));
  // An empty set and a one-value array container take the small form that
  // `add` gives them, without a CRoaring bitmap: an index read at open holds
  // one such bitmap per distinct number, and allocating each was most of
  // its decoding. The fields read here were checked just above.
  if (load_u32(bytes.data()) == PORTABLE_COOKIE_NO_RUN) {
    const uint32_t containers = load_u32(bytes.data() + 4);
    if (containers == 0 || (containers == 1 && load_u16(bytes.data() + 10) == 0)) {
      RoaringBitmap small;
      // In this layout the key is at byte 8, the cardinality minus one at 10, the offset at 12 and
      // the value at 16. Key 1 and entry 7 give back 65543.
      if (containers == 1) small.add(uint32_t{load_u16(bytes.data() + 8)} << 16 | load_u16(bytes.data() + 16));
      if (consumed != nullptr) *consumed = length;
      return small;
    }
  }
  // CRoaring is given the validated length and not the whole span, so it never sees bytes that
  // follow the bitmap.
  roaring_bitmap_t* decoded =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), length);
  if (decoded == nullptr) return make_error(std::string("bitmap does not decode"));
  if (consumed != nullptr) *consumed = length;
  return RoaringBitmap(decoded);
}

}  // namespace quorvex
