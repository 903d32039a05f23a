// The documents of one segment whose value in a column lies in an inclusive
// value range, produced lazily in ascending order.
//
// The column is asked for the matches of one window of document ids at a
// time. A window starts 128 documents wide and doubles after every window
// that did not reach the column's end, up to 100,000 (so that one fetch
// never buffers an unbounded share of a large segment); a seek 128 or more
// documents past the previous seek target shrinks it to 128 again, because
// the matches near a far target are usually few and read in small windows.
// A range entirely outside [min, max] of the column reads nothing.
//
// T is the column's value type: u64 (numbers, dates and term ordinals in
// their order-preserving u64 form) or `Ipv6Addr` (ordered as 128-bit
// unsigned numbers).
//
// Ownership: holds a column handle (values shared with the segment's
// fast-field reader) and its own buffer. One thread; nothing fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/saturating_cast.h"
#include "tessary/columnar/column.h"
#include "tessary/src/docset/doc_set.h"

namespace tessary::query {

// The buffered matches of the last window and the position in them.
struct VecCursor {
  std::vector<DocId> docs;
  std::size_t current_pos = 0;

  VecCursor() { docs.reserve(32); }
  [[nodiscard]] std::optional<DocId> current() const {
    return current_pos < docs.size() ? std::optional<DocId>(docs[current_pos]) : std::nullopt;
  }
  void next() { ++current_pos; }
};

template <class T>
class RangeDocSet final : public docset::DocSet {
 public:
  static constexpr std::uint32_t DEFAULT_FETCH_HORIZON = 128;
  static constexpr std::uint32_t MAX_FETCH_HORIZON = 100'000;

  RangeDocSet(columnar::RangeInclusive<T> value_range, columnar::Column<T> column)
      : value_range_(std::move(value_range)), column_(std::move(column)) {
    if (value_range_.end < value_range_.start || value_range_.start > column_.max_value() ||
        value_range_.end < column_.min_value()) {
      next_fetch_start_ = TERMINATED;
      return;
    }
    next_fetch_start_ = 0;
    fetch_block();
  }

  DocId advance() override {
    loaded_docs_.next();
    if (const auto doc = loaded_docs_.current()) return *doc;
    fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_pos_opt_ || target - *last_seek_pos_opt_ >= DEFAULT_FETCH_HORIZON) {
      fetch_horizon_ = DEFAULT_FETCH_HORIZON;
    }
    if (target > next_fetch_start_) next_fetch_start_ = target;
    DocId current = doc();
    while (current < target) current = advance();
    last_seek_pos_opt_ = target;
    return current;
  }

  [[nodiscard]] DocId doc() const override { return loaded_docs_.current().value_or(TERMINATED); }
  [[nodiscard]] std::uint32_t size_hint() const override { return column_.num_docs() / 10; }
  [[nodiscard]] std::uint64_t cost() const override {
    return quorvex::saturating_cast<std::uint64_t>(static_cast<double>(column_.num_docs()) * 0.8);
  }

  // The width of the next window.
  [[nodiscard]] std::uint32_t fetch_horizon() const noexcept { return fetch_horizon_; }

 private:
  void fetch_block() {
    if (next_fetch_start_ >= column_.num_docs()) return;
    while (!loaded_docs_.current()) {
      if (fetch_window(fetch_horizon_)) break;
      fetch_horizon_ = std::min(fetch_horizon_ * 2, MAX_FETCH_HORIZON);
    }
  }

  // Loads the matches of [next_fetch_start, +width); true when the window
  // reached the column's end.
  bool fetch_window(std::uint32_t width) {
    const std::uint32_t num_docs = column_.num_docs();
    // In u64: the start may be near the top of the id space after a seek.
    std::uint64_t end = std::uint64_t{next_fetch_start_} + width;
    const bool finished = end >= num_docs;
    if (finished) end = num_docs;
    const std::optional<DocId> last_doc =
        loaded_docs_.docs.empty() ? std::nullopt : std::optional<DocId>(loaded_docs_.docs.back());
    loaded_docs_.docs.clear();
    loaded_docs_.current_pos = 0;
    column_.get_docids_for_value_range(value_range_, columnar::U32Range{next_fetch_start_, static_cast<DocId>(end)},
                                       loaded_docs_.docs);
    // A multi-valued document can end one window and start the next.
    if (last_doc) {
      while (loaded_docs_.current() == last_doc) loaded_docs_.next();
    }
    next_fetch_start_ = static_cast<DocId>(end);
    return finished;
  }

  columnar::RangeInclusive<T> value_range_;
  columnar::Column<T> column_;
  DocId next_fetch_start_ = 0;
  std::uint32_t fetch_horizon_ = DEFAULT_FETCH_HORIZON;
  VecCursor loaded_docs_;
  std::optional<DocId> last_seek_pos_opt_;
};

}  // namespace tessary::query
