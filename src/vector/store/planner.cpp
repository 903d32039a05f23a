/*
 * Gathers nearest vectors and text hits for one request, drops those that no longer name a live
 * record, fuses the two lists and adds metadata. Both public searches go through fetch_candidates,
 * so they see the same candidates and differ in the fusion function and the result type. The
 * vector side works in slots and the text side in ids; slots are turned into ids just before
 * fusion, which needs one key for both. Liveness is asked of the record store again at several
 * steps, because the vector view can still hold slots whose records have been tombstoned.
 */
#include "src/vector/store/planner.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "src/common/slot_bitset.h"
#include "src/vector/store/live_places.h"

namespace quorvex::store {

namespace {

// The division tests for overflow before multiplying, and a zero `a` skips it. With a 64-bit size,
// a = 2^63 and b = 2 give a limit of max / a = 1, so the result is the maximum where the plain
// product would wrap to 0.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Whether the record at `slot` is live and has metadata that `filter` matches;
// a record without metadata never matches, whatever the filter.
bool record_matches(const RecordStore& records, const MetadataFilter& filter, std::uint32_t slot) {
  if (!records.is_live(slot)) return false;
  // Two kinds of absence are told apart here: a null pointer and an empty optional. Both must be
  // ruled out before the double dereference.
  return records.with_metadata_by_slot(slot, [&](const std::optional<Json>* metadata) {
    return metadata != nullptr && metadata->has_value() && filter.matches(**metadata);
  });
}

}  // namespace

// For k = 10 this gives 20, or 40 with a filter. Text hits are filtered after they are fetched, so
// a filtered search needs the larger reserve to have enough left.
std::size_t hybrid_fetch_count(std::size_t k, bool filtered) { return saturating_mul(k, filtered ? 4 : 2); }

void filter_text_hits(const RecordStore& records, const MetadataFilter& filter, std::vector<text::TextHit>& hits) {
  std::erase_if(hits, [&](const text::TextHit& hit) {
    // An id can still map to a tombstoned slot while a write replaces or deletes its record, so
    // finding a slot is not enough; record_matches checks that it is live as well.
    const std::optional<std::uint32_t> slot = records.get_slot(hit.id);
    return !slot.has_value() || !record_matches(records, filter, *slot);
  });
}

Json metadata_of(const RecordStore& records, std::string_view id) {
  const std::optional<std::uint32_t> slot = records.get_slot(id);
  if (!slot.has_value() || !records.is_live(*slot)) return Json::object();
  return records.with_metadata_by_slot(*slot, [](const std::optional<Json>* metadata) {
    return metadata != nullptr && metadata->has_value() ? **metadata : Json::object();
  });
}

std::vector<HybridSearchResult> attach_metadata(const RecordStore& records, std::vector<text::FusedHit> fused) {
  std::vector<HybridSearchResult> out;
  out.reserve(fused.size());
  for (auto& [id, score] : fused) {
    // Looked up before the id is moved into the result; afterwards the id would no longer name the
    // record.
    Json metadata = metadata_of(records, id);
    out.push_back({std::move(id), score, std::move(metadata)});
  }
  return out;
}

std::vector<HybridSubscoreResult> attach_metadata_to_hybrid_results(const RecordStore& records,
                                                                    std::vector<text::HybridResult> fused) {
  std::vector<HybridSubscoreResult> out;
  out.reserve(fused.size());
  for (text::HybridResult& result : fused) {
    Json metadata = metadata_of(records, result.id);
    out.emplace_back(std::move(result), std::move(metadata));
  }
  return out;
}

namespace {

store::Candidates candidates_of(const std::vector<hnsw::EngineSearchResult>& hits) {
  store::Candidates out;
  out.reserve(hits.size());
  for (const hnsw::EngineSearchResult& hit : hits) out.emplace_back(hit.slot, hit.distance);
  return out;
}

}  // namespace

Result<std::vector<hnsw::EngineSearchResult>, StoreError> QueryPlanner::unfiltered_vector_hits(
    std::span<const float> query_vector, std::size_t k, std::size_t beam) const {
  Result<std::vector<hnsw::EngineSearchResult>, StoreError> hits = vector_engine_.search(query_vector, k, beam);
  if (!hits) return hits;
  // Tombstoned records keep their graph nodes, which use up places among the k. If 3 of 10 hits
  // are dead, places_lost is asked about 7 live hits against 10 wanted, and the first answer is
  // returned when it reports no loss.
  const auto live = static_cast<std::size_t>(std::count_if(
      hits->begin(), hits->end(), [&](const hnsw::EngineSearchResult& hit) { return records_.is_live(hit.slot); }));
  if (!places_lost(records_, live, k)) return hits;
  // Upper bound for the widening fetches, at least 1 even when both the view and the store are
  // empty.
  const std::size_t cap = std::max<std::size_t>({vector_engine_.len(), records_.slot_count(), 1});
  const auto search = [&](std::size_t fetch, bool& exhausted) -> StoreResult<store::Candidates> {
    // The beam grows with the fetch, since a graph search cannot keep more hits than its beam is
    // wide. Fewer hits than asked for means that the view has no more to give, which `exhausted`
    // reports.
    auto more = vector_engine_.search(query_vector, fetch, std::max(beam, fetch));
    if (!more) return make_error(more.error());
    exhausted = more->size() < fetch;
    return candidates_of(*more);
  };
  const auto scan = [&]() -> StoreResult<store::Candidates> {
    // The fallback scan reads the vectors exactly when a dense search is at hand. Otherwise one
    // search of the view at `cap` takes its place, and its hits still have to be reduced to live
    // ones.
    if (dense_search_ != nullptr) return dense_search_->exact_scan(query_vector, k);
    bool exhausted = false;
    ASSIGN_OR_RETURN(const store::Candidates every, search(cap, exhausted));
    return first_live(records_, every, k);
  };
  ASSIGN_OR_RETURN(const store::Candidates refilled, refill_live_places(records_, k, cap, search, scan));
  std::vector<hnsw::EngineSearchResult> out;
  out.reserve(refilled.size());
  for (const auto& [slot, distance] : refilled) {
    out.push_back(hnsw::EngineSearchResult{static_cast<std::uint32_t>(slot), distance});
  }
  return out;
}

StoreResult<QueryPlanner::Candidates> QueryPlanner::fetch_candidates(std::span<const float> query_vector,
                                                                     std::string_view query_text, std::size_t k,
                                                                     const HybridParams& params) const {
  if (text_engine_ == nullptr) return make_error(StoreError("Text search not enabled"));
  const bool filtered = params.filter.has_value();
  const std::size_t fetch_k = hybrid_fetch_count(k, filtered);
  // The view cannot return more hits than it holds vectors, and a beam that
  // wide already keeps every node it meets: cutting both there changes no
  // hit, while a k near the top of its range would size buffers by it.
  const std::size_t vectors = std::max<std::size_t>(vector_engine_.len(), 1);
  // With k = 10, no filter and 1000 vectors, fetch_k and vector_k are 20 and the beam is 40; with
  // 15 vectors, both vector_k and the beam are 15. A caller's `ef` replaces the doubled count but
  // is cut to the same bound.
  const std::size_t vector_k = std::min(fetch_k, vectors);
  const std::size_t beam = std::min(params.ef.value_or(saturating_mul(fetch_k, 2)), std::max(vectors, vector_k));

  Result<std::vector<hnsw::EngineSearchResult>, StoreError> hits = [&] {
    if (!filtered) return unfiltered_vector_hits(query_vector, vector_k, beam);
    const MetadataFilter& filter = *params.filter;
    // With a dense search, its kept answer decides between the exact scan, the graph with a bitset
    // and the graph with a predicate. The shared pointer keeps the bits alive while the graph
    // reads them.
    if (dense_search_ != nullptr) {
      // Kept answers hold only live slots; the metadata index holds no
      // others, so the graph admits the same slots as with a fresh answer.
      const std::shared_ptr<const FilterMatches> kept = dense_search_->filter_matches(filter);
      if (kept->answered) {
        // Where the store's dense search scores the matches exactly because
        // that costs less than the graph (a few hundred matches in a small
        // store: 0.5 ms in the graph against 0.02 ms), the vector candidates
        // come from the same exact scan: they can only be nearer.
        if (std::optional<store::Candidates> exact =
                dense_search_->exact_if_cheaper(vector_engine_.len(), query_vector, vector_k, beam, *kept)) {
          std::vector<hnsw::EngineSearchResult> hits;
          hits.reserve(exact->size());
          for (const auto& [slot, distance] : *exact) {
            hits.push_back(hnsw::EngineSearchResult{static_cast<std::uint32_t>(slot), distance});
          }
          return Result<std::vector<hnsw::EngineSearchResult>, StoreError>(std::move(hits));
        }
        return vector_engine_.search_with_filter(query_vector, vector_k, beam, kept->bits);
      }
      // The index could not answer this filter, so each slot the graph asks about is checked
      // against the record's own metadata.
      const hnsw::SlotPredicate predicate = [&](std::uint32_t slot) {
        return record_matches(records_, filter, slot);
      };
      return vector_engine_.search_with_filter(query_vector, vector_k, beam, predicate);
    }
    // No value means that there is no index or that it cannot answer the filter; both end at the
    // predicate below.
    std::optional<RoaringBitmap> bitmap =
        metadata_index_ != nullptr ? filter.evaluate_bitmap(*metadata_index_) : std::nullopt;
    if (bitmap.has_value()) {
      // A flat copy of the bitmap answers each membership test in one read.
      const SlotBitset bits = SlotBitset::from_bitmap(*bitmap, records_.slot_count());
      return vector_engine_.search_with_filter(query_vector, vector_k, beam, bits);
    }
    const hnsw::SlotPredicate predicate = [&](std::uint32_t slot) { return record_matches(records_, filter, slot); };
    return vector_engine_.search_with_filter(query_vector, vector_k, beam, predicate);
  }();
  if (!hits) return make_error(hits.error());

  // The text side gets the full fetch_k, not the count cut to the number of vectors. Filtering
  // comes afterwards and may leave fewer than k hits.
  ASSIGN_OR_RETURN(std::vector<text::TextHit> text_hits, text_engine_->search(query_text, fetch_k));
  if (filtered) filter_text_hits(records_, *params.filter, text_hits);

  Candidates out;
  out.vector_hits.reserve(hits->size());
  // The order is kept, and reciprocal rank fusion scores by position, so dropping a dead hit here
  // moves the hits behind it up a rank.
  for (const hnsw::EngineSearchResult& hit : *hits) {
    // A vector still in the index whose record was deleted or rewritten
    // since does not name the record any more.
    if (!records_.is_live(hit.slot)) continue;
    // get_id does not look at tombstones, so the liveness test has to come first. The two calls
    // lock separately, hence the check for a missing id.
    std::optional<std::string> id = records_.get_id(hit.slot);
    if (!id.has_value()) continue;
    out.vector_hits.emplace_back(std::move(*id), hit.distance);
  }
  out.text_hits = std::move(text_hits);
  return out;
}

StoreResult<std::vector<HybridSearchResult>> QueryPlanner::search_hybrid(std::span<const float> query_vector,
                                                                         std::string_view query_text, std::size_t k,
                                                                         const HybridParams& params) const {
  ASSIGN_OR_RETURN(Candidates candidates, fetch_candidates(query_vector, query_text, k, params));
  // Metadata is copied for the fused results, not for the wider candidate lists.
  return attach_metadata(records_,
                         text::weighted_reciprocal_rank_fusion(std::move(candidates.vector_hits),
                                                               std::move(candidates.text_hits), k, params.rrf_k,
                                                               params.alpha));
}

StoreResult<std::vector<HybridSubscoreResult>> QueryPlanner::search_hybrid_with_subscores(
    std::span<const float> query_vector, std::string_view query_text, std::size_t k,
    const HybridParams& params) const {
  ASSIGN_OR_RETURN(Candidates candidates, fetch_candidates(query_vector, query_text, k, params));
  return attach_metadata_to_hybrid_results(
      records_, text::weighted_reciprocal_rank_fusion_with_subscores(
                    std::move(candidates.vector_hits), std::move(candidates.text_hits), k, params.rrf_k, params.alpha));
}

}  // namespace quorvex::store
