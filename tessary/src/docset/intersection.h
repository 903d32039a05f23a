// The documents that every member of a list contains.
//
// The cheapest member (`left`) drives the walk; `right` (the second
// cheapest) and `others` (the rest, ascending cost) are only probed with
// `seek_danger` at left's candidates, and a probe that misses answers a
// lower bound that the driver jumps to. `TDocSet` is the type of left and
// right, `TOtherDocSet` that of the others: a concrete doc set held by value
// (walked without virtual calls) or an owning pointer to the interface.
//
// Outside a call either every member is on the current document (left's),
// or left is at TERMINATED; the one exception is the state a missed
// `seek_danger` leaves, after which the caller moves the intersection with
// `seek` or `seek_danger` to at least the bound it was given (the doc-set
// contract). `seek` realigns every member. `score` (for scorer members) is
// (left + right) + the others' scores summed on their own. `size_hint`
// estimates from the members' hints and the segment's document count
// given at construction; `cost` is left's.
//
// Caller bugs (InvariantViolation): fewer than two members ("assertion
// failed: num_docsets >= 2"), aligning no member ("assertion failed:
// !docsets.is_empty()"), a member ordinal beyond the members.
//
// Owns its members. One segment, one thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/docset/deref.h"
#include "tessary/src/docset/doc_set.h"
#include "tessary/src/docset/size_estimates.h"

namespace tessary::docset {

// Moves every member of `docsets` to their first common document, which is
// returned (TERMINATED when a member runs out first).
template <class D>
DocId go_to_first_doc(std::vector<D>& docsets) {
  quorvex::check_invariant(!docsets.empty(), "assertion failed: !docsets.is_empty()");
  DocId target = 0;
  for (D& member : docsets) target = std::max(target, deref(member).doc());
  for (;;) {
    bool moved_on = false;
    for (D& member : docsets) {
      const DocId doc = deref(member).seek(target);
      if (doc > target) {
        target = doc;
        moved_on = true;
        break;
      }
    }
    if (!moved_on) return target;
  }
}

template <class TDocSet, class TOtherDocSet = TDocSet>
class Intersection {
 public:
  // Sorts `docsets` by cost (stable: of equal costs the earlier member comes
  // first), aligns them on their first common document and splits them into
  // left, right and others.
  Intersection(std::vector<TDocSet> docsets, std::uint32_t num_docs)
    requires std::constructible_from<TOtherDocSet, TDocSet&&>
      : Intersection(prepare(std::move(docsets)), num_docs) {}

  // Members already sorted by cost and aligned (or left at TERMINATED).
  Intersection(TDocSet left, TDocSet right, std::vector<TOtherDocSet> others, std::uint32_t num_docs)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)), num_docs_(num_docs) {}

  DocId advance() {
    DocId candidate = deref(left_).doc() + 1;
    while (candidate < TERMINATED) {
      const DocId doc = deref(left_).seek(candidate);
      const std::optional<DocId> bound = probe_others(doc);
      if (!bound) return doc;
      // A bound is past doc for every sound member; the maximum keeps a
      // member that breaks this from stalling the walk.
      candidate = std::max(*bound, doc + 1);
    }
    return deref(left_).seek(TERMINATED);
  }

  DocId seek(DocId target) {
    deref(left_).seek(target);
    return align();
  }

  SeekDangerResult seek_danger(DocId target) {
    const SeekDangerResult left = deref(left_).seek_danger(target);
    if (!left.is_found()) return left;
    const SeekDangerResult right = deref(right_).seek_danger(target);
    if (!right.is_found()) return right;
    for (TOtherDocSet& other : others_) {
      const SeekDangerResult result = deref(other).seek_danger(target);
      if (!result.is_found()) return result;
    }
    return SeekDangerResult::found();
  }

  [[nodiscard]] DocId doc() const { return deref(left_).doc(); }
  [[nodiscard]] std::uint64_t cost() const { return deref(left_).cost(); }
  [[nodiscard]] std::uint32_t size_hint() const {
    std::vector<std::uint32_t> hints;
    hints.reserve(2 + others_.size());
    hints.push_back(deref(left_).size_hint());
    hints.push_back(deref(right_).size_hint());
    for (const TOtherDocSet& other : others_) hints.push_back(deref(other).size_hint());
    return estimate_intersection(hints, num_docs_);
  }

  // For scorer members: (left + right) + (others, summed in order).
  [[nodiscard]] float score()
    requires requires(TDocSet& a, TOtherDocSet& b) {
      { deref(a).score() } -> std::convertible_to<float>;
      { deref(b).score() } -> std::convertible_to<float>;
    }
  {
    const float pair = deref(left_).score() + deref(right_).score();
    float rest = 0.0f;
    for (TOtherDocSet& other : others_) rest += deref(other).score();
    return pair + rest;
  }

  // Member `ord`: 0 is left, 1 right, 2 and up the others in order.
  [[nodiscard]] TDocSet& docset_mut_specialized(std::size_t ord)
    requires std::same_as<TDocSet, TOtherDocSet>
  {
    if (ord == 0) return left_;
    if (ord == 1) return right_;
    quorvex::check_invariant(ord - 2 < others_.size(), "Intersection member ordinal out of range");
    return others_[ord - 2];
  }

  [[nodiscard]] TDocSet& left() noexcept { return left_; }
  [[nodiscard]] TDocSet& right() noexcept { return right_; }
  [[nodiscard]] std::vector<TOtherDocSet>& others() noexcept { return others_; }

 private:
  struct Parts {
    TDocSet left;
    TDocSet right;
    std::vector<TOtherDocSet> others;
  };

  Intersection(Parts parts, std::uint32_t num_docs)
      : Intersection(std::move(parts.left), std::move(parts.right), std::move(parts.others), num_docs) {}

  static Parts prepare(std::vector<TDocSet> docsets) {
    quorvex::check_invariant(docsets.size() >= 2, "assertion failed: num_docsets >= 2");
    std::stable_sort(docsets.begin(), docsets.end(),
                     [](const TDocSet& a, const TDocSet& b) { return deref(a).cost() < deref(b).cost(); });
    go_to_first_doc(docsets);
    std::vector<TOtherDocSet> others;
    others.reserve(docsets.size() - 2);
    for (std::size_t i = 2; i < docsets.size(); ++i) others.emplace_back(std::move(docsets[i]));
    return Parts{std::move(docsets[0]), std::move(docsets[1]), std::move(others)};
  }

  // The first bound a member answers for doc, or none when all hold it.
  std::optional<DocId> probe_others(DocId doc) {
    const SeekDangerResult right = deref(right_).seek_danger(doc);
    if (!right.is_found()) return right.lower_bound();
    for (TOtherDocSet& other : others_) {
      const SeekDangerResult result = deref(other).seek_danger(doc);
      if (!result.is_found()) return result.lower_bound();
    }
    return std::nullopt;
  }

  DocId seek_member(std::size_t ord, DocId target) {
    if (ord == 0) return deref(left_).seek(target);
    if (ord == 1) return deref(right_).seek(target);
    return deref(others_[ord - 2]).seek(target);
  }

  // `go_to_first_doc` over [left, right, others...].
  DocId align() {
    const std::size_t members = 2 + others_.size();
    DocId target = std::max(deref(left_).doc(), deref(right_).doc());
    for (const TOtherDocSet& other : others_) target = std::max(target, deref(other).doc());
    for (;;) {
      bool moved_on = false;
      for (std::size_t ord = 0; ord < members; ++ord) {
        const DocId doc = seek_member(ord, target);
        if (doc > target) {
          target = doc;
          moved_on = true;
          break;
        }
      }
      if (!moved_on) return target;
    }
  }

  TDocSet left_;
  TDocSet right_;
  std::vector<TOtherDocSet> others_;
  std::uint32_t num_docs_;
};

}  // namespace tessary::docset
