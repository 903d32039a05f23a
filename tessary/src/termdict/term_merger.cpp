#include "tessary/src/termdict/term_merger.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tessary::termdict::fst_termdict {

namespace {

// Past this many segments holding a term, its segments are ordered by a
// merge sort rather than by insertion.
constexpr std::size_t INSERTION_SORT_LIMIT = 16;

}  // namespace

// `dictionaries_` is declared before `union_`, so it is ready when the
// union's initializer fills it.
TermMerger::TermMerger(std::vector<TermStreamer<fst::AlwaysMatch>> streams)
    : union_([&] {
        std::vector<std::unique_ptr<fst::Streamer>> boxed;
        boxed.reserve(streams.size());
        dictionaries_.reserve(streams.size());
        for (auto& s : streams) {
          dictionaries_.push_back(s.fst_map_);
          boxed.push_back(std::make_unique<fst::StreamWithState<fst::AlwaysMatch>>(std::move(s.stream_)));
        }
        return fst::Union(std::move(boxed));
      }()) {}

IoResult<bool> TermMerger::advance() {
  const auto item = union_.next();
  if (!item) {
    if (union_.corrupted()) {
      return quorvex::make_error(invalid_data("Fst data is corrupted: a term stream met damaged FST nodes"));
    }
    return false;
  }
  current_key_.assign(item->key.begin(), item->key.end());
  current_segment_and_term_ordinals_.assign(item->outs.begin(), item->outs.end());
  // A term is mostly in a few segments: a stable insertion sort, where
  // `std::stable_sort` would allocate a buffer for every term. A merge of
  // many segments keeps the sort that grows as n log n.
  auto& ordinals = current_segment_and_term_ordinals_;
  if (ordinals.size() > INSERTION_SORT_LIMIT) {
    std::stable_sort(ordinals.begin(), ordinals.end(),
                     [](const fst::IndexedValue& a, const fst::IndexedValue& b) { return a.index < b.index; });
    return true;
  }
  for (std::size_t i = 1; i < ordinals.size(); ++i) {
    const fst::IndexedValue moving = ordinals[i];
    std::size_t j = i;
    for (; j > 0 && moving.index < ordinals[j - 1].index; --j) ordinals[j] = ordinals[j - 1];
    ordinals[j] = moving;
  }
  return true;
}

IoResult<std::vector<std::pair<std::size_t, TermInfo>>> TermMerger::current_segment_ords_and_term_infos() const {
  std::vector<std::pair<std::size_t, TermInfo>> out;
  TRY(current_segment_ords_and_term_infos(out));
  return out;
}

IoResult<void> TermMerger::current_segment_ords_and_term_infos(std::vector<std::pair<std::size_t, TermInfo>>& out) const {
  out.clear();
  out.reserve(current_segment_and_term_ordinals_.size());
  for (const fst::IndexedValue& iv : current_segment_and_term_ordinals_) {
    ASSIGN_OR_RETURN(TermInfo info, dictionaries_[iv.index].term_info_from_ord(iv.value));
    out.emplace_back(iv.index, info);
  }
  return {};
}

}  // namespace tessary::termdict::fst_termdict
