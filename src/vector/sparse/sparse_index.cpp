#include "src/vector/sparse/sparse_index.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "src/common/float_order.h"
#include "src/common/invariant.h"

namespace quorvex::sparse {
namespace {

// Ranks for the top-k selection: a higher score is better; between equal
// scores the higher slot is better. NaN scores never reach it.
bool better(const SlotScore& a, const SlotScore& b) {
  const auto by_score = candidate_distance_cmp(a.score, b.score);
  if (by_score != 0) return by_score > 0;
  return a.slot > b.slot;
}

// The k best of the entries pushed into it, in a heap of at most k + 1
// entries whose top is the worst one kept.
class TopK {
 public:
  // k comes from callers unchecked: k + 1 could wrap, and a heap reserved by
  // k alone could be huge. The heap never holds more than one entry beyond
  // the candidates, so sizing it by them changes no result.
  TopK(std::size_t k, std::size_t candidates) : keep_(std::min(k, candidates)) {
    heap_.reserve(keep_ + 1);
  }

  void push(std::uint32_t slot, float score) {
    // Weights are finite, but a dot product can still overflow to opposite
    // infinities and sum to NaN: that is no score, and ranked above every
    // number it would push a record with a true score out of the list.
    if (std::isnan(score)) return;
    const SlotScore entry{slot, score};
    // Once full, an entry no better than the worst kept would be popped
    // again at once; skipping it keeps the same survivors.
    if (!heap_.empty() && heap_.size() >= keep_ && !better(entry, heap_.front())) return;
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), better);
    if (heap_.size() > keep_) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.pop_back();
    }
  }

  std::vector<SlotScore> finish() && {
    std::stable_sort(heap_.begin(), heap_.end(), [](const SlotScore& a, const SlotScore& b) {
      return total_cmp(a.score, b.score) > 0;
    });
    return std::move(heap_);
  }

 private:
  std::size_t keep_;
  std::vector<SlotScore> heap_;
};

// A search whose walk visits at least one posting element for every this
// many slots of the slot range scores into an array indexed by slot: writing
// into it costs far less than hashing every element, and its size stays
// within a small multiple of the walk.
constexpr std::uint64_t DENSE_RANGE_PER_ELEMENT = 16;

// Per-thread score array for dense walks; between searches every entry is
// zero and `seen` is all false.
struct DenseScores {
  std::vector<float> scores;
  std::vector<std::uint8_t> seen;
};

thread_local DenseScores DENSE_SCORES;

}  // namespace

std::vector<SlotScore> top_k_from_scores(ScoreMap scores, std::size_t k) {
  if (k == 0 || scores.empty()) return {};
  TopK top(k, scores.size());
  for (const auto& [slot, score] : scores) top.push(slot, score);
  return std::move(top).finish();
}

void SparseIndex::insert(std::uint32_t slot, const SparseVector& vector) {
  if (vectors_.contains(slot)) remove(slot);
  const auto indices = vector.indices();
  const auto values = vector.values();
  const std::size_t n = std::min(indices.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    postings_[indices[i]].elements.push_back(PostingElement{slot, values[i]});
  }
  if (n > 0) note_slot(slot);
  vectors_.insert_or_assign(slot, vector);
}

void SparseIndex::remove(std::uint32_t slot) {
  const auto found = vectors_.find(slot);
  if (found == vectors_.end()) return;
  const SparseVector vector = std::move(found->second);
  vectors_.erase(found);
  for (const std::uint32_t dimension : vector.indices()) {
    const auto list = postings_.find(dimension);
    if (list == postings_.end()) continue;
    auto& elements = list->second.elements;
    std::erase_if(elements, [slot](const PostingElement& e) { return e.id == slot; });
    if (elements.empty()) postings_.erase(list);
  }
}

void SparseIndex::remap_slot(std::uint32_t old_slot, std::uint32_t new_slot) {
  if (old_slot == new_slot) return;
  const auto found = vectors_.find(old_slot);
  if (found == vectors_.end()) return;
  SparseVector vector = std::move(found->second);
  vectors_.erase(found);
  // Stale postings of a vector already at `new_slot` would otherwise survive
  // beside the moved ones with nothing left to remove them.
  remove(new_slot);
  for (const std::uint32_t dimension : vector.indices()) {
    const auto list = postings_.find(dimension);
    if (list == postings_.end()) continue;
    auto& elements = list->second.elements;
    const auto first = std::find_if(elements.begin(), elements.end(),
                                    [old_slot](const PostingElement& e) { return e.id == old_slot; });
    if (first != elements.end()) {
      first->id = new_slot;
      note_slot(new_slot);
    }
  }
  vectors_.insert_or_assign(new_slot, std::move(vector));
}

void SparseIndex::compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new) {
  SlotMap<PostingList> postings;
  postings.reserve(postings_.size());
  std::uint64_t bound = 0;
  for (auto& [dimension, list] : postings_) {
    PostingList kept;
    for (const PostingElement& element : list.elements) {
      const auto moved = old_to_new.find(element.id);
      if (moved == old_to_new.end()) continue;
      kept.elements.push_back(PostingElement{moved->second, element.weight});
      bound = std::max<std::uint64_t>(bound, std::uint64_t{moved->second} + 1);
    }
    if (!kept.elements.empty()) postings.insert_or_assign(dimension, std::move(kept));
  }
  SlotMap<SparseVector> vectors;
  vectors.reserve(std::min(vectors_.size(), old_to_new.size()));
  for (auto& [slot, vector] : vectors_) {
    const auto moved = old_to_new.find(slot);
    if (moved != old_to_new.end()) vectors.insert_or_assign(moved->second, std::move(vector));
  }
  postings_ = std::move(postings);
  vectors_ = std::move(vectors);
  slot_bound_ = bound;
}

template <class Accept>
std::vector<SlotScore> SparseIndex::search_with(const SparseVector& query, std::size_t k,
                                                std::size_t max_candidates, Accept accept) const {
  const auto indices = query.indices();
  const auto values = query.values();
  const std::size_t n = std::min(indices.size(), values.size());
  struct Term {
    const PostingList* list;
    float weight;
  };
  std::vector<Term> terms;
  terms.reserve(n);
  std::uint64_t touched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto list = postings_.find(indices[i]);
    if (list == postings_.end()) continue;
    terms.push_back(Term{&list->second, values[i]});
    touched += list->second.elements.size();
  }
  if (touched == 0) return {};

  if (slot_bound_ / DENSE_RANGE_PER_ELEMENT <= touched) {
    DenseScores& dense = DENSE_SCORES;
    const auto bound = static_cast<std::size_t>(slot_bound_);
    if (dense.scores.size() < bound) {
      dense.scores.resize(bound, 0.0f);
      dense.seen.resize(bound, 0);
    }
    float* scores = dense.scores.data();
    std::uint8_t* seen = dense.seen.data();
    std::size_t candidates = 0;
    for (const Term& term : terms) {
      for (const PostingElement& element : term.list->elements) {
        const std::uint32_t slot = element.id;
        if (!accept(slot)) continue;
        check_invariant(slot < bound, "SparseIndex: posting element beyond the slot bound");
        candidates += seen[slot] ^ 1u;
        seen[slot] = 1;
        scores[slot] += element.weight * term.weight;
      }
    }
    // The array is scanned rather than a list of touched slots kept: a
    // branch-free walk is faster, and the range is at most a small multiple
    // of the walk.
    TopK top(k, candidates);
    for (std::size_t slot = 0; slot < bound; ++slot) {
      if (seen[slot] == 0) continue;
      top.push(static_cast<std::uint32_t>(slot), scores[slot]);
      scores[slot] = 0.0f;
      seen[slot] = 0;
    }
    return std::move(top).finish();
  }

  ScoreMap scores;
  scores.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(touched, max_candidates)));
  for (const Term& term : terms) {
    for (const PostingElement& element : term.list->elements) {
      if (!accept(element.id)) continue;
      scores[element.id] += element.weight * term.weight;
    }
  }
  return top_k_from_scores(std::move(scores), k);
}

std::vector<SlotScore> SparseIndex::search(const SparseVector& query, std::size_t k) const {
  if (k == 0 || vectors_.empty()) return {};
  return search_with(query, k, vectors_.size(), [](std::uint32_t) { return true; });
}

std::vector<SlotScore> SparseIndex::search_filtered(const SparseVector& query, std::size_t k,
                                                    const RoaringBitmap& allowed) const {
  if (k == 0 || vectors_.empty()) return {};
  const std::size_t max_candidates =
      std::min<std::uint64_t>(vectors_.size(), allowed.cardinality());
  return search_with(query, k, max_candidates,
                     [&allowed](std::uint32_t slot) { return allowed.contains(slot); });
}

const SparseVector* SparseIndex::vector(std::uint32_t slot) const {
  const auto found = vectors_.find(slot);
  return found == vectors_.end() ? nullptr : &found->second;
}

const PostingList* SparseIndex::posting_list(std::uint32_t dimension) const {
  const auto found = postings_.find(dimension);
  return found == postings_.end() ? nullptr : &found->second;
}

}  // namespace quorvex::sparse
