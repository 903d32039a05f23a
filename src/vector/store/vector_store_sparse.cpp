// The sparse side of `VectorStore`: the optional sparse index, sparse and
// hybrid writes, sparse search, the fused dense + sparse search, and the
// writers' and the flush's share of the index.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "src/common/float_order.h"
#include "src/vector/store/logged_write.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

constexpr std::string_view NOT_ENABLED = "Sparse index not enabled. Call enable_sparse() first";

// Each side of a fused search and the predicate path of a filtered sparse
// search look at 4·k candidates. k is unchecked, so the product saturates
// rather than wrap to a small number.
std::size_t widened(std::size_t k) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  return k > MAX / 4 ? MAX : 4 * k;
}

// Rank constant of the fusion: a hit at 0-based rank i weighs w / (i + 61).
constexpr float RANK_OFFSET = 60.0f;

}  // namespace

// Creates an empty sparse index when there is none. Idempotent.
void VectorStore::enable_sparse() { sparse_.enable(); }

bool VectorStore::has_sparse() const { return sparse_.has_index(); }

// The sparse vector held for a live id, if any.
std::optional<sparse::SparseVector> VectorStore::sparse_vector(std::string_view id) const {
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  if (!slot.has_value()) return std::nullopt;
  return sparse_.vector(*slot);
}

// Writes

// Attaches `vector` to the id. An existing id keeps its slot and dense
// vector and gets `metadata`; a new id gets a zero vector of the store's
// dimensions (empty while they are unfixed), which the vector index does
// not receive. One log entry (dense vector, metadata and the sparse vector)
// and a sync; no automatic checkpoint.
StoreResult<void> VectorStore::set_sparse(std::string_view id, const sparse::SparseVector& vector,
                                          const Json& metadata) {
  // The log and records-file readers refuse ids and metadata beyond the
  // limits, so such a record would be acknowledged and then lost.
  ASSIGN_OR_RETURN(const std::string metadata_json, check_record_limits(id, {}, metadata));
  enable_sparse();

  // Logged before memory changes (see `log_before_apply`), with the sparse
  // vector: replay restores it, and with it the rule that keeps a record of
  // zeros and a sparse vector out of dense searches.
  const vask::wal::LoggedSparse logged{vector.indices(), vector.values()};
  std::uint32_t slot = 0;
  if (const std::optional<std::uint32_t> existing = records_.get_slot(id)) {
    slot = *existing;
    std::optional<vask::LogMark> mark;
    if (std::optional<std::vector<float>> dense = records_.get_vector(slot)) {
      // A record written while the dimensions were unfixed holds an empty
      // vector; logged as such once they are fixed, its replay would be
      // refused and the store would not open again. It goes to the log as
      // the zero vector it stands for.
      const std::uint32_t dimensions = records_.dimensions();
      if (dense->size() != dimensions && dense->empty()) dense->assign(dimensions, 0.0f);
      ASSIGN_OR_RETURN(mark, log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) {
                         return backend.log_insert_encoded(id, *dense, metadata_json, std::nullopt, {}, logged);
                       }));
    }
    auto updated = records_.update_metadata(slot, metadata);
    if (!updated) {
      cut_log_back(storage_.get(), mark);
      return make_error(StoreError(updated.error().message));
    }
    std::unique_lock lock(metadata_mutex_);
    metadata_index_.remove(slot);
    metadata_index_.index_json(slot, metadata);
  } else {
    const std::vector<float> zeros(records_.dimensions(), 0.0f);
    ASSIGN_OR_RETURN(const std::optional<vask::LogMark> mark,
                     log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) {
                       return backend.log_insert_encoded(id, zeros, metadata_json, std::nullopt, {}, logged);
                     }));
    auto written = records_.set(id, zeros, metadata);
    if (!written) {
      cut_log_back(storage_.get(), mark);
      return make_error(StoreError(written.error().message));
    }
    slot = *written;
    std::unique_lock lock(metadata_mutex_);
    metadata_index_.index_json(slot, metadata);
  }

  sparse_.insert(slot, vector);
  return {};
}

// `set` with the sparse vector: logged in the record's entry and stored at
// its slot before any checkpoint the write makes due. Attached after the
// write instead, a crash or a checkpoint between the two brought back the
// id's earlier sparse vector.
StoreResult<void> VectorStore::set_hybrid_sparse(std::string_view id, const Vector& vector,
                                                 const sparse::SparseVector& sparse_vector,
                                                 const Json& metadata) {
  enable_sparse();
  SetRequest request{id, &vector, &metadata, {}, false};
  request.sparse = &sparse_vector;
  SetRequest* const group[] = {&request};
  set_group(group);
  if (!request.result) return make_error(std::move(request.result.error()));
  return {};
}

// Search

// The k live records with the highest dot product with `query`, best
// first, distance = -score. A filter answered by the metadata index is
// applied while scoring; any other filter is tested on the 4·k best.
// "Sparse index not enabled. Call enable_sparse() first" without an index.
StoreResult<std::vector<SearchResult>> VectorStore::sparse_search(
    const sparse::SparseVector& query, std::size_t k,
    const std::optional<MetadataFilter>& filter) const {
  const auto held = sparse_.shared();
  if (!held->has_value()) return make_error(StoreError(std::string(NOT_ENABLED)));
  const sparse::SparseIndex& index = **held;

  std::vector<sparse::SlotScore> candidates;
  if (!filter.has_value()) {
    candidates = index.search(query, k);
  } else {
    std::optional<RoaringBitmap> bitmap;
    {
      std::shared_lock metadata_lock(metadata_mutex_);
      bitmap = filter->evaluate_bitmap(metadata_index_);
    }
    if (bitmap.has_value()) {
      candidates = index.search_filtered(query, k, *bitmap);
    } else {
      // Only the 4·k best are tested: fewer than k come back when fewer of
      // them match, even if more matching records exist further down.
      for (const sparse::SlotScore& hit : index.search(query, widened(k))) {
        if (candidates.size() >= k) break;
        if (!records_.is_live(hit.slot)) continue;
        const auto fields = records_.get_result_fields_by_slot(hit.slot);
        const Json& metadata = fields.has_value() && fields->second.has_value()
                                   ? *fields->second
                                   : default_metadata();
        if (filter->matches(metadata)) candidates.push_back(hit);
      }
    }
  }

  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (const sparse::SlotScore& hit : candidates) {
    auto fields = records_.get_result_fields_by_slot(hit.slot);
    if (!fields.has_value()) continue;
    results.push_back(SearchResult{
        std::move(fields->first), -hit.score,
        fields->second.has_value() ? std::move(*fields->second) : Json::object()});
  }
  return results;
}

// Weighted reciprocal-rank fusion of a dense search (weight alpha, when
// alpha > 0) and a sparse search (weight 1 - alpha, when alpha < 1), each
// of 4·k hits; at most k results, best first, distance = -fused score.
StoreResult<std::vector<SearchResult>> VectorStore::hybrid_sparse_search(
    const Vector& query, const sparse::SparseVector& sparse_query, std::size_t k,
    const std::optional<MetadataFilter>& filter, float alpha) const {
  // A NaN alpha stays NaN, so that neither side runs.
  const float a = alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
  const std::size_t fetch = widened(k);

  std::vector<SearchResult> dense;
  if (a > 0.0f) {
    // No search returns more hits than there are slots or graph nodes;
    // capping the fetch there keeps a huge k from sizing the search's
    // beam by it, and changes no result.
    std::size_t cap = std::max<std::size_t>(records_.slot_count(), 1);
    if (const ViewPtr view = published_view()) cap = std::max(cap, view->len());
    ASSIGN_OR_RETURN(dense, search_with_options(query, std::min(fetch, cap), filter, std::nullopt,
                                                std::nullopt));
  }
  std::vector<SearchResult> sparse_hits;
  if (a < 1.0f) {
    ASSIGN_OR_RETURN(sparse_hits, sparse_search(sparse_query, fetch, filter));
  }

  // Entries in order of first appearance; the dense hit's metadata is kept
  // for an id both sides found.
  std::vector<SearchResult> fused;
  fused.reserve(dense.size() + sparse_hits.size());
  absl::flat_hash_map<std::string, std::size_t> position;
  position.reserve(dense.size() + sparse_hits.size());
  const auto add = [&](std::vector<SearchResult>& hits, float weight) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const float contribution = weight / (static_cast<float>(i) + RANK_OFFSET + 1.0f);
      const auto [entry, inserted] = position.try_emplace(hits[i].id, fused.size());
      if (inserted) {
        fused.push_back(SearchResult{std::move(hits[i].id), contribution, std::move(hits[i].metadata)});
      } else {
        fused[entry->second].distance += contribution;
      }
    }
  };
  add(dense, a);
  add(sparse_hits, 1.0f - a);

  // Scores were summed in `distance`; flipping the sign makes it one.
  for (SearchResult& result : fused) result.distance = -result.distance;
  std::stable_sort(fused.begin(), fused.end(), [](const SearchResult& x, const SearchResult& y) {
    return total_cmp(x.distance, y.distance) < 0;
  });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

}  // namespace quorvex::store
