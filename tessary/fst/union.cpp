/*
 * Merges sorted streams through a heap that holds at most one item per stream. `next` pops the
 * smallest key, gathers the outputs of the streams that share it and refills from those as it
 * goes. The slot popped first stays in `cur_slot_` and is refilled only on the following call.
 */
#include "tessary/fst/union.h"

#include <algorithm>

namespace tessary::fst {

// Reversed, since the standard heap functions keep the greatest element in front; equal keys come
// out by output, then by stream index.
bool Union::heap_after(const Slot& a, const Slot& b) {
  const int c = compare_keys(a.input, b.input);
  if (c != 0) return c > 0;
  if (a.output != b.output) return a.output > b.output;
  return a.idx > b.idx;
}

Union::Union(std::vector<std::unique_ptr<Streamer>> streams) : rdrs_(std::move(streams)) {
  heap_.reserve(rdrs_.size());
  for (std::size_t i = 0; i < rdrs_.size(); ++i) {
    Slot slot;
    slot.idx = i;
    refill(std::move(slot));
  }
}

void Union::refill(Slot slot) {
  const auto item = rdrs_[slot.idx]->next();
  // An exhausted stream puts nothing back, so the heap shrinks until `next` finds it empty.
  if (!item) return;
  slot.input.assign(item->key.begin(), item->key.end());
  slot.output = item->output;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), heap_after);
}

Union::Slot Union::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), heap_after);
  Slot slot = std::move(heap_.back());
  heap_.pop_back();
  return slot;
}

std::optional<UnionItem> Union::next() {
  if (cur_slot_) {
    Slot slot = std::move(*cur_slot_);
    cur_slot_.reset();
    refill(std::move(slot));
  }
  if (heap_.empty()) return std::nullopt;
  Slot slot = pop();
  outs_.clear();
  outs_.push_back(IndexedValue{slot.idx, slot.output.value()});
  while (!heap_.empty() && compare_keys(heap_.front().input, slot.input) == 0) {
    Slot same = pop();
    outs_.push_back(IndexedValue{same.idx, same.output.value()});
    refill(std::move(same));
  }
  cur_slot_ = std::move(slot);
  return UnionItem{cur_slot_->input, outs_};
}

bool Union::corrupted() const {
  return std::any_of(rdrs_.begin(), rdrs_.end(), [](const auto& r) { return r->corrupted(); });
}

}  // namespace tessary::fst
