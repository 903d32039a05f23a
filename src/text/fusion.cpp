#include "src/text/fusion.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "src/common/float_order.h"

namespace quorvex::text {

namespace {

// rrf_k + 1 + position, saturating at 2^64 − 1: a wrapped divisor could be
// 0 (an infinite share) or small (an inverted ranking).
float rank_divisor(std::uint64_t rrf_k, std::uint64_t position) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t r = rrf_k;
  r = r > MAX - 1 ? MAX : r + 1;
  r = r > MAX - position ? MAX : r + position;
  return static_cast<float>(r);
}

// The plain fusion keeps (id, score) pairs; the sub-score variant keeps whole
// `HybridResult`s. Both run through `fuse` below, so their scores agree.
struct PlainEntries {
  using Entry = FusedHit;
  static Entry make(std::string&& id) { return {std::move(id), 0.0F}; }
  static float& score(Entry& e) { return e.second; }
  static const std::string& id(const Entry& e) { return e.first; }
  static void semantic(Entry&, float) {}
  static void keyword(Entry&, float) {}
};

struct SubscoreEntries {
  using Entry = HybridResult;
  static Entry make(std::string&& id) { return {std::move(id), 0.0F, std::nullopt, std::nullopt}; }
  static float& score(Entry& e) { return e.score; }
  static const std::string& id(const Entry& e) { return e.id; }
  static void semantic(Entry& e, float distance) { e.semantic_score = distance; }
  static void keyword(Entry& e, float score) { e.keyword_score = score; }
};

template <class Entries>
std::vector<typename Entries::Entry> fuse(std::vector<VectorHit> vector_results, std::vector<TextHit> text_results,
                                          std::uint64_t limit, std::uint64_t rrf_k, float alpha) {
  using Entry = typename Entries::Entry;
  // Written so that NaN passes through unclamped, as std::clamp would not promise.
  const float a = alpha < 0.0F ? 0.0F : (alpha > 1.0F ? 1.0F : alpha);
  const float w = 1.0F - a;

  // Entries in first-appearance order; the map points into them. The
  // reservation covers every id, so the vector never reallocates and the
  // map's views of the ids stay valid.
  std::vector<Entry> entries;
  entries.reserve(vector_results.size() + text_results.size());
  absl::flat_hash_map<std::string_view, std::size_t> slot_of;
  slot_of.reserve(vector_results.size() + text_results.size());

  const auto entry_for = [&](std::string& id) -> Entry& {
    const auto found = slot_of.find(std::string_view(id));
    if (found != slot_of.end()) return entries[found->second];
    entries.push_back(Entries::make(std::move(id)));
    slot_of.emplace(std::string_view(Entries::id(entries.back())), entries.size() - 1);
    return entries.back();
  };

  for (std::size_t i = 0; i < vector_results.size(); ++i) {
    Entry& entry = entry_for(vector_results[i].first);
    Entries::semantic(entry, vector_results[i].second);
    const float share = (1.0F / rank_divisor(rrf_k, i)) * a;
    Entries::score(entry) = Entries::score(entry) + share;
  }
  for (std::size_t j = 0; j < text_results.size(); ++j) {
    Entry& entry = entry_for(text_results[j].id);
    Entries::keyword(entry, text_results[j].score);
    const float share = (1.0F / rank_divisor(rrf_k, j)) * w;
    Entries::score(entry) = Entries::score(entry) + share;
  }

  // Sorting small (score, position) pairs instead of the entries moves no
  // strings; the stable sort keeps first appearance among equal scores.
  struct Key {
    float score;
    std::size_t position;
  };
  std::vector<Key> order;
  order.reserve(entries.size());
  for (std::size_t p = 0; p < entries.size(); ++p) {
    order.push_back({Entries::score(entries[p]), p});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Key& x, const Key& y) { return total_less(y.score, x.score); });

  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, order.size()));
  std::vector<Entry> out;
  out.reserve(kept);
  for (std::size_t p = 0; p < kept; ++p) out.push_back(std::move(entries[order[p].position]));
  return out;
}

}  // namespace

std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::vector<VectorHit> vector_results,
                                                      std::vector<TextHit> text_results, std::uint64_t limit,
                                                      std::uint64_t rrf_k, float alpha) {
  return fuse<PlainEntries>(std::move(vector_results), std::move(text_results), limit, rrf_k, alpha);
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(std::vector<VectorHit> vector_results,
                                                                         std::vector<TextHit> text_results,
                                                                         std::uint64_t limit, std::uint64_t rrf_k,
                                                                         float alpha) {
  return fuse<SubscoreEntries>(std::move(vector_results), std::move(text_results), limit, rrf_k, alpha);
}

}  // namespace quorvex::text
