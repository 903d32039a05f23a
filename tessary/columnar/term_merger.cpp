/*
 * Each `advance` first moves the streams that stood on the previous key and puts those with a
 * further key back into the heap. It then pops the smallest key, with its equals, into `current_`.
 * Between successful calls a stream is therefore in the heap, in `current_` or exhausted. `key`
 * reads the first stream of `current_`, so it needs an `advance` that returned true.
 */
#include "tessary/columnar/term_merger.h"

#include <algorithm>

namespace tessary::columnar {

TermMerger::TermMerger(std::vector<TermsWithSegmentOrd> streams) : streams_(std::move(streams)) {
  // Every stream starts unstarted, as if it stood on the previous key.
  current_.reserve(streams_.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
  heap_.reserve(streams_.size());
}

bool TermMerger::after(std::size_t a, std::size_t b) const {
  const auto ka = streams_[a].terms.key();
  const auto kb = streams_[b].terms.key();
  const auto order = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  if (order != 0) return order > 0;
  return streams_[a].segment_ord > streams_[b].segment_ord;
}

IoResult<bool> TermMerger::advance() {
  // The standard heap functions keep the greatest element in front, so ordering by `after` brings
  // the smallest key there.
  const auto heap_order = [this](std::size_t a, std::size_t b) { return after(a, b); };
  for (const std::size_t s : current_) {
    auto& stream = streams_[s].terms;
    if (stream.advance()) {
      heap_.push_back(s);
      std::push_heap(heap_.begin(), heap_.end(), heap_order);
    } else if (stream.error()) {
      return quorvex::make_error(*stream.error());
    }
  }
  current_.clear();
  matching_.clear();
  // With `current_` and the heap both empty, later calls return false as well.
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), heap_order);
  current_.push_back(heap_.back());
  heap_.pop_back();
  const auto key = streams_[current_.front()].terms.key();
  while (!heap_.empty()) {
    const auto next = streams_[heap_.front()].terms.key();
    if (!std::equal(key.begin(), key.end(), next.begin(), next.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), heap_order);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  for (const std::size_t s : current_) matching_.emplace_back(streams_[s].segment_ord, streams_[s].terms.term_ord());
  return true;
}

std::span<const std::uint8_t> TermMerger::key() const { return streams_[current_.front()].terms.key(); }

}  // namespace tessary::columnar
