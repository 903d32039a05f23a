// The bounded buffer that keeps the best `top_n` of a stream of scored
// documents, and the order that decides "best".
//
// `NaturalComparator` puts a higher score first; equal scores, and scores
// that cannot be compared because one is NaN, fall back to the lower
// document (the lower id, or the lower segment then id of an address).
// Selection and sorting place NaN scores after every number (see
// `SelectionOrder`); among themselves they go by document.
//
// The buffer holds up to twice `top_n` entries and is cut back to `top_n`
// by a linear-time selection only when it is full, instead of keeping a heap
// in order on every push; each cut raises the threshold to the best score it
// dropped, and later pushes not strictly above the threshold are ignored (a
// NaN score never is). A push into a full buffer is appended even when its
// score is not above the threshold that the cut just computed.
//
// The room is allocated once and is 2 x max(1, min(top_n, capacity_hint)),
// saturated: a caller that knows at most `capacity_hint` documents can reach
// the buffer (a segment's max_doc) keeps a huge `top_n` from reserving
// memory that could never fill. A buffer that never fills behaves exactly as
// one with more room, so the results are the same.
//
// One thread; a plain value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/src/core/doc_address.h"

namespace tessary::collector {

using Score = float;

template <class D>
struct ComparableDoc {
  Score sort_key = 0.0f;
  D doc{};
  friend bool operator==(const ComparableDoc&, const ComparableDoc&) = default;
};

struct NaturalComparator {
  // Whether `a` comes before `b` in the result.
  template <class D>
  [[nodiscard]] bool operator()(const ComparableDoc<D>& a, const ComparableDoc<D>& b) const noexcept {
    if (a.sort_key > b.sort_key) return true;
    if (a.sort_key < b.sort_key) return false;
    // Equal, or not comparable (NaN): the lower document first.
    return a.doc < b.doc;
  }
};

// The order the selection and the sort use: the natural order wherever that
// is a strict weak order (no NaN involved), with NaN scores after every
// number. The natural order with NaN is not transitive, and the standard
// selection and sort may read outside the buffer under such an order.
struct SelectionOrder {
  template <class D>
  [[nodiscard]] bool operator()(const ComparableDoc<D>& a, const ComparableDoc<D>& b) const noexcept {
    const bool a_nan = std::isnan(a.sort_key);
    const bool b_nan = std::isnan(b.sort_key);
    if (a_nan || b_nan) return a_nan == b_nan ? a.doc < b.doc : b_nan;
    return NaturalComparator{}(a, b);
  }
};

// 2 x max(1, min(top_n, capacity_hint)) without wrapping.
[[nodiscard]] inline std::size_t top_n_buffer_room(std::size_t top_n, std::size_t capacity_hint) noexcept {
  const std::size_t bounded = std::max<std::size_t>(1, std::min(top_n, capacity_hint));
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  return bounded > MAX / 2 ? MAX : 2 * bounded;
}

template <class D>
class TopNComputer {
 public:
  // Keeps the best `top_n`; at most `capacity_hint` documents will be pushed.
  explicit TopNComputer(std::size_t top_n,
                        std::size_t capacity_hint = std::numeric_limits<std::size_t>::max())
      : room_(top_n_buffer_room(top_n, capacity_hint)), top_n_(top_n) {
    buffer_.reserve(room_);
  }
  [[nodiscard]] static TopNComputer new_with_comparator(std::size_t top_n) { return TopNComputer(top_n); }

  void push(Score score, D doc) {
    if (threshold_ && !(score > *threshold_)) return;
    // A buffer that cannot cut (a capacity hint below what arrives) grows.
    if (buffer_.size() >= room_ && buffer_.size() > top_n_) threshold_ = truncate_top_n();
    buffer_.push_back(ComparableDoc<D>{score, std::move(doc)});
  }

  // Keeps the best `top_n` entries (unordered) and returns the score of the
  // best one dropped. Precondition: more than `top_n` entries.
  Score truncate_top_n() {
    const auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), SelectionOrder{});
    const Score threshold = nth->sort_key;
    buffer_.erase(nth, buffer_.end());
    return threshold;
  }

  // The best `top_n`, in no particular order.
  [[nodiscard]] std::vector<ComparableDoc<D>> into_vec() && {
    if (buffer_.size() > top_n_) static_cast<void>(truncate_top_n());
    return std::move(buffer_);
  }
  // The best `top_n`, best first.
  [[nodiscard]] std::vector<ComparableDoc<D>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) static_cast<void>(truncate_top_n());
    std::sort(buffer_.begin(), buffer_.end(), SelectionOrder{});
    return std::move(buffer_);
  }

  [[nodiscard]] const std::optional<Score>& threshold() const noexcept { return threshold_; }
  void set_threshold(Score threshold) noexcept { threshold_ = threshold; }
  [[nodiscard]] std::size_t top_n() const noexcept { return top_n_; }
  [[nodiscard]] std::size_t room() const noexcept { return room_; }
  [[nodiscard]] std::size_t size() const noexcept { return buffer_.size(); }

 private:
  std::vector<ComparableDoc<D>> buffer_;
  std::size_t room_;
  std::size_t top_n_;
  std::optional<Score> threshold_;
};

}  // namespace tessary::collector
