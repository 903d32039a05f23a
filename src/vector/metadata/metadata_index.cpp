/*
 * Keeps, per metadata field, bitmaps of the slots holding each string, boolean or number, and
 * answers lookups from them. Records come in through `MetadataIndex::index_json`, which updates a
 * field's bitmaps and notes each place in the reverse map `postings_`; `remove` reads that map
 * back to undo them. An index whose reverse map was deferred builds it in `ensure_postings` before
 * the first write, while one with too many memberships does without it. Each numeric entry also
 * tracks how its numbers were written, so that strict equality can be answered from a bitmap or
 * handed back to the caller.
 */
#include "src/vector/metadata/metadata_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace quorvex::metadata {
namespace {

// Above this many slot memberships in keyword and numeric bitmaps of an index
// read from bytes, the reverse map is not built: a small blob can describe
// billions of slots (one run container covers 65,536), and memory for the
// reverse map must not be sized by a file. Such an index removes slots by
// walking every field instead.
constexpr uint64_t MAX_REBUILT_POSTINGS = uint64_t{1} << 24;

// Debian's abseil may be built with its own string_view type, so lookups by a
// borrowed key go through absl::string_view explicitly.
absl::string_view lookup_key(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// Touches only the bitmaps and notes no posting, so `MetadataIndex::index_json` does not use it:
// it needs the address of the stored key for the reverse map.
void KeywordIndex::insert(std::string_view term, uint32_t slot) {
  auto it = terms_.find(lookup_key(term));
  if (it == terms_.end()) it = terms_.emplace(std::string(term), RoaringBitmap()).first;
  it->second.add(slot);
}

void KeywordIndex::remove(uint32_t slot) {
  for (auto it = terms_.begin(); it != terms_.end();) {
    it->second.remove(slot);
    if (it->second.is_empty()) {
      // The iterator moves on before its old position is erased, since the erased element can no
      // longer be stepped from.
      terms_.erase(it++);
    } else {
      ++it;
    }
  }
}

const RoaringBitmap* KeywordIndex::get(std::string_view term) const {
  const auto it = terms_.find(lookup_key(term));
  return it == terms_.end() ? nullptr : &it->second;
}

// Clearing the other bitmap keeps a slot under one value at most, so indexing true and then false
// for a slot leaves it only in `false_docs_`.
void BooleanIndex::insert(bool value, uint32_t slot) {
  if (value) {
    true_docs_.add(slot);
    false_docs_.remove(slot);
  } else {
    false_docs_.add(slot);
    true_docs_.remove(slot);
  }
}

void BooleanIndex::remove(uint32_t slot) {
  true_docs_.remove(slot);
  false_docs_.remove(slot);
}

namespace {

// 2^53: every integer up to it in magnitude is a double exactly.
constexpr uint64_t EXACT_INTEGERS = uint64_t{1} << 53;

// The kinds an entry is taken to hold unless told otherwise: an integral key
// that a double holds exactly those of integers, any other those of floats.
uint8_t usual_kinds(double key) {
  // 5.0 gives the integer kind, while 5.5, 2^54 and infinity give the float kind. `kinds_` stores
  // only deviations from this answer, so changing it changes the meaning of every key absent from
  // that map.
  return std::trunc(key) == key && std::fabs(key) <= static_cast<double>(EXACT_INTEGERS) ? INTEGER_NUMBER
                                                                                          : FLOAT_NUMBER;
}

// Both zeros share one entry in `entries_`, so their kinds are kept under one key as well.
double kinds_key(double key) { return key == 0.0 ? 0.0 : key; }

}  // namespace

// A key without stored kinds gets the usual ones, even when no entry has that key; callers must
// know whether the entry exists.
uint8_t NumericIndex::held_kinds(double key) const {
  const auto found = kinds_.find(kinds_key(key));
  return found == kinds_.end() ? usual_kinds(key) : found->second;
}

void NumericIndex::set_kinds(double key, uint8_t kinds) {
  // Going back to the usual kinds has to erase the old exception, or `held_kinds` would go on
  // returning it.
  if (kinds == usual_kinds(key)) {
    kinds_.erase(kinds_key(key));
  } else {
    kinds_[kinds_key(key)] = kinds;
  }
}

void NumericIndex::insert(double value, uint32_t slot) {
  if (std::isnan(value)) return;
  entries_[value].add(slot);
  // Of no known kind: its equalities are left to the records.
  set_kinds(value, INTEGER_NUMBER | FLOAT_NUMBER);
}

void NumericIndex::remove(uint32_t slot) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it->second.remove(slot);
    if (it->second.is_empty()) {
      // The kinds go first, while the iterator still gives the key. Left behind, they would be
      // taken for those of a later entry under the same key.
      kinds_.erase(kinds_key(it->first));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

const RoaringBitmap* NumericIndex::get_eq(double value) const {
  const auto it = entries_.find(value);
  return it == entries_.end() ? nullptr : &it->second;
}

// With an entry 5 holding only integers, the held kinds are 1: asking for 5 (kind 1) returns the
// bitmap, and asking for 5.0 (kind 2) returns an empty one, as 2 ^ 3 is 1. If the entry holds
// both, 3 matches neither test and the caller gets no answer. Wide integers match neither test
// too, because different ones can round to the same key.
std::optional<RoaringBitmap> NumericIndex::get_strict_eq(const Json& value) const {
  const std::optional<double> key = number_as_double(value);
  const uint8_t kind = number_kind(value);
  if (!key.has_value() || !kinds_known_ || kind == WIDE_INTEGER_NUMBER) return std::nullopt;
  const RoaringBitmap* bitmap = get_eq(*key);
  if (bitmap == nullptr) return std::nullopt;
  const uint8_t held = held_kinds(*key);
  if (held == kind) return *bitmap;
  if (held == (kind ^ (INTEGER_NUMBER | FLOAT_NUMBER))) return RoaringBitmap();
  return std::nullopt;
}

RoaringBitmap NumericIndex::get_range(double min, double max) const {
  // Crossed bounds must be turned away here: the start iterator would lie beyond the end one and
  // the loop would never meet it.
  if (entries_.empty() || std::isnan(min) || std::isnan(max) || NumericKeyLess()(max, min)) {
    return RoaringBitmap();
  }
  std::vector<const RoaringBitmap*> parts;
  for (auto it = entries_.lower_bound(min), end = entries_.upper_bound(max); it != end; ++it) {
    parts.push_back(&it->second);
  }
  return RoaringBitmap::union_of(parts);
}

NumericIndex::EntryRange NumericIndex::entries_range(NumericBound lower, NumericBound upper) const {
  using Kind = NumericBound::Kind;
  const NumericKeyLess less;
  if (lower.kind != Kind::Unbounded && upper.kind != Kind::Unbounded) {
    const bool crossed = less(upper.value, lower.value);
    // Also true when the bounds cross. For equal bounds, [5, 5] is let through and yields the
    // entry 5, while (5, 5) would start after that entry and end before it, an invalid range.
    const bool touching = !less(lower.value, upper.value);
    if (crossed || (touching && (lower.kind == Kind::Excluded || upper.kind == Kind::Excluded))) {
      return {entries_.end(), entries_.end()};
    }
  }
  auto first = entries_.begin();
  // An included lower bound starts at its own key and an excluded one just after it. The upper end
  // mirrors this, because `last` is one past the final entry.
  if (lower.kind == Kind::Included) first = entries_.lower_bound(lower.value);
  if (lower.kind == Kind::Excluded) first = entries_.upper_bound(lower.value);
  auto last = entries_.end();
  if (upper.kind == Kind::Included) last = entries_.upper_bound(upper.value);
  if (upper.kind == Kind::Excluded) last = entries_.lower_bound(upper.value);
  return {first, last};
}

uint8_t number_kind(const Json& value) {
  if (value.is_number_float()) return FLOAT_NUMBER;
  // Unsigned values are tested before the general integer case, which accepts them too and would
  // read those above INT64_MAX as negative. 2^53 is still an ordinary integer here, and 2^53 + 1
  // is a wide one.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= EXACT_INTEGERS ? INTEGER_NUMBER : WIDE_INTEGER_NUMBER;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    // The magnitude of a negative value, without negating INT64_MIN.
    const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return magnitude <= EXACT_INTEGERS ? INTEGER_NUMBER : WIDE_INTEGER_NUMBER;
  }
  return 0;
}

uint64_t MetadataIndex::next_generation() {
  static std::atomic<uint64_t> NEXT{1};
  // Relaxed order is enough: the number only has to be unique, and the atomic increment ensures
  // that without ordering other memory.
  return NEXT.fetch_add(1, std::memory_order_relaxed);
}

MetadataIndex::MetadataIndex(const MetadataIndex& other) : fields_(other.fields_) {
  // The other index's postings point into its own maps, so they cannot be copied. Rebuilding also
  // decides afresh whether the memberships fit the limit, and the copy has a generation of its
  // own.
  rebuild_postings();
}

// The postings stay usable because moving a node map or a `std::map` keeps its elements at their
// addresses. The generation travels with the contents it describes.
MetadataIndex::MetadataIndex(MetadataIndex&& other) noexcept
    : fields_(std::move(other.fields_)),
      postings_(std::move(other.postings_)),
      postings_valid_(other.postings_valid_),
      postings_deferred_(other.postings_deferred_),
      length_limit_(other.length_limit_),
      generation_(other.generation_) {
  other.generation_ = next_generation();
}

MetadataIndex& MetadataIndex::operator=(MetadataIndex&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    postings_ = std::move(other.postings_);
    postings_valid_ = other.postings_valid_;
    postings_deferred_ = other.postings_deferred_;
    length_limit_ = other.length_limit_;
    generation_ = other.generation_;
    other.generation_ = next_generation();
  }
  return *this;
}

MetadataIndex& MetadataIndex::operator=(const MetadataIndex& other) {
  if (this != &other) {
    // Copying first leaves this index untouched if the copy throws; the move then hands over the
    // copy's postings and its new generation.
    MetadataIndex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void MetadataIndex::add_posting(uint32_t slot, FieldIndex* field, const void* key) {
  // Multi-valued slots go uncounted as well from here on, which is why `is_single_valued` also
  // asks for `postings_valid_`.
  if (!postings_valid_) return;
  auto& list = postings_[slot];
  const Posting posting{field, key};
  // Indexing the same value twice for a slot must leave one posting, or the slot would be counted
  // as multi-valued.
  if (std::find(list.begin(), list.end(), posting) != list.end()) return;
  list.push_back(posting);
  if (auto* numeric = std::get_if<NumericIndex>(field)) {
    const auto same_field = std::count_if(list.begin(), list.end(),
                                          [&](const Posting& p) { return p.field == field; });
    // Counts the slot once, when its second entry arrives: a slot indexed under 3, 5 and 9 raises
    // the count at 5 and not at 9.
    if (same_field == 2) ++numeric->multi_valued_slots_;
  }
}

// Only adds. A slot whose record changes has to go through `remove` first, or it stays under its
// old strings and numbers too.
void MetadataIndex::index_json(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  // Has to come before any posting is added: while the map is deferred, `postings_valid_` is
  // already true and `add_posting` would write into an incomplete map.
  ensure_postings();
  generation_ = next_generation();
  for (const auto& [key, value] : metadata.get_ref<const Json::object_t&>()) {
    if (value.is_string()) {
      auto it = fields_.try_emplace(key, std::in_place_type<KeywordIndex>).first;
      auto* keyword = std::get_if<KeywordIndex>(&it->second);
      // The field already exists with another kind, which `try_emplace` left as it was, so this
      // value is skipped.
      if (keyword == nullptr) continue;
      const std::string& term = value.get_ref<const Json::string_t&>();
      auto term_it = keyword->terms_.find(lookup_key(term));
      if (term_it == keyword->terms_.end()) term_it = keyword->terms_.emplace(term, RoaringBitmap()).first;
      term_it->second.add(slot);
      add_posting(slot, &it->second, &term_it->first);
    } else if (value.is_boolean()) {
      auto it = fields_.try_emplace(key, std::in_place_type<BooleanIndex>).first;
      auto* boolean = std::get_if<BooleanIndex>(&it->second);
      if (boolean == nullptr) continue;
      boolean->insert(value.get<bool>(), slot);
      add_posting(slot, &it->second, nullptr);
    } else if (const std::optional<double> number = number_as_double(value)) {
      auto it = fields_.try_emplace(key, std::in_place_type<NumericIndex>).first;
      auto* numeric = std::get_if<NumericIndex>(&it->second);
      // The field has been created by now, so a NaN seen first still fixes its kind as numeric.
      if (numeric == nullptr || std::isnan(*number)) continue;
      const auto [entry, created] = numeric->entries_.try_emplace(*number);
      entry->second.add(slot);
      // The `created` flag matters for a first 5.0: `held_kinds` would report the usual integer
      // kind for the new key, and the entry would be marked as mixed.
      numeric->add_kind(*number, number_kind(value), created);
      add_posting(slot, &it->second, &entry->first);
    }
  }
}

void MetadataIndex::remove(uint32_t slot) {
  ensure_postings();
  generation_ = next_generation();
  if (!postings_valid_) {
    for (auto& [name, field] : fields_) {
      std::visit([slot](auto& index) { index.remove(slot); }, field);
    }
    return;
  }
  const auto found = postings_.find(slot);
  // With a valid map, a slot without postings is in no bitmap.
  if (found == postings_.end()) return;
  for (const Posting& posting : found->second) {
    if (auto* numeric = std::get_if<NumericIndex>(posting.field)) {
      const auto& list = found->second;
      // Compares addresses, so `posting` must stay a reference into the list. The count drops once
      // per field, at its first posting, undoing the single increment in `add_posting`.
      const bool first_of_field =
          std::find_if(list.begin(), list.end(), [&](const Posting& p) { return p.field == posting.field; }) ==
          &posting;
      if (first_of_field && std::count_if(list.begin(), list.end(), [&](const Posting& p) {
                              return p.field == posting.field;
                            }) >= 2) {
        --numeric->multi_valued_slots_;
      }
    }
    if (auto* keyword = std::get_if<KeywordIndex>(posting.field)) {
      const auto it = keyword->terms_.find(*static_cast<const std::string*>(posting.key));
      if (it == keyword->terms_.end()) continue;
      it->second.remove(slot);
      // Erasing the term frees the string `posting.key` points at. No posting still to be used
      // refers to it: the bitmap is empty, and the slot's list has no duplicates.
      if (it->second.is_empty()) keyword->terms_.erase(it);
    } else if (auto* boolean = std::get_if<BooleanIndex>(posting.field)) {
      boolean->remove(slot);
    } else if (auto* numeric = std::get_if<NumericIndex>(posting.field)) {
      const auto it = numeric->entries_.find(*static_cast<const double*>(posting.key));
      if (it == numeric->entries_.end()) continue;
      it->second.remove(slot);
      if (it->second.is_empty()) {
        numeric->kinds_.erase(kinds_key(it->first));
        numeric->entries_.erase(it);
      }
    }
  }
  // Erased last, because the loop reads the list stored in this element.
  postings_.erase(found);
}

bool MetadataIndex::has_unknown_kinds() const {
  // Lets `learn_number_kinds` return without visiting a single record once the kinds are known.
  return std::any_of(fields_.begin(), fields_.end(), [](const auto& named) {
    const auto* numeric = std::get_if<NumericIndex>(&named.second);
    return numeric != nullptr && !numeric->kinds_known_;
  });
}

void MetadataIndex::note_number_kinds(const Json& metadata, LearnedKinds& learned) const {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.get_ref<const Json::object_t&>()) {
    const uint8_t kind = number_kind(value);
    if (kind == 0) continue;
    const auto field = fields_.find(lookup_key(key));
    if (field == fields_.end()) continue;
    const auto* numeric = std::get_if<NumericIndex>(&field->second);
    const std::optional<double> number = number_as_double(value);
    if (numeric == nullptr || numeric->kinds_known_ || !number || std::isnan(*number)) continue;
    // A new key starts at 0 and gathers bits, so records with 5 and 5.0 give 3. Fields are told
    // apart by address, so none may be moved or replaced before `keep_learned_kinds` runs.
    learned[numeric][kinds_key(*number)] |= kind;
  }
}

void MetadataIndex::keep_learned_kinds(LearnedKinds& learned) {
  for (auto& [name, field] : fields_) {
    auto* numeric = std::get_if<NumericIndex>(&field);
    if (numeric == nullptr || numeric->kinds_known_) continue;
    numeric->kinds_.clear();
    const auto seen_in_field = learned.find(numeric);
    // Goes by the entries, not by what was learned, so numbers seen in records but absent from the
    // index leave nothing behind.
    for (const auto& [key, bitmap] : numeric->entries_) {
      // An entry no record was seen in knows no kind: its equalities are
      // left to the records.
      uint8_t kinds = INTEGER_NUMBER | FLOAT_NUMBER;
      if (seen_in_field != learned.end()) {
        const auto seen = seen_in_field->second.find(kinds_key(key));
        if (seen != seen_in_field->second.end()) kinds = seen->second;
      }
      numeric->set_kinds(key, kinds);
    }
    numeric->kinds_known_ = true;
  }
}

const FieldIndex* MetadataIndex::get(std::string_view field) const {
  const auto it = fields_.find(lookup_key(field));
  return it == fields_.end() ? nullptr : &it->second;
}

void MetadataIndex::rebuild_postings() {
  postings_deferred_ = false;
  postings_.clear();
  for (auto& [name, field] : fields_) {
    // Reset because `add_posting` counts these slots again below; a count left by `defer_postings`
    // would be added to.
    if (auto* numeric = std::get_if<NumericIndex>(&field)) numeric->multi_valued_slots_ = 0;
  }
  uint64_t memberships = 0;
  // The slots of the fullest field: at least that many distinct slots.
  uint64_t fullest_field = 0;
  for (const auto& [name, field] : fields_) {
    uint64_t in_field = 0;
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, bitmap] : keyword->terms_) in_field += bitmap.cardinality();
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      in_field += boolean->true_docs_.cardinality() + boolean->false_docs_.cardinality();
    } else if (const auto* numeric = std::get_if<NumericIndex>(&field)) {
      for (const auto& [key, bitmap] : numeric->entries_) in_field += bitmap.cardinality();
    }
    memberships += in_field;
    fullest_field = std::max(fullest_field, in_field);
  }
  // Decided only here and in `defer_postings`. Later inserts do not check the limit, and an index
  // found too large stays without the map, since `ensure_postings` acts only on a deferred one.
  postings_valid_ = memberships <= MAX_REBUILT_POSTINGS;
  if (!postings_valid_) return;
  // Growing the map step by step rehashed every slot several times: a large
  // share of opening a store whose records all carry the same fields.
  postings_.reserve(static_cast<std::size_t>(fullest_field));
  for (auto& [name, field] : fields_) {
    FieldIndex* field_ptr = &field;
    if (auto* keyword = std::get_if<KeywordIndex>(&field)) {
      for (const auto& [term, bitmap] : keyword->terms_) {
        bitmap.for_each([&](uint32_t slot) { add_posting(slot, field_ptr, &term); });
      }
    } else if (auto* boolean = std::get_if<BooleanIndex>(&field)) {
      // The union visits each slot once, and one posting per slot is enough because removal clears
      // both bitmaps.
      const RoaringBitmap both = boolean->true_docs_ | boolean->false_docs_;
      both.for_each([&](uint32_t slot) { add_posting(slot, field_ptr, nullptr); });
    } else if (auto* numeric = std::get_if<NumericIndex>(&field)) {
      for (const auto& [key, bitmap] : numeric->entries_) {
        bitmap.for_each([&](uint32_t slot) { add_posting(slot, field_ptr, &key); });
      }
    }
  }
}

void MetadataIndex::defer_postings(std::optional<uint64_t> counted) {
  postings_.clear();
  uint64_t memberships = counted.value_or(0);
  for (auto& [name, field] : fields_) {
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      // The given sum already covers keyword and boolean fields. Numeric ones are walked
      // regardless, as their surplus is needed below.
      if (counted) continue;
      for (const auto& [term, bitmap] : keyword->terms_) memberships += bitmap.cardinality();
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      if (counted) continue;
      memberships += boolean->true_docs_.cardinality() + boolean->false_docs_.cardinality();
    } else if (auto* numeric = std::get_if<NumericIndex>(&field)) {
      uint64_t in_field = 0;
      std::vector<const RoaringBitmap*> parts;
      parts.reserve(numeric->entries_.size());
      for (const auto& [key, bitmap] : numeric->entries_) {
        in_field += bitmap.cardinality();
        parts.push_back(&bitmap);
      }
      memberships += in_field;
      // Entries {1, 2} and {2, 3} hold 4 memberships over 3 distinct slots, giving 1 for slot 2. A
      // slot in three entries adds 2 here, unlike in `add_posting`, so only zero or nonzero has
      // meaning until the rebuild.
      numeric->multi_valued_slots_ = in_field - RoaringBitmap::union_of(parts).cardinality();
    }
  }
  postings_valid_ = memberships <= MAX_REBUILT_POSTINGS;
  // Valid and deferred together let `is_single_valued` use the counts above while the map is still
  // empty.
  postings_deferred_ = postings_valid_;
  if (!postings_valid_) {
    for (auto& [name, field] : fields_) {
      if (auto* numeric = std::get_if<NumericIndex>(&field)) numeric->multi_valued_slots_ = 0;
    }
  }
}

void MetadataIndex::ensure_postings() {
  // `rebuild_postings` clears the flag, so later writes pay only for this test.
  if (postings_deferred_) rebuild_postings();
}

}  // namespace quorvex::metadata
