/*
 * Evaluates a filter tree against one JSON record or against the metadata index, and compares two
 * trees. Record tests strip the outer Not layers, visit the node that remains and recurse through
 * And and Or, stopping at the first deciding child. Index evaluation passes two different outcomes
 * upward: an empty bitmap means that no slot qualifies, while none means that the index cannot
 * tell, and one such child makes the surrounding In, And or Or unanswerable too. Conjunctions also
 * merge range leaves on the same field into one key interval before reading index entries. Bitmaps
 * and pointers taken from the index are read in place, so it must not change during an evaluation.
 */
#include "src/vector/metadata/metadata_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "src/common/invariant.h"
#include "src/vector/metadata/metadata_index.h"

namespace quorvex::metadata {
namespace {

// Joins several lambdas into one visitor, whose call operator is picked by the type of the active
// alternative. A visit without a catch-all lambda stops compiling when the variant gains an
// alternative, which forces a decision there.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The value under a top-level key; null when the metadata is not an object
// or lacks the key.
const Json* field_value(const Json& metadata, const std::string& field) {
  // The type is tested first because get_ref may only name the type the value really holds.
  if (!metadata.is_object()) return nullptr;
  const auto& object = metadata.get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  // The pointer leads into `metadata` and is valid no longer than it. A key that holds JSON null
  // gives a non-null pointer, so it counts as present.
  return it == object.end() ? nullptr : &it->second;
}

// An empty needle is found at position 0, so it accepts any string value but still rejects
// numbers, arrays and missing fields. A needle of one byte takes the single-character search, with
// the same outcome.
bool contains_bytes(const Json& value, const std::string& needle) {
  if (!value.is_string()) return false;
  const std::string_view haystack = value.get_ref<const Json::string_t&>();
  if (needle.size() == 1) return haystack.find(needle[0]) != std::string_view::npos;
  return haystack.find(needle) != std::string_view::npos;
}

// Applies an IEEE comparison to the field's value as a double; a missing
// field or a value that is not a number fails it.
template <class Compare>
bool compare_number(const Json& metadata, const std::string& field, Compare compare) {
  // A NaN threshold makes all four comparisons false, whatever the record holds. A Not around such
  // a leaf therefore accepts the record.
  const Json* value = field_value(metadata, field);
  if (value == nullptr) return false;
  const std::optional<double> n = number_as_double(*value);
  return n.has_value() && compare(*n);
}

// The defaulted moves leave the source with a null child, hence the check before the dereference.
const MetadataFilter& unwrap_not(const MetadataFilter::Not& n) {
  check_invariant(n.child != nullptr, "MetadataFilter::Not used after being moved from");
  return *n.child;
}

}  // namespace

// The child lives on the heap because the filter's own variant contains Not, so neither type could
// hold the other by value.
MetadataFilter::Not::Not(MetadataFilter child)
    : child(std::make_unique<MetadataFilter>(std::move(child))) {}

// Copying the child copies its node, which comes back here for a nested Not, so the two trees
// share nothing. A moved-from source is accepted and gives another Not with a null child.
MetadataFilter::Not::Not(const Not& other)
    : child(other.child ? std::make_unique<MetadataFilter>(*other.child) : nullptr) {}

// The copy is complete before `child` is touched: a failed allocation leaves this object as it
// was, and `other` may even lie inside the tree being replaced. The old child leaves with `copy`
// and is freed by its destructor.
MetadataFilter::Not& MetadataFilter::Not::operator=(const Not& other) {
  if (this != &other) {
    Not copy(other);
    std::swap(child, copy.child);
  }
  return *this;
}

MetadataFilter::Not::~Not() {
  // Detach directly nested negations one at a time, so that a long chain is
  // freed iteratively rather than by one destructor call per level.
  std::unique_ptr<MetadataFilter> next = std::move(child);
  // For Not(Not(Eq)) the first round takes the Eq out of the inner Not, then frees that Not, whose
  // destructor finds a null child and has nothing to do. The second round finds no Not and frees
  // the Eq. An And or Or ends the chain, and its children are destroyed in the ordinary way.
  while (next != nullptr) {
    auto* inner = std::get_if<Not>(&next->node_);
    std::unique_ptr<MetadataFilter> after = inner != nullptr ? std::move(inner->child) : nullptr;
    next = std::move(after);
  }
}

bool MetadataFilter::matches(const Json& metadata) const {
  const MetadataFilter* filter = this;
  bool negate = false;
  // Only the parity of the layers matters: three Nots around x leave `negate` true and `filter` at
  // x.
  while (const auto* n = std::get_if<Not>(&filter->node_)) {
    negate = !negate;
    filter = &unwrap_not(*n);
  }
  const bool result = std::visit(
      Overloaded{
          [&](const Eq& f) {
            const Json* v = field_value(metadata, f.field);
            return v != nullptr && strict_equal(*v, f.value);
          },
          [&](const Ne& f) {
            const Json* v = field_value(metadata, f.field);
            // A missing field satisfies Ne, which makes Ne the exact opposite of Eq. Ranges
            // differ: on a missing field both Lt and Gte are false, so Not(Gte) is not the same
            // filter as Lt.
            return v == nullptr || !strict_equal(*v, f.value);
          },
          [&](const Gte& f) {
            return compare_number(metadata, f.field, [&](double n) { return n >= f.threshold; });
          },
          [&](const Gt& f) {
            return compare_number(metadata, f.field, [&](double n) { return n > f.threshold; });
          },
          [&](const Lt& f) {
            return compare_number(metadata, f.field, [&](double n) { return n < f.threshold; });
          },
          [&](const Lte& f) {
            return compare_number(metadata, f.field, [&](double n) { return n <= f.threshold; });
          },
          [&](const In& f) {
            const Json* v = field_value(metadata, f.field);
            if (v == nullptr) return false;
            for (const Json& candidate : f.values) {
              if (strict_equal(*v, candidate)) return true;
            }
            return false;
          },
          [&](const Contains& f) {
            const Json* v = field_value(metadata, f.field);
            return v != nullptr && contains_bytes(*v, f.substring);
          },
          [&](const And& f) {
            // An empty And accepts the record and an empty Or, below, rejects it.
            for (const MetadataFilter& child : f.children) {
              if (!child.matches(metadata)) return false;
            }
            return true;
          },
          [&](const Or& f) {
            for (const MetadataFilter& child : f.children) {
              if (child.matches(metadata)) return true;
            }
            return false;
          },
          [&](const Not&) -> bool { fail_invariant("MetadataFilter: Not left after unwrapping"); },
      },
      filter->node_);
  // Inequality of two bools is exclusive or: the result is flipped exactly when the number of
  // stripped layers was odd.
  return result != negate;
}

namespace {

// Bits rather than ==, so that a NaN threshold equals its own copy, while 0.0 and -0.0 count as
// different.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Children are compared by position, so And{a, b} and And{b, a} are different trees although they
// accept the same records.
bool same_children(const std::vector<MetadataFilter>& a, const std::vector<MetadataFilter>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].same_as(b[i])) return false;
  }
  return true;
}

}  // namespace

bool MetadataFilter::same_as(const MetadataFilter& other) const {
  const MetadataFilter* a = this;
  const MetadataFilter* b = &other;
  // Layers are removed in pairs, one from each side. Comparing Not(Not(Eq)) with Eq stops at once
  // with a Not against an Eq, so the trees differ even though they accept the same records.
  while (true) {
    const auto* na = std::get_if<Not>(&a->node_);
    const auto* nb = std::get_if<Not>(&b->node_);
    if (na == nullptr || nb == nullptr) break;
    a = &unwrap_not(*na);
    b = &unwrap_not(*nb);
  }
  // Equal indexes are what allows the std::get calls below to name the type visited in `a` for `b`
  // as well. Both sides cannot be Not here, since the loop would have gone on.
  if (a->node_.index() != b->node_.index()) return false;
  return std::visit(
      Overloaded{
          [&](const Eq& f) {
            const auto& g = std::get<Eq>(b->node_);
            return f.field == g.field && strict_equal(f.value, g.value);
          },
          [&](const Ne& f) {
            const auto& g = std::get<Ne>(b->node_);
            return f.field == g.field && strict_equal(f.value, g.value);
          },
          [&](const Gte& f) {
            const auto& g = std::get<Gte>(b->node_);
            return f.field == g.field && same_bits(f.threshold, g.threshold);
          },
          [&](const Lt& f) {
            const auto& g = std::get<Lt>(b->node_);
            return f.field == g.field && same_bits(f.threshold, g.threshold);
          },
          [&](const Gt& f) {
            const auto& g = std::get<Gt>(b->node_);
            return f.field == g.field && same_bits(f.threshold, g.threshold);
          },
          [&](const Lte& f) {
            const auto& g = std::get<Lte>(b->node_);
            return f.field == g.field && same_bits(f.threshold, g.threshold);
          },
          [&](const In& f) {
            const auto& g = std::get<In>(b->node_);
            if (f.field != g.field || f.values.size() != g.values.size()) return false;
            for (std::size_t i = 0; i < f.values.size(); ++i) {
              if (!strict_equal(f.values[i], g.values[i])) return false;
            }
            return true;
          },
          [&](const Contains& f) {
            const auto& g = std::get<Contains>(b->node_);
            return f.field == g.field && f.substring == g.substring;
          },
          [&](const And& f) { return same_children(f.children, std::get<And>(b->node_).children); },
          [&](const Or& f) { return same_children(f.children, std::get<Or>(b->node_).children); },
          [&](const Not&) -> bool { fail_invariant("MetadataFilter: Not left after unwrapping"); },
      },
      a->node_);
}

namespace {

// The single-leaf ranges and `range_bounds` must share this closed end, or a merged interval could
// select other slots than the separate leaves.
constexpr double LARGEST_FINITE = std::numeric_limits<double>::max();

// Null both for a field that is not indexed and for one indexed as another kind; callers treat the
// two alike, as unanswerable.
const NumericIndex* numeric_field(const MetadataIndex& index, const std::string& field) {
  const FieldIndex* f = index.get(field);
  return f == nullptr ? nullptr : std::get_if<NumericIndex>(f);
}

// Collects the addresses of the entries' bitmaps first, so that one union call merges them all
// without copying them one by one.
RoaringBitmap union_of_range(NumericIndex::EntryRange range) {
  std::vector<const RoaringBitmap*> parts;
  for (const auto& [key, bitmap] : range) parts.push_back(&bitmap);
  return RoaringBitmap::union_of(parts);
}

// The answer of the index to "field equals value", or none.
std::optional<RoaringBitmap> evaluate_eq(const MetadataIndex& index, const std::string& field,
                                         const Json& value) {
  const FieldIndex* f = index.get(field);
  if (f == nullptr) return std::nullopt;
  if (value.is_string()) {
    const auto* keyword = std::get_if<KeywordIndex>(f);
    if (keyword == nullptr) return std::nullopt;
    const RoaringBitmap* bitmap = keyword->get(value.get_ref<const Json::string_t&>());
    // A string without an entry gives none, not an empty set. In{"a", "b"} with no entry for "b"
    // is thus left to `matches` as a whole.
    if (bitmap == nullptr) return std::nullopt;
    return *bitmap;
  }
  if (value.is_boolean()) {
    const auto* boolean = std::get_if<BooleanIndex>(f);
    if (boolean == nullptr) return std::nullopt;
    return value.get<bool>() ? boolean->true_docs() : boolean->false_docs();
  }
  if (value.is_number()) {
    // Equality is strict (5 is not 5.0), and entries are keyed by double.
    const auto* numeric = std::get_if<NumericIndex>(f);
    if (numeric == nullptr) return std::nullopt;
    // The JSON value itself is passed, not its double, because the kind of number decides strict
    // equality.
    return numeric->get_strict_eq(value);
  }
  // Null, arrays and objects have no index form to look up.
  return std::nullopt;
}


// Range leaves of one conjunction on one numeric field: the key interval they
// all admit.
struct KeyInterval {
  // Borrowed from the filter leaf that opened the interval, as `numeric` is from the index; both
  // must outlive the evaluation.
  const std::string* field;
  const NumericIndex* numeric;
  NumericBound lower;
  NumericBound upper;
  // Set by a NaN threshold, which the bounds cannot express, and not cleared by later leaves.
  bool empty;
};

// The tighter of two lower (or, with `upper` set, upper) bounds.
NumericBound tighter(NumericBound a, NumericBound b, bool upper) {
  using Kind = NumericBound::Kind;
  // An open end restricts nothing, so the other bound wins, even if that is open too.
  if (a.kind == Kind::Unbounded) return b;
  if (b.kind == Kind::Unbounded) return a;
  const NumericKeyLess less;
  // Of the lower bounds 1000 and 1200 the larger, 1200, is kept; of the upper bounds 1500 and 1200
  // the smaller, 1200.
  if (less(a.value, b.value)) return upper ? a : b;
  if (less(b.value, a.value)) return upper ? b : a;
  // At equal keys the excluded bound admits less: >= 5 together with > 5 becomes > 5.
  return a.kind == Kind::Excluded ? a : b;
}

// The bounds of a range leaf exactly as the single-leaf evaluation uses them:
// Gte and Lte stop at the largest finite double, Gt and Lt are open-ended.
// False for a leaf that is not a range.
bool range_bounds(const MetadataFilter& leaf, const std::string** field, double* threshold,
                  NumericBound* lower, NumericBound* upper) {
  // The outputs are written only when the leaf is a range, and `field` then points into the leaf.
  // The threshold is handed out separately so that the caller can test it for NaN.
  if (const auto* f = std::get_if<MetadataFilter::Gte>(&leaf.node())) {
    *field = &f->field;
    *threshold = f->threshold;
    *lower = NumericBound::included(f->threshold);
    *upper = NumericBound::included(LARGEST_FINITE);
  } else if (const auto* f = std::get_if<MetadataFilter::Lte>(&leaf.node())) {
    *field = &f->field;
    *threshold = f->threshold;
    *lower = NumericBound::included(-LARGEST_FINITE);
    *upper = NumericBound::included(f->threshold);
  } else if (const auto* f = std::get_if<MetadataFilter::Gt>(&leaf.node())) {
    *field = &f->field;
    *threshold = f->threshold;
    *lower = NumericBound::excluded(f->threshold);
    *upper = NumericBound::unbounded();
  } else if (const auto* f = std::get_if<MetadataFilter::Lt>(&leaf.node())) {
    *field = &f->field;
    *threshold = f->threshold;
    *lower = NumericBound::unbounded();
    *upper = NumericBound::excluded(f->threshold);
  } else {
    return false;
  }
  return true;
}

// The intersection of the children's answers; none for an empty list or as
// soon as one child has none. Range leaves on a numeric field whose slots
// each hold one value are intersected as key intervals first, so that
// "1000 <= price < 1500" unions only the entries inside the interval instead
// of two large half-open unions. The result is the same either way.
std::optional<RoaringBitmap> evaluate_and(const MetadataIndex& index,
                                          const std::vector<MetadataFilter>& children) {
  // `matches` accepts any record for an empty And, and there is no child here whose bitmap could
  // stand for that set.
  if (children.empty()) return std::nullopt;
  std::optional<RoaringBitmap> result;
  // The first part is moved in as it is; intersecting it with an initially empty bitmap would
  // leave every conjunction empty.
  const auto intersect = [&](RoaringBitmap part) {
    if (result.has_value()) {
      *result &= part;
    } else {
      result = std::move(part);
    }
  };
  std::vector<KeyInterval> intervals;
  for (const MetadataFilter& child : children) {
    const std::string* field = nullptr;
    double threshold = 0;
    NumericBound lower;
    NumericBound upper;
    if (range_bounds(child, &field, &threshold, &lower, &upper)) {
      const NumericIndex* numeric = numeric_field(index, *field);
      if (numeric == nullptr) return std::nullopt;
      // Merging is exact only with one value per slot. A slot filed under both 5 and 20 meets >=
      // 10 through 20 and <= 7 through 5, yet no key lies in the merged interval. Such fields fall
      // through to the leaf's own evaluation.
      if (index.is_single_valued(*numeric)) {
        auto it = std::find_if(intervals.begin(), intervals.end(),
                               [&](const KeyInterval& k) { return *k.field == *field; });
        if (it == intervals.end()) {
          intervals.push_back({field, numeric, lower, upper, false});
          // Appending may move the vector's storage, so the iterator is taken anew.
          it = std::prev(intervals.end());
        } else {
          // For 1000 <= price < 1500 the first leaf opens the interval from 1000 to the largest
          // finite double. The second has an open lower end, which keeps 1000, and its excluded
          // 1500 replaces the upper end.
          it->lower = tighter(it->lower, lower, false);
          it->upper = tighter(it->upper, upper, true);
        }
        // A NaN threshold admits no record.
        if (std::isnan(threshold)) it->empty = true;
        // No bitmap is built for this leaf yet: the interval may still shrink, and a later child
        // without an answer would waste the work.
        continue;
      }
    }
    std::optional<RoaringBitmap> part = child.evaluate_bitmap(index);
    // Leaving the child out would give too large a set, so the parts gathered so far are dropped.
    if (!part.has_value()) return std::nullopt;
    intersect(std::move(*part));
  }
  for (const KeyInterval& k : intervals) {
    // An interval emptied by NaN skips the index and contributes an empty set, which empties the
    // whole conjunction.
    intersect(k.empty ? RoaringBitmap() : union_of_range(k.numeric->entries_range(k.lower, k.upper)));
  }
  // Holds a value here: there was at least one child, and each one that did not return early
  // supplied a bitmap or an interval.
  return result;
}
}  // namespace

// Alternatives without a lambda of their own reach the catch-all at the end and give none, so a
// newly added one falls back to `matches` until it is handled here.
std::optional<RoaringBitmap> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
  return std::visit(
      Overloaded{
          [&](const Eq& f) { return evaluate_eq(index, f.field, f.value); },
          [&](const Gte& f) -> std::optional<RoaringBitmap> {
            const NumericIndex* numeric = numeric_field(index, f.field);
            if (numeric == nullptr) return std::nullopt;
            return numeric->get_range(f.threshold, LARGEST_FINITE);
          },
          [&](const Lte& f) -> std::optional<RoaringBitmap> {
            const NumericIndex* numeric = numeric_field(index, f.field);
            if (numeric == nullptr) return std::nullopt;
            return numeric->get_range(-LARGEST_FINITE, f.threshold);
          },
          [&](const Gt& f) -> std::optional<RoaringBitmap> {
            const NumericIndex* numeric = numeric_field(index, f.field);
            if (numeric == nullptr) return std::nullopt;
            // An empty set rather than none: the answer is known, since no number compares greater
            // than NaN.
            if (std::isnan(f.threshold)) return RoaringBitmap();
            return union_of_range(numeric->entries_range(NumericBound::excluded(f.threshold),
                                                         NumericBound::unbounded()));
          },
          [&](const Lt& f) -> std::optional<RoaringBitmap> {
            const NumericIndex* numeric = numeric_field(index, f.field);
            if (numeric == nullptr) return std::nullopt;
            if (std::isnan(f.threshold)) return RoaringBitmap();
            return union_of_range(numeric->entries_range(NumericBound::unbounded(),
                                                         NumericBound::excluded(f.threshold)));
          },
          [&](const In& f) -> std::optional<RoaringBitmap> {
            // Any value the index cannot answer makes the whole In
            // unanswerable, so that it always agrees with the Or of the same
            // Eq filters instead of silently missing records.
            RoaringBitmap result;
            // An empty list yields an empty set, in agreement with `matches`, which finds no equal
            // value.
            for (const Json& value : f.values) {
              std::optional<RoaringBitmap> part = evaluate_eq(index, f.field, value);
              if (!part.has_value()) return std::nullopt;
              result |= *part;
            }
            return result;
          },
          [&](const And& f) { return evaluate_and(index, f.children); },
          [&](const Or& f) -> std::optional<RoaringBitmap> {
            RoaringBitmap result;
            for (const MetadataFilter& child : f.children) {
              std::optional<RoaringBitmap> part = child.evaluate_bitmap(index);
              // A union without this child could miss slots that satisfy it, so a partial result
              // is not returned.
              if (!part.has_value()) return std::nullopt;
              result |= *part;
            }
            return result;
          },
          [&](const auto&) -> std::optional<RoaringBitmap> { return std::nullopt; },
      },
      node_);
}

}  // namespace quorvex::metadata
