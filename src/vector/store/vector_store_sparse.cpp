// The sparse side of `VectorStore`: the optional sparse index, sparse and
// hybrid writes, sparse search, the fused dense + sparse search, and the
// writers' and the flush's share of the index.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "src/common/float_order.h"
#include "src/common/invariant.h"
#include "src/vector/store/recovery.h"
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

void VectorStore::enable_sparse() {
  std::unique_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) sparse_index_.emplace();
}

bool VectorStore::has_sparse() const {
  std::shared_lock lock(sparse_mutex_);
  return sparse_index_.has_value();
}

std::optional<sparse::SparseVector> VectorStore::sparse_vector(std::string_view id) const {
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  if (!slot.has_value()) return std::nullopt;
  std::shared_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) return std::nullopt;
  const sparse::SparseVector* vector = sparse_index_->vector(*slot);
  if (vector == nullptr) return std::nullopt;
  return *vector;
}

void VectorStore::move_sparse_slot(std::uint32_t old_slot, std::uint32_t new_slot) {
  std::unique_lock lock(sparse_mutex_);
  if (sparse_index_.has_value()) sparse_index_->remap_slot(old_slot, new_slot);
}

void VectorStore::remove_sparse_slot(std::uint32_t slot) {
  std::unique_lock lock(sparse_mutex_);
  if (sparse_index_.has_value()) sparse_index_->remove(slot);
}

bool VectorStore::sparse_has_vectors() const {
  std::shared_lock lock(sparse_mutex_);
  return sparse_index_.has_value() && !sparse_index_->is_empty();
}

StoreResult<std::optional<std::vector<std::uint8_t>>> VectorStore::sparse_index_blob() const {
  std::shared_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = sparse_index_->to_bytes();
  if (!bytes) return make_error(StoreError(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

void VectorStore::compact_sparse_index(const SlotRemap& remap) {
  std::unique_lock lock(sparse_mutex_);
  if (sparse_index_.has_value()) sparse_index_->compact(remap);
}

void VectorStore::copy_sparse_vectors_from(
    const VectorStore& other, std::span<const std::pair<std::uint32_t, std::uint32_t>> copied) {
  // Copied out first, so the two stores' locks are never held together
  // (and a store merged into itself does not wait on its own lock).
  std::vector<std::pair<std::uint32_t, sparse::SparseVector>> vectors;
  {
    std::shared_lock lock(other.sparse_mutex_);
    if (!other.sparse_index_.has_value() || other.sparse_index_->is_empty()) return;
    for (const auto& [source_slot, new_slot] : copied) {
      if (const sparse::SparseVector* vector = other.sparse_index_->vector(source_slot)) {
        vectors.emplace_back(new_slot, *vector);
      }
    }
  }
  std::unique_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) sparse_index_.emplace();
  for (const auto& [slot, vector] : vectors) sparse_index_->insert(slot, vector);
}

StoreResult<void> VectorStore::restore_sparse_index(const RecoveryContext& context,
                                                    const WalReplayResult& replay) {
  if (!context.snapshot.sparse_index_bytes.has_value()) return {};
  auto decoded = sparse::SparseIndex::from_bytes(*context.snapshot.sparse_index_bytes);
  if (!decoded) {
    return make_error(StoreError::format("Failed to deserialize SparseIndex: {}",
                                         decoded.error().message()));
  }
  sparse::SparseIndex index = std::move(*decoded);
  // The blob is keyed by the slots of the checkpoint that wrote it, but the
  // replay gave every rewritten record a new slot: the vectors follow their
  // ids in log order (a -> b, then b -> c), or leave with a deleted record.
  for (const auto& [old_slot, new_slot] : replay.slot_moves) index.remap_slot(old_slot, new_slot);
  for (const std::uint32_t slot : replay.deleted_slots) index.remove(slot);
  // Whatever still names a slot without a live record (a record deleted
  // before a records-file snapshot, a damaged blob) could never be found
  // again and would only be carried from flush to flush.
  std::vector<std::uint32_t> stale;
  index.for_each_slot([&](std::uint32_t slot) {
    if (!records_.is_live(slot)) stale.push_back(slot);
  });
  for (const std::uint32_t slot : stale) index.remove(slot);

  std::unique_lock lock(sparse_mutex_);
  sparse_index_.emplace(std::move(index));
  return {};
}

// Writes

StoreResult<void> VectorStore::set_sparse(std::string_view id, const sparse::SparseVector& vector,
                                          const Json& metadata) {
  // The log and records-file readers refuse ids and metadata beyond the
  // limits, so such a record would be acknowledged and then lost.
  TRY(check_record_limits(id, {}, metadata));
  enable_sparse();

  // Logged before memory changes (see `log_before_apply`).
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
      ASSIGN_OR_RETURN(mark, log_before_apply([&](vask::StorageBackend& backend) {
                         return backend.log_insert(id, *dense, metadata);
                       }));
    }
    auto updated = records_.update_metadata(slot, metadata);
    if (!updated) {
      cut_log_back(mark);
      return make_error(StoreError(updated.error().message));
    }
    std::unique_lock lock(metadata_mutex_);
    metadata_index_.remove(slot);
    metadata_index_.index_json(slot, metadata);
  } else {
    const std::vector<float> zeros(records_.dimensions(), 0.0f);
    ASSIGN_OR_RETURN(const std::optional<vask::LogMark> mark,
                     log_before_apply([&](vask::StorageBackend& backend) {
                       return backend.log_insert(id, zeros, metadata);
                     }));
    auto written = records_.set(id, zeros, metadata);
    if (!written) {
      cut_log_back(mark);
      return make_error(StoreError(written.error().message));
    }
    slot = *written;
    std::unique_lock lock(metadata_mutex_);
    metadata_index_.index_json(slot, metadata);
  }

  std::unique_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) {
    throw InvariantViolation("sparse index missing after enable_sparse");
  }
  sparse_index_->insert(slot, vector);
  return {};
}

StoreResult<void> VectorStore::set_hybrid_sparse(std::string_view id, const Vector& vector,
                                                 const sparse::SparseVector& sparse_vector,
                                                 const Json& metadata) {
  enable_sparse();
  ASSIGN_OR_RETURN(const std::size_t slot, set(id, vector, metadata));
  std::unique_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) {
    throw InvariantViolation("sparse index missing after enable_sparse");
  }
  sparse_index_->insert(static_cast<std::uint32_t>(slot), sparse_vector);
  return {};
}

// Search

StoreResult<std::vector<SearchResult>> VectorStore::sparse_search(
    const sparse::SparseVector& query, std::size_t k,
    const std::optional<MetadataFilter>& filter) const {
  std::shared_lock lock(sparse_mutex_);
  if (!sparse_index_.has_value()) return make_error(StoreError(std::string(NOT_ENABLED)));
  const sparse::SparseIndex& index = *sparse_index_;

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
