// The metadata field index: for every top-level metadata key, which record
// slots hold which value. Filtered searches turn a `MetadataFilter` into a
// slot bitmap through it (`MetadataFilter::evaluate_bitmap`).
//
// Only top-level strings (`KeywordIndex`), booleans (`BooleanIndex`) and
// numbers (`NumericIndex`, keyed by their double value) are indexed; null,
// arrays and objects never are. A field's kind is fixed by the first value
// indexed under its name; later values of another kind are not indexed.
// Fields are never dropped once created.
//
// Byte layout of `to_bytes` / `from_bytes`: docs/format/metadata_index.md.
//
// Thread safety: none of its own. The store keeps the index behind a
// reader-writer lock: `index_json`, `remove` and assignment need it
// exclusively; lookups, `evaluate_bitmap` and `to_bytes` need it shared.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/float_order.h"
#include "src/common/io_error.h"
#include "src/common/json_value.h"
#include "src/common/result.h"
#include "src/common/roaring_bitmap.h"

namespace quorvex::metadata {

// Order of numeric keys: numeric order, -0.0 and +0.0 one key, NaN (never
// stored) one key above every number.
struct NumericKeyLess {
  bool operator()(double a, double b) const { return candidate_distance_less(a, b); }
};

// One end of a numeric key range.
struct NumericBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  double value = 0.0;

  static NumericBound included(double v) { return {Kind::Included, v}; }
  static NumericBound excluded(double v) { return {Kind::Excluded, v}; }
  static NumericBound unbounded() { return {Kind::Unbounded, 0.0}; }
};

class KeywordIndex {
 public:
  // Terms live in a node map so that their keys stay at one address for as
  // long as the term exists (the index's slot postings point at them).
  using Terms = absl::node_hash_map<std::string, RoaringBitmap>;

  void insert(std::string_view term, uint32_t slot);
  // Removes the slot from every term, dropping terms left empty.
  void remove(uint32_t slot);
  // The term's bitmap, or null.
  [[nodiscard]] const RoaringBitmap* get(std::string_view term) const;
  [[nodiscard]] const Terms& terms() const { return terms_; }

  bool operator==(const KeywordIndex& other) const = default;

 private:
  friend class MetadataIndex;
  Terms terms_;
};

class BooleanIndex {
 public:
  // Adds the slot to the bitmap of `value` and removes it from the other.
  void insert(bool value, uint32_t slot);
  // Removes the slot from both bitmaps; both stay, possibly empty.
  void remove(uint32_t slot);
  [[nodiscard]] const RoaringBitmap& true_docs() const { return true_docs_; }
  [[nodiscard]] const RoaringBitmap& false_docs() const { return false_docs_; }

  bool operator==(const BooleanIndex& other) const = default;

 private:
  friend class MetadataIndex;
  RoaringBitmap true_docs_;
  RoaringBitmap false_docs_;
};

// What a number was written as, for equality, which is strict: 5 and 5.0
// share a key, as do integers beyond 2^53 that round to one double.
enum NumberKind : uint8_t {
  INTEGER_NUMBER = 1,  // an integer that a double holds exactly
  FLOAT_NUMBER = 2,
  WIDE_INTEGER_NUMBER = 4,  // an integer beyond 2^53 in magnitude
};
// The kind of a JSON number; 0 for anything else.
[[nodiscard]] uint8_t number_kind(const Json& value);

class NumericIndex {
 public:
  using Entries = std::map<double, RoaringBitmap, NumericKeyLess>;
  using EntryRange = std::ranges::subrange<Entries::const_iterator>;

  // Adds the slot under `value`; a NaN value is not indexed.
  void insert(double value, uint32_t slot);
  // Removes the slot from every entry, dropping entries left empty.
  void remove(uint32_t slot);
  // The bitmap of the entry whose key equals `value`, or null.
  [[nodiscard]] const RoaringBitmap* get_eq(double value) const;
  // The slots whose value strictly equals `value` (a number): the entry's
  // bitmap when all its members are of the value's kind, an empty one when
  // none is; none when no entry has the key, when the entry mixes kinds or
  // holds wide integers, or when its kinds are not known (an index read
  // from bytes before `MetadataIndex::learn_number_kinds`), so that the
  // caller tests the records.
  [[nodiscard]] std::optional<RoaringBitmap> get_strict_eq(const Json& value) const;
  // The union of the entries with min <= key <= max; empty when max < min or
  // either bound is NaN.
  [[nodiscard]] RoaringBitmap get_range(double min, double max) const;
  // The entries within the bounds, in ascending key order; empty when the
  // bounds cross.
  [[nodiscard]] EntryRange entries_range(NumericBound lower, NumericBound upper) const;
  [[nodiscard]] const Entries& entries() const { return entries_; }

  // Same entries and bitmaps.
  bool operator==(const NumericIndex& other) const { return entries_ == other.entries_; }

 private:
  friend class MetadataIndex;
  // The kinds the entry of `key` holds.
  [[nodiscard]] uint8_t held_kinds(double key) const;
  // Sets them; `kinds` is what the entry holds from now on.
  void set_kinds(double key, uint8_t kinds);
  // Adds one member's kind to the entry of `key`, new or not.
  void add_kind(double key, uint8_t kind, bool new_entry) {
    set_kinds(key, new_entry ? kind : static_cast<uint8_t>(held_kinds(key) | kind));
  }

  Entries entries_;
  // The kinds of number each entry's members were written as, by key (-0.0
  // as 0.0), where they differ from what its key suggests (`usual_kinds`):
  // a field of distinct integers or fractions keeps nothing here. A removal
  // leaves an entry's kinds until the entry goes: a kind that left only
  // costs its equality the bitmap answer.
  absl::flat_hash_map<double, uint8_t> kinds_;
  // False for an index read from bytes, which holds no kinds, until they
  // are learned from the records.
  bool kinds_known_ = true;
  // Slots held by more than one entry (a slot indexed twice without being
  // removed in between), counted while the owning index keeps its reverse
  // map; zero lets a conjunction of ranges be answered as one key interval.
  uint64_t multi_valued_slots_ = 0;
};

// Variants in declared order; the index of a variant is its kind byte.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

class MetadataIndex {
 public:
  using Fields = absl::node_hash_map<std::string, FieldIndex>;

  MetadataIndex() = default;
  MetadataIndex(const MetadataIndex& other);
  MetadataIndex& operator=(const MetadataIndex& other);
  MetadataIndex(MetadataIndex&&) noexcept;
  MetadataIndex& operator=(MetadataIndex&&) noexcept;

  // Adds the slot under every indexable top-level value of `metadata`, in
  // ascending key order; metadata that is not an object indexes nothing.
  void index_json(uint32_t slot, const Json& metadata);
  // Removes the slot from every bitmap of every field. Terms and numeric
  // entries left empty are dropped; fields and boolean bitmaps stay.
  void remove(uint32_t slot);
  // An index read from bytes learns which kinds of number its entries hold
  // from the metadata it describes: `visit` calls its argument with every
  // indexed record's metadata. Until then its numeric equalities give none.
  template <class Visit>
  void learn_number_kinds(Visit&& visit) {
    if (!has_unknown_kinds()) return;
    LearnedKinds learned;
    visit([&](const Json& metadata) { note_number_kinds(metadata, learned); });
    keep_learned_kinds(learned);
  }

  // A number that changes with every change of the index and that no other
  // state of any index in the process has had (moved-from indexes take a new
  // one too): an answer cached under it is never served for other contents.
  [[nodiscard]] uint64_t generation() const { return generation_; }

  // The field's index, or null when no value was ever indexed under it.
  [[nodiscard]] const FieldIndex* get(std::string_view field) const;
  [[nodiscard]] const Fields& fields() const { return fields_; }

  // Serialises the index. Fails (invalid data, "{} exceeds u32::MAX: {}")
  // only when a count or length does not fit 32 bits.
  [[nodiscard]] Result<std::vector<uint8_t>, IoError> to_bytes() const;
  // Lowers the largest count or length `to_bytes` accepts (u32::MAX), so
  // that tests can reach its overflow error without gigabytes of input.
  void set_length_limit_for_testing(uint64_t limit) { length_limit_ = limit; }
  // Reads an index written by `to_bytes`. Every count and length is checked
  // against its limit and the bytes left before anything is allocated; any
  // violation is an error value (the caller rebuilds from the records).
  [[nodiscard]] static Result<MetadataIndex, IoError> from_bytes(std::span<const uint8_t> bytes);

  // True when every slot of this field (which must belong to this index) is
  // in at most one entry, so that the union over the intersection of two key
  // intervals equals the intersection of the two unions.
  [[nodiscard]] bool is_single_valued(const NumericIndex& field) const {
    return postings_valid_ && field.multi_valued_slots_ == 0;
  }

  // Same fields, terms, entries and bitmaps.
  friend bool operator==(const MetadataIndex& a, const MetadataIndex& b) {
    return a.fields_ == b.fields_;
  }

 private:
  // Where one slot was added: its field and the term's or entry's key inside
  // that field (null for a boolean field). Keys point into node-stable maps
  // and stay valid while the slot is in that bitmap.
  struct Posting {
    FieldIndex* field;
    const void* key;
    bool operator==(const Posting&) const = default;
  };
  using Postings = absl::flat_hash_map<uint32_t, absl::InlinedVector<Posting, 2>>;

  void add_posting(uint32_t slot, FieldIndex* field, const void* key);
  // The kinds of number seen while learning, by field and key.
  using LearnedKinds = absl::flat_hash_map<const NumericIndex*, absl::flat_hash_map<double, uint8_t>>;
  [[nodiscard]] bool has_unknown_kinds() const;
  // Notes the kind of each indexed number of one record's metadata.
  void note_number_kinds(const Json& metadata, LearnedKinds& learned) const;
  // Gives every field that did not know its kinds those learned.
  void keep_learned_kinds(LearnedKinds& learned);
  // Rebuilds `postings_` from the bitmaps, unless they hold more than
  // MAX_REBUILT_POSTINGS memberships; then `remove` walks every field instead.
  void rebuild_postings();
  // What `rebuild_postings` decides, without building the reverse map: an
  // index read from bytes is often only searched, and the map was most of its
  // decoding. Each numeric field's count is nonzero exactly when some slot
  // sits in two of its entries, which is all a reader asks of it.
  // `counted`, when given, is the sum of the cardinalities of every keyword
  // term's and boolean bitmap, which the reader counts as it decodes them:
  // walking a large field's terms again was a tenth of the decoding.
  void defer_postings(std::optional<uint64_t> counted);
  // Builds the deferred reverse map; writers call it first (they hold the
  // index exclusively, so no reader sees it change).
  void ensure_postings();

  Fields fields_;
  // Reverse map slot -> the bitmaps holding it, so that `remove` touches only
  // those instead of every term of the index. Kept exactly in step with the
  // bitmaps while `postings_valid_` is true.
  Postings postings_;
  bool postings_valid_ = true;
  // `postings_` is still to be built from the bitmaps (by `ensure_postings`).
  bool postings_deferred_ = false;
  uint64_t length_limit_ = 0xFFFFFFFFull;
  uint64_t generation_ = next_generation();

  static uint64_t next_generation();
};

}  // namespace quorvex::metadata
