#include "src/vector/sparse/sparse_index.h"

#include <algorithm>
#include <utility>

#include "src/common/float_order.h"

namespace quorvex::sparse {
namespace {

// Ranks for the top-k selection: a higher score is better, every NaN above
// every number; between equal scores the higher slot is better.
bool better(const SlotScore& a, const SlotScore& b) {
  const auto by_score = candidate_distance_cmp(a.score, b.score);
  if (by_score != 0) return by_score > 0;
  return a.slot > b.slot;
}

}  // namespace

std::vector<SlotScore> top_k_from_scores(ScoreMap scores, std::size_t k) {
  if (k == 0 || scores.empty()) return {};
  // k comes from callers unchecked: k + 1 could wrap, and a heap reserved
  // by k alone could be huge. The heap never holds more than one entry
  // beyond the candidates, so sizing it by them changes no result.
  const std::size_t keep = std::min(k, scores.size());
  std::vector<SlotScore> heap;
  heap.reserve(keep + 1);
  // With `better` as the heap's order its top is the worst entry kept.
  for (const auto& [slot, score] : scores) {
    heap.push_back(SlotScore{slot, score});
    std::push_heap(heap.begin(), heap.end(), better);
    if (heap.size() > keep) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.pop_back();
    }
  }
  std::stable_sort(heap.begin(), heap.end(), [](const SlotScore& a, const SlotScore& b) {
    return total_cmp(a.score, b.score) > 0;
  });
  return heap;
}

void SparseIndex::insert(std::uint32_t slot, const SparseVector& vector) {
  if (vectors_.contains(slot)) remove(slot);
  const auto indices = vector.indices();
  const auto values = vector.values();
  const std::size_t n = std::min(indices.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    postings_[indices[i]].elements.push_back(PostingElement{slot, values[i]});
  }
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
    if (first != elements.end()) first->id = new_slot;
  }
  vectors_.insert_or_assign(new_slot, std::move(vector));
}

void SparseIndex::compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new) {
  SlotMap<PostingList> postings;
  postings.reserve(postings_.size());
  for (auto& [dimension, list] : postings_) {
    PostingList kept;
    for (const PostingElement& element : list.elements) {
      const auto moved = old_to_new.find(element.id);
      if (moved != old_to_new.end()) kept.elements.push_back(PostingElement{moved->second, element.weight});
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
}

template <class Accept>
ScoreMap SparseIndex::score(const SparseVector& query, std::size_t max_candidates,
                            Accept accept) const {
  const auto indices = query.indices();
  const auto values = query.values();
  const std::size_t n = std::min(indices.size(), values.size());
  struct Term {
    const PostingList* list;
    float weight;
  };
  std::vector<Term> terms;
  terms.reserve(n);
  std::size_t touched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto list = postings_.find(indices[i]);
    if (list == postings_.end()) continue;
    terms.push_back(Term{&list->second, values[i]});
    touched += list->second.elements.size();
  }
  ScoreMap scores;
  scores.reserve(std::min(touched, max_candidates));
  for (const Term& term : terms) {
    for (const PostingElement& element : term.list->elements) {
      if (!accept(element.id)) continue;
      scores[element.id] += element.weight * term.weight;
    }
  }
  return scores;
}

std::vector<SlotScore> SparseIndex::search(const SparseVector& query, std::size_t k) const {
  if (k == 0 || vectors_.empty()) return {};
  return top_k_from_scores(score(query, vectors_.size(), [](std::uint32_t) { return true; }), k);
}

std::vector<SlotScore> SparseIndex::search_filtered(const SparseVector& query, std::size_t k,
                                                    const RoaringBitmap& allowed) const {
  if (k == 0 || vectors_.empty()) return {};
  const std::size_t max_candidates =
      std::min<std::uint64_t>(vectors_.size(), allowed.cardinality());
  return top_k_from_scores(
      score(query, max_candidates, [&allowed](std::uint32_t slot) { return allowed.contains(slot); }),
      k);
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
