#include "src/vector/hnsw/neighbor_selection.h"

#include <algorithm>
#include <cmath>

#include "src/common/float_order.h"
#include "src/distance/metric.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/rows_distance.h"

namespace quorvex::hnsw {

namespace {

std::vector<std::uint32_t> hit_ids(std::span<const LayerHit> hits) {
  std::vector<std::uint32_t> ids;
  ids.reserve(hits.size());
  for (const LayerHit& h : hits) ids.push_back(h.first);
  return ids;
}

// The a-side of `distance_between_cmp`, prepared once so the heuristic can
// compare one candidate against every selected node without redoing it.
class NodeDistanceSource {
 public:
  static Result<NodeDistanceSource, HNSWError> for_node(const HNSWIndex& index, std::uint32_t a) {
    NodeDistanceSource source(index);
    const NodeStorage& storage = index.storage();
    if (!storage.is_sq8()) {
      source.vector_ = storage.vector(a);
      if (index.distance_fn() == Metric::Cosine && a < storage.cosine_norms().size()) {
        source.a_norm_ = storage.cosine_norms()[a];
      }
      return source;
    }
    std::optional<std::vector<float>> va = storage.get_dequantized(a);
    if (!va.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{a}));
    source.owned_ = std::move(*va);
    source.vector_ = source.owned_;
    if (storage.sq8_trained()) source.prep_ = storage.prepare_query(source.vector_);
    return source;
  }

  Result<float, HNSWError> distance_to(std::uint32_t b) const {
    const NodeStorage& storage = index_->storage();
    if (!storage.is_sq8()) {
      // Both kept norms give the bits `cosine_distance` computes from the
      // two vectors, with one pass over them instead of three.
      const std::span<const float> norms = storage.cosine_norms();
      if (a_norm_.has_value() && b < norms.size()) {
        return distance::cosine_from_dot(distance::dot_product(vector_, storage.vector(b)), *a_norm_,
                                         norms[b]);
      }
      return distance::distance_for_comparison(index_->distance_fn(), vector_, storage.vector(b));
    }
    if (prep_.has_value()) {
      if (const std::optional<float> d = storage.distance_sq8(*prep_, b)) return *d;
    }
    const std::optional<std::vector<float>> vb = storage.get_dequantized(b);
    if (!vb.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{b}));
    return distance::distance_for_comparison(index_->distance_fn(), vector_, *vb);
  }

 private:
  explicit NodeDistanceSource(const HNSWIndex& index) : index_(&index) {}

  const HNSWIndex* index_;
  std::vector<float> owned_;
  std::span<const float> vector_;
  std::optional<QueryPrep> prep_;
  // Cosine on float storage: node a's kept norm.
  std::optional<float> a_norm_;
};

// Candidates by distance, NaN last; ties keep the order this sort leaves them
// in, which the stored graphs depend on.
void sort_hits(std::vector<LayerHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const LayerHit& a, const LayerHit& b) {
    return total_less_nan_last(a.second, b.second);
  });
}

// Buffers of the heuristics, one set per thread for the thread's life: an
// insert re-selects up to one full list per neighbour, and allocating these
// anew each time cost more than the selection's bookkeeping.
struct HeuristicScratch {
  // The kept nodes of the selection running now: their vectors and norms.
  std::vector<const float*> selected_rows;
  std::vector<float> selected_norms;
  std::vector<std::uint32_t> pruned;
  // A list measured against one vector before the selection: its rows,
  // norms, distances and the ranking they give.
  std::vector<const float*> rows;
  std::vector<float> norms;
  std::vector<float> distances;
  std::vector<LayerHit> ranked;
  // A re-selection after one new link: the kept nodes that the list's last
  // selection did not keep.
  std::vector<std::uint32_t> fresh_ids;
  std::vector<const float*> fresh_rows;
  std::vector<float> fresh_norms;
  // Which entries of `distances` are measured.
  std::vector<std::uint8_t> measured;
  // The new link's distances to the entries kept last time.
  std::vector<float> to_added;
};

thread_local HeuristicScratch HEURISTIC_SCRATCH;

// The calling thread's buffers. The empty asm keeps the compiler from
// recomputing the thread-local address at every use inside the module.
HeuristicScratch& this_thread_heuristic_scratch() {
  HeuristicScratch* scratch = &HEURISTIC_SCRATCH;
  asm("" : "+r"(scratch));
  return *scratch;
}

// Float storage: where node ids' vectors and Cosine norms come from, the
// pending node's included. Every distance it gives has the bits
// `distance_cmp` and `NodeDistanceSource::distance_to` give for the pair (the
// rows kernels round exactly as the one-pair kernels, and √(v·v) through the
// dot kernel is the norm the cosine distance computes).
class FloatSource {
 public:
  // With `pending`, its id reads the pending node's floats and norm.
  explicit FloatSource(const HNSWIndex& index, const PendingNode* pending = nullptr)
      : storage_(index.storage()),
        metric_(index.distance_fn()),
        pending_(pending),
        known_(pending != nullptr ? pending->distances : nullptr) {}

  [[nodiscard]] Metric metric() const { return metric_; }

  // Whether the pending node's distances may be known; then `is_pending`
  // and `known_distance` answer.
  [[nodiscard]] bool knows_pending() const { return known_ != nullptr; }
  [[nodiscard]] bool is_pending(std::uint32_t id) const {
    return known_ != nullptr && id == pending_->id;
  }
  // The distance between the pending node and node `id` as the insert's
  // searches measured it (the same bits as measuring it here, from either
  // side), when they did.
  [[nodiscard]] bool known_distance(std::uint32_t id, float& d) const {
    return known_ != nullptr && known_->find(id, d);
  }

  [[nodiscard]] const float* row_of(std::uint32_t id) const {
    if (pending_ != nullptr && id == pending_->id) return pending_->vector.data();
    return storage_.vector(id).data();
  }

  // The norm a Cosine distance divides by for node id's vector.
  [[nodiscard]] float norm_of(std::uint32_t id) const {
    if (pending_ != nullptr && id == pending_->id) return pending_->cosine_norm;
    const std::span<const float> kept = storage_.cosine_norms();
    if (id < kept.size()) return kept[id];
    return vector_norm(storage_.vector(id));
  }
  [[nodiscard]] static float vector_norm(std::span<const float> v) {
    return std::sqrt(distance::dot_product(v, v));
  }

  // out[i] ← the comparison distance from `a` (norm `a_norm`, read under
  // Cosine only) to rows[i] (norms[i]), for i < count.
  void measure(std::span<const float> a, float a_norm, const float* const* rows, const float* norms,
               std::size_t count, float* out) const {
    measure_rows(metric_, a, a_norm, std::span<const float* const>(rows, count),
                 [&](std::size_t i) { return norms[i]; }, std::span<float>(out, count));
  }

  [[nodiscard]] std::size_t dimensions() const { return storage_.dimensions(); }

 private:
  const NodeStorage& storage_;
  Metric metric_;
  const PendingNode* pending_;
  const PendingDistances* known_;
};

// No kept node is the pending one.
constexpr std::size_t NO_PENDING = SIZE_MAX;

// Whether one of `count` kept rows prunes the candidate (row `v`, norm
// `v_norm`, at `d_c` from the list's owner), measured four per kernel call;
// with `first_alone`, the first row is measured alone before the others,
// since it is the one that most often decides. Any pruning one decides, as
// one at a time would.
bool measured_closer(const FloatSource& source, std::span<const float> v, float v_norm, float d_c,
                     const float* const* rows, const float* norms, std::size_t count,
                     bool first_alone) {
  float to_kept[4];
  std::size_t start = 0;
  if (first_alone && count > 0) {
    source.measure(v, v_norm, rows, norms, 1, to_kept);
    if (prunes(to_kept[0], d_c, source.metric())) return true;
    start = 1;
  }
  for (; start < count; start += 4) {
    const std::size_t n = std::min<std::size_t>(4, count - start);
    source.measure(v, v_norm, rows + start, norms + start, n, to_kept);
    for (std::size_t i = 0; i < n; ++i) {
      if (prunes(to_kept[i], d_c, source.metric())) return true;
    }
  }
  return false;
}

// The candidate is the pending node: its distance to each kept node is
// read where the searches measured it, and the rest measured four at a time.
bool pending_dominated(const FloatSource& source, std::span<const float> v, float v_norm, float d_c,
                       const std::uint32_t* ids, const float* const* rows, const float* norms,
                       std::size_t count) {
  const float* missed_rows[4];
  float missed_norms[4];
  std::size_t missed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    float d = 0.0f;
    if (source.known_distance(ids[k], d)) {
      if (prunes(d, d_c, source.metric())) return true;
      continue;
    }
    missed_rows[missed] = rows[k];
    missed_norms[missed] = norms[k];
    if (++missed == 4) {
      if (measured_closer(source, v, v_norm, d_c, missed_rows, missed_norms, missed, false)) {
        return true;
      }
      missed = 0;
    }
  }
  return measured_closer(source, v, v_norm, d_c, missed_rows, missed_norms, missed, false);
}

// Whether a kept node (ids, rows and norms alike) prunes the candidate `c`
// (row `v`, norm `v_norm`, at `d_c` from the list's owner). `pending_at` is where the pending node sits among the
// kept ones (NO_PENDING when it is not): a distance to it, or from it as
// the candidate, is read where the insert's searches measured it.
bool dominated_by_kept(const FloatSource& source, std::uint32_t c, std::span<const float> v,
                       float v_norm, float d_c, const std::uint32_t* ids, const float* const* rows,
                       const float* norms, std::size_t count, std::size_t pending_at) {
  if (count == 0) return false;
  if (source.is_pending(c)) {
    return pending_dominated(source, v, v_norm, d_c, ids, rows, norms, count);
  }
  float to_pending = 0.0f;
  if (pending_at < count && source.known_distance(c, to_pending)) {
    if (prunes(to_pending, d_c, source.metric())) return true;
    return measured_closer(source, v, v_norm, d_c, rows, norms, pending_at, true) ||
           measured_closer(source, v, v_norm, d_c, rows + pending_at + 1, norms + pending_at + 1,
                           count - pending_at - 1, pending_at == 0);
  }
  return measured_closer(source, v, v_norm, d_c, rows, norms, count, true);
}

// Appends the pruned candidates, in ranking order, until m ids are chosen.
void back_fill(Selection& selection, std::span<const std::uint32_t> pruned, std::size_t m) {
  selection.kept = selection.ids.size();
  for (const std::uint32_t p : pruned) {
    if (selection.ids.size() >= m) break;
    selection.ids.push_back(p);
  }
}

// An empty selection of at most m ids, with the kept set's buffers emptied.
Selection start_selection(HeuristicScratch& scratch, std::size_t m) {
  scratch.selected_rows.clear();
  scratch.selected_norms.clear();
  scratch.pruned.clear();
  Selection selection;
  selection.ids.reserve(m);
  return selection;
}

// The heuristic over float storage.
Selection select_float_heuristic(const HNSWIndex& index, std::span<const LayerHit> candidates,
                                 std::size_t m, const PendingNode* pending) {
  const FloatSource source(index, pending);
  const bool cosine = source.metric() == Metric::Cosine;
  HeuristicScratch& scratch = this_thread_heuristic_scratch();
  Selection selection = start_selection(scratch, m);
  std::vector<const float*>& rows = scratch.selected_rows;
  std::vector<float>& norms = scratch.selected_norms;
  std::vector<std::uint32_t>& pruned = scratch.pruned;
  const std::size_t dims = source.dimensions();
  std::size_t pending_at = NO_PENDING;
  for (const auto& [c, d_c] : candidates) {
    if (selection.ids.size() >= m) {
      pruned.push_back(c);
      continue;
    }
    const float* v_row = source.row_of(c);
    const float v_norm = cosine ? source.norm_of(c) : 0.0f;
    if (dominated_by_kept(source, c, std::span<const float>(v_row, dims), v_norm, d_c,
                          selection.ids.data(), rows.data(), norms.data(), rows.size(),
                          pending_at)) {
      pruned.push_back(c);
    } else {
      if (source.is_pending(c)) pending_at = rows.size();
      selection.ids.push_back(c);
      rows.push_back(v_row);
      norms.push_back(v_norm);
    }
  }
  back_fill(selection, pruned, m);
  return selection;
}

// Whether the ranked distances ascend strictly, free of NaN: then no sort
// could have ordered them otherwise.
bool strictly_ascending(std::span<const LayerHit> ranked) {
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (std::isnan(ranked[i].second) || (i > 0 && !(ranked[i - 1].second < ranked[i].second))) {
      return false;
    }
  }
  return true;
}

// The distances from a list's owner to the list's entries, each measured
// when first asked for.
class OwnerDistances {
 public:
  // With `owner_node`, the owner's distance to a pending node last in `ids`
  // is read where the insert's searches measured it, when they did.
  OwnerDistances(const FloatSource& source, std::span<const float> owner,
                 std::span<const std::uint32_t> ids, HeuristicScratch& scratch,
                 std::optional<std::uint32_t> owner_node)
      : source_(source),
        owner_(owner),
        owner_norm_(source.metric() == Metric::Cosine ? FloatSource::vector_norm(owner) : 0.0f),
        ids_(ids),
        scratch_(scratch) {
    scratch_.distances.assign(ids.size(), 0.0f);
    scratch_.measured.assign(ids.size(), 0);
    float d = 0.0f;
    if (owner_node.has_value() && !ids.empty() && source.is_pending(ids.back()) &&
        source.known_distance(*owner_node, d)) {
      scratch_.distances.back() = d;
      scratch_.measured.back() = 1;
    }
  }

  // Whether the last entry's distance is known without measuring it.
  [[nodiscard]] bool last_known() const {
    return !scratch_.measured.empty() && scratch_.measured.back() != 0;
  }

  float at(std::size_t i) {
    if (scratch_.measured[i] == 0) measure(i, i + 1);
    return scratch_.distances[i];
  }

  // Measures entries i and j in one batch, unless either is measured
  // already (`at` then measures the other alone).
  void measure_two(std::size_t i, std::size_t j) {
    if (scratch_.measured[i] != 0 || scratch_.measured[j] != 0) return;
    const bool cosine = source_.metric() == Metric::Cosine;
    const float* rows[2] = {source_.row_of(ids_[i]), source_.row_of(ids_[j])};
    const float norms[2] = {cosine ? source_.norm_of(ids_[i]) : 0.0f,
                            cosine ? source_.norm_of(ids_[j]) : 0.0f};
    float out[2];
    source_.measure(owner_, owner_norm_, rows, norms, 2, out);
    scratch_.distances[i] = out[0];
    scratch_.distances[j] = out[1];
    scratch_.measured[i] = 1;
    scratch_.measured[j] = 1;
  }

  // Measures entries [begin, end) in one batch.
  void measure(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const bool cosine = source_.metric() == Metric::Cosine;
    scratch_.rows.clear();
    scratch_.norms.clear();
    for (std::size_t i = begin; i < end; ++i) {
      scratch_.rows.push_back(source_.row_of(ids_[i]));
      scratch_.norms.push_back(cosine ? source_.norm_of(ids_[i]) : 0.0f);
    }
    source_.measure(owner_, owner_norm_, scratch_.rows.data(), scratch_.norms.data(), end - begin,
                    scratch_.distances.data() + begin);
    std::fill(scratch_.measured.begin() + static_cast<std::ptrdiff_t>(begin),
              scratch_.measured.begin() + static_cast<std::ptrdiff_t>(end), 1);
  }

  // out[i] ← the distance from `from` (norm `from_norm`) to entry begin + i
  // of the run the last `measure` call measured, for i < count (at most the
  // run's length), without gathering its rows again.
  void measure_run_from(std::span<const float> from, float from_norm, std::size_t count,
                        float* out) const {
    source_.measure(from, from_norm, scratch_.rows.data(), scratch_.norms.data(), count, out);
  }

  // In each of two strictly ascending runs, the first entry not closer than
  // `d`, by binary searches run side by side: each step measures one entry
  // of each run in one kernel call, so their loads overlap.
  std::pair<std::size_t, std::size_t> first_not_below(std::pair<std::size_t, std::size_t> run_a,
                                                      std::pair<std::size_t, std::size_t> run_b,
                                                      float d) {
    auto [lo_a, hi_a] = run_a;
    auto [lo_b, hi_b] = run_b;
    while (lo_a < hi_a || lo_b < hi_b) {
      const std::size_t mid_a = lo_a + (hi_a - lo_a) / 2;
      const std::size_t mid_b = lo_b + (hi_b - lo_b) / 2;
      if (lo_a < hi_a && lo_b < hi_b) {
        measure_two(mid_a, mid_b);
      }
      if (lo_a < hi_a) {
        if (at(mid_a) < d) {
          lo_a = mid_a + 1;
        } else {
          hi_a = mid_a;
        }
      }
      if (lo_b < hi_b) {
        if (at(mid_b) < d) {
          lo_b = mid_b + 1;
        } else {
          hi_b = mid_b;
        }
      }
    }
    return {lo_a, lo_b};
  }

 private:
  const FloatSource& source_;
  std::span<const float> owner_;
  float owner_norm_;
  std::span<const std::uint32_t> ids_;
  HeuristicScratch& scratch_;
};

// Re-selects a list that the heuristic selected before, after one new link:
// `ids` is the list as written, its first `prior_kept` entries the ones kept
// then and the rest the back-fill, each part in ranking order, followed by
// the new link. The list is only remembered when its ranking had no tie and
// no NaN, so both parts ascend strictly by distance to the owner and no two
// entries are equally far.
//
// A candidate's fate depends only on the kept candidates ranked before it
// (pruned ones never decide anything), so the entries ranked before the new
// link are decided as last time, and finding where it ranks takes a binary
// search in each part. When the new link is pruned nothing else changes.
// When it is kept, an entry kept last time can only be pruned by a kept
// node it was not measured against then (the new link, or an entry pruned
// last time and kept now), and an entry pruned last time stays pruned while
// every entry kept last time ahead of it is kept again, since whatever
// pruned it then is still kept. So only the kept part is measured, against
// the new link, up to the first entry that changes; from there on all is
// decided in ranking order, an entry pruned last time against every kept
// node. The result is the full heuristic's, id for id. None when the new
// link ties with an entry or is NaN away: the caller ranks everything with
// the sort.
std::optional<Selection> reselect_after_link(const FloatSource& source,
                                             std::span<const float> owner,
                                             std::span<const std::uint32_t> ids,
                                             std::size_t prior_kept, std::size_t m,
                                             std::optional<std::uint32_t> owner_node) {
  const std::size_t added = ids.size() - 1;
  if (prior_kept == 0 || prior_kept > added) return std::nullopt;
  HeuristicScratch& scratch = this_thread_heuristic_scratch();
  OwnerDistances distances(source, owner, ids, scratch, owner_node);
  const float d_added = distances.at(added);
  if (std::isnan(d_added)) return std::nullopt;
  const auto [kept_after, pruned_after] =
      distances.first_not_below({0, prior_kept}, {prior_kept, added}, d_added);
  if ((kept_after < prior_kept && !(d_added < distances.at(kept_after))) ||
      (pruned_after < added && !(d_added < distances.at(pruned_after)))) {
    return std::nullopt;
  }

  const bool cosine = source.metric() == Metric::Cosine;
  const auto row = [&](std::size_t i) { return std::span<const float>(source.row_of(ids[i]), source.dimensions()); };
  const auto norm = [&](std::size_t i) { return cosine ? source.norm_of(ids[i]) : 0.0f; };
  Selection selection = start_selection(scratch, m);
  std::vector<const float*>& rows = scratch.selected_rows;
  std::vector<float>& norms = scratch.selected_norms;
  std::vector<std::uint32_t>& pruned = scratch.pruned;
  for (std::size_t i = 0; i < kept_after; ++i) {
    selection.ids.push_back(ids[i]);
    rows.push_back(row(i).data());
    norms.push_back(norm(i));
  }
  pruned.insert(pruned.end(), ids.begin() + static_cast<std::ptrdiff_t>(prior_kept),
                ids.begin() + static_cast<std::ptrdiff_t>(pruned_after));

  const bool added_kept =
      selection.ids.size() < m &&
      !dominated_by_kept(source, ids[added], row(added), norm(added), d_added, selection.ids.data(),
                         rows.data(), norms.data(), rows.size(), NO_PENDING);
  if (!added_kept) {
    pruned.push_back(ids[added]);
    selection.ids.insert(selection.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(kept_after),
                         ids.begin() + static_cast<std::ptrdiff_t>(prior_kept));
    pruned.insert(pruned.end(), ids.begin() + static_cast<std::ptrdiff_t>(pruned_after),
                  ids.begin() + static_cast<std::ptrdiff_t>(added));
    back_fill(selection, pruned, m);
    return selection;
  }

  const std::size_t pending_at = source.is_pending(ids[added]) ? rows.size() : NO_PENDING;
  selection.ids.push_back(ids[added]);
  rows.push_back(row(added).data());
  norms.push_back(norm(added));
  std::vector<std::uint32_t>& fresh_ids = scratch.fresh_ids;
  std::vector<const float*>& fresh_rows = scratch.fresh_rows;
  std::vector<float>& fresh_norms = scratch.fresh_norms;
  fresh_ids.assign(1, ids[added]);
  fresh_rows.assign(1, rows.back());
  fresh_norms.assign(1, norms.back());
  const std::size_t fresh_pending_at = pending_at == NO_PENDING ? NO_PENDING : 0;
  // Until an entry kept last time is pruned, every entry pruned last time
  // still has the kept node that pruned it then, and stays pruned unmeasured;
  // an entry kept last time is measured against the new link only.
  // Those entries' distances to the new link are measured in one batch from
  // the new link's side, which gives the same bits: every kernel is
  // symmetric in its two vectors.
  distances.measure(kept_after, prior_kept);
  const std::size_t rechecked = std::min(prior_kept - kept_after, m - std::min(m, selection.ids.size()));
  std::vector<float>& to_added = scratch.to_added;
  to_added.resize(rechecked);
  if (pending_at == NO_PENDING) {
    distances.measure_run_from(row(added), norm(added), rechecked, to_added.data());
  } else {
    // The pending node's distances, read where the searches measured them.
    for (std::size_t i = 0; i < rechecked; ++i) {
      const std::size_t e = kept_after + i;
      if (source.known_distance(ids[e], to_added[i])) continue;
      const float* e_row = row(e).data();
      const float e_norm = norm(e);
      source.measure(row(added), norm(added), &e_row, &e_norm, 1, &to_added[i]);
    }
  }
  std::size_t a = kept_after;
  for (; a < prior_kept; ++a) {
    if (selection.ids.size() >= m || prunes(to_added[a - kept_after], distances.at(a), source.metric())) break;
    selection.ids.push_back(ids[a]);
    rows.push_back(row(a).data());
    norms.push_back(norm(a));
  }
  std::size_t b = pruned_after;
  if (a == prior_kept) {
    pruned.insert(pruned.end(), ids.begin() + static_cast<std::ptrdiff_t>(b),
                  ids.begin() + static_cast<std::ptrdiff_t>(added));
    back_fill(selection, pruned, m);
    return selection;
  }
  // From the first such entry on, everything is decided in ranking order.
  const float d_first_change = distances.at(a);
  const std::size_t unchanged_end = distances.first_not_below({b, added}, {0, 0}, d_first_change).first;
  if (unchanged_end < added && !(d_first_change < distances.at(unchanged_end))) return std::nullopt;
  pruned.insert(pruned.end(), ids.begin() + static_cast<std::ptrdiff_t>(b),
                ids.begin() + static_cast<std::ptrdiff_t>(unchanged_end));
  b = unchanged_end;
  distances.measure(b, added);
  while (a < prior_kept || b < added) {
    std::size_t i = 0;
    if (b >= added || (a < prior_kept && distances.at(a) < distances.at(b))) {
      i = a++;
    } else {
      i = b++;
    }
    if (selection.ids.size() >= m) {
      pruned.push_back(ids[i]);
      continue;
    }
    const bool was_kept = i < prior_kept;
    const float d_i = distances.at(i);
    const bool is_dominated =
        was_kept ? dominated_by_kept(source, ids[i], row(i), norm(i), d_i, fresh_ids.data(),
                                     fresh_rows.data(), fresh_norms.data(), fresh_rows.size(),
                                     fresh_pending_at)
                 : dominated_by_kept(source, ids[i], row(i), norm(i), d_i, selection.ids.data(),
                                     rows.data(), norms.data(), rows.size(), pending_at);
    if (is_dominated) {
      pruned.push_back(ids[i]);
      continue;
    }
    selection.ids.push_back(ids[i]);
    rows.push_back(row(i).data());
    norms.push_back(norm(i));
    if (!was_kept) {
      fresh_ids.push_back(ids[i]);
      fresh_rows.push_back(rows.back());
      fresh_norms.push_back(norms.back());
    }
  }
  back_fill(selection, pruned, m);
  return selection;
}

}  // namespace

float cosine_vector_norm(std::span<const float> v) { return FloatSource::vector_norm(v); }

Result<std::vector<std::uint32_t>, HNSWError> select_neighbors_heuristic_with_distances(
    const HNSWIndex& index, std::span<const LayerHit> candidates, std::size_t m,
    const PendingNode* pending) {
  if (candidates.size() <= m) return hit_ids(candidates);
  if (!index.storage().is_sq8()) return select_float_heuristic(index, candidates, m, pending).ids;
  std::vector<std::uint32_t> selected;
  std::vector<std::uint32_t> pruned;
  selected.reserve(m);
  for (const auto& [c, d_c] : candidates) {
    if (selected.size() >= m) {
      pruned.push_back(c);
      continue;
    }
    bool dominated = false;
    if (!selected.empty()) {
      ASSIGN_OR_RETURN(const NodeDistanceSource source, NodeDistanceSource::for_node(index, c));
      for (const std::uint32_t s : selected) {
        ASSIGN_OR_RETURN(const float d_cs, source.distance_to(s));
        if (prunes(d_cs, d_c, index.distance_fn())) {
          dominated = true;
          break;
        }
      }
    }
    if (dominated) {
      pruned.push_back(c);
    } else {
      selected.push_back(c);
    }
  }
  for (const std::uint32_t p : pruned) {
    if (selected.size() >= m) break;
    selected.push_back(p);
  }
  return selected;
}

Selection reselect_float_list(const HNSWIndex& index, std::span<const std::uint32_t> ids,
                              std::size_t m, std::span<const float> owner,
                              const PendingNode* pending, std::size_t prior_kept,
                              std::optional<std::uint32_t> owner_node) {
  const FloatSource source(index, pending);
  if (prior_kept > 0 && !ids.empty()) {
    std::optional<Selection> again =
        reselect_after_link(source, owner, ids, prior_kept, m, owner_node);
    if (again.has_value()) return std::move(*again);
  }
  HeuristicScratch& scratch = this_thread_heuristic_scratch();
  OwnerDistances distances(source, owner, ids, scratch, owner_node);
  distances.measure(0, ids.size() - (distances.last_known() ? 1 : 0));
  std::vector<LayerHit>& ranked = scratch.ranked;
  ranked.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) ranked.emplace_back(ids[i], scratch.distances[i]);
  sort_hits(ranked);
  Selection selection = select_float_heuristic(index, ranked, m, pending);
  // A ranking with ties depends on the order the sort met them in: such a
  // list is decided in full again next time.
  if (!strictly_ascending(ranked)) selection.kept = 0;
  return selection;
}

Result<std::vector<std::uint32_t>, HNSWError> select_neighbors_heuristic(
    const HNSWIndex& index, std::span<const std::uint32_t> ids, std::size_t m,
    std::span<const float> query, const PendingNode* pending) {
  if (ids.size() <= m) return std::vector<std::uint32_t>(ids.begin(), ids.end());
  if (!index.storage().is_sq8()) {
    return reselect_float_list(index, ids, m, query, pending, /*prior_kept=*/0).ids;
  }
  std::vector<LayerHit> ranked;
  ranked.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    ASSIGN_OR_RETURN(const float d, index.distance_cmp(query, id));
    ranked.emplace_back(id, d);
  }
  sort_hits(ranked);
  return select_neighbors_heuristic_with_distances(index, ranked, m, pending);
}

Result<float, HNSWError> distance_between_cmp(const HNSWIndex& index, std::uint32_t a,
                                              std::uint32_t b) {
  ASSIGN_OR_RETURN(const NodeDistanceSource source, NodeDistanceSource::for_node(index, a));
  return source.distance_to(b);
}

}  // namespace quorvex::hnsw
