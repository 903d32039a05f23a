// `VectorStore::update` and `VectorStore::delete_by_filter`.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/vector/store/logged_write.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

StoreResult<void> VectorStore::update(std::string_view id, const std::optional<Vector>& vector,
                                      const std::optional<Json>& metadata) {
  std::shared_lock write_guard(write_lock_);
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  if (!slot.has_value()) {
    return make_error(StoreError::format("Vector with ID '{}' not found", id));
  }
  if (!records_.is_live(*slot)) {
    return make_error(StoreError::format("Vector with ID '{}' has been deleted", id));
  }

  if (vector.has_value()) {
    Json to_write = Json::object();
    if (metadata.has_value()) {
      to_write = *metadata;
    } else if (std::optional<Record> current = records_.get_by_slot(*slot);
               current.has_value() && current->metadata.has_value()) {
      to_write = std::move(*current->metadata);
    }
    // `set` takes the write lock itself and writes the record as new.
    write_guard.unlock();
    TRY(set(id, *vector, to_write));
    return {};
  }
  if (!metadata.has_value()) return {};

  // A metadata-only update logs the full record, so the metadata must pass
  // the limits the log reader applies, or replay would drop an acknowledged
  // write (the id, already stored, passes them).
  ASSIGN_OR_RETURN(const std::string metadata_json, check_record_limits(id, {}, *metadata));
  const std::optional<std::vector<float>> stored = records_.get_vector(*slot);
  std::optional<vask::LogMark> mark;
  if (stored.has_value()) {
    TRY(checkpoint_if_overdue());
    ASSIGN_OR_RETURN(mark, log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) {
                       return backend.log_insert_encoded(id, *stored, metadata_json);
                     }));
  }
  if (auto updated = records_.update_metadata(*slot, *metadata); !updated) {
    cut_log_back(storage_.get(), mark);
    return make_error(updated.error());
  }
  {
    std::unique_lock lock(metadata_mutex_);
    metadata_index_.remove(*slot);
    metadata_index_.index_json(*slot, *metadata);
  }
  if (stored.has_value()) checkpoint_if_due();
  return {};
}

StoreResult<std::size_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  // The filter runs on the stored metadata record by record, never on the
  // field index; the caller's exclusive database lock keeps other writers
  // out between the scan and the delete.
  std::vector<std::string> matched;
  for (auto& [slot, record] : records_.iter_live()) {
    if (record.metadata.has_value() && filter.matches(*record.metadata)) {
      matched.push_back(std::move(record.id));
    }
  }
  if (matched.empty()) return std::size_t{0};
  return delete_batch(matched);
}

}  // namespace quorvex::store
