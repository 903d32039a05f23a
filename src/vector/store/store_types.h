// The values `VectorStore` takes and hands out beside records and search
// results: the storage cell, the diagnostic figures, batch items, query
// shapes, and the limits every write is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/vask/storage_backend.h"
#include "src/vask/wal.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/search.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::store {

// What a store is made with: the options of a new store after defaults, or
// what an opened storage file records.
struct StoreSettings {
  std::uint32_t dimensions = 0;
  std::size_t m = 16;
  std::size_t ef_construction = 100;
  std::size_t ef_search = 100;
  bool quantization = false;
  Metric metric = Metric::L2;
  bool rescore = false;
  float oversample = 3.0f;
  std::optional<std::size_t> max_memory_bytes;
  std::optional<TextSearchConfig> text_search_config;
  TextIndexFactoryPtr text_index_factory;
};

// The storage backend behind the one reader-writer lock that guards it:
// exclusive for every operation that writes, shared for reads.
struct StorageCell {
  explicit StorageCell(std::unique_ptr<vask::StorageBackend> b) : backend(std::move(b)) {}

  mutable std::shared_mutex lock;
  std::unique_ptr<vask::StorageBackend> backend;
};

// The store's diagnostic figures, in declared order.
struct StoreInfo {
  std::size_t vector_count = 0;
  std::size_t deleted_count = 0;
  std::size_t dimensions = 0;
  Metric metric = Metric::L2;
  std::size_t frozen_segment_count = 0;
  std::size_t mutable_segment_vectors = 0;
  std::size_t vector_bytes = 0;
  std::size_t graph_bytes = 0;
  std::size_t total_memory_bytes = 0;
  std::uint64_t wal_entries = 0;
  bool is_persistent = false;
  std::size_t hnsw_m = 0;
  std::size_t hnsw_ef_construction = 0;
  std::size_t hnsw_ef_search = 0;
  bool quantization = false;
  std::size_t segment_capacity = 0;
};

// What `optimize` did: the number of vectors in the merged segment (0 when
// no merge ran) and the number of segments merged into it.
using OptimizationStats = hnsw::OptimizationStats;

// One item of `set_batch`. Its vector is `vector`, or `borrowed` when that
// is set: floats the caller keeps alive and unchanged until the write
// returns (a row of an array the caller holds), copied once, into the
// record, instead of first into an item of their own.
struct BatchItem {
  std::string id;
  Vector vector;
  Json metadata;
  std::span<const float> borrowed = {};

  [[nodiscard]] std::span<const float> values() const {
    return borrowed.data() != nullptr ? borrowed : std::span<const float>(vector.data);
  }
};

// Limits of what a write accepts: the log's own (the log and records-file
// readers refuse anything larger, so a record beyond them would be
// acknowledged and lost).
inline constexpr std::size_t MAX_ID_LENGTH = vask::WAL_MAX_STRING_LEN;
inline constexpr std::size_t MAX_VECTOR_LENGTH = vask::WAL_MAX_VECTOR_LEN;
inline constexpr std::size_t MAX_METADATA_LENGTH = vask::WAL_MAX_METADATA_LEN;

// Log length at which a record write folds the log into a checkpoint.
inline constexpr std::uint64_t WAL_CHECKPOINT_THRESHOLD = 10000;
// Live records above which a search without a vector index builds one.
inline constexpr std::uint32_t LAZY_INDEX_THRESHOLD = 100;

// The limits above and a metadata text that is valid UTF-8: the checks every
// record write runs before it changes anything. Gives the metadata's encoded
// text (`compact_json`), for the write to log.
[[nodiscard]] StoreResult<std::string> check_record_limits(std::string_view id,
                                                           std::span<const float> vector,
                                                           const Json& metadata);
// "Vector contains invalid values (NaN or Infinity)" when a value is NaN or
// infinite: the last check of a record write.
[[nodiscard]] StoreResult<void> check_finite_values(std::span<const float> vector);
// "Vector dimension mismatch: store expects {}, got {}".
[[nodiscard]] StoreError dimension_mismatch_error(std::size_t expected, std::size_t actual);
// A query of `query_with_options`: one vector, or a document's token
// vectors (multi-vector stores).
using QueryData = std::variant<std::span<const float>, std::span<const std::vector<float>>>;

// Multi-vector queries with reranking answer by exact MaxSim over every
// document up to this many live records.
inline constexpr std::size_t MULTI_VECTOR_BRUTE_FORCE_LIMIT = 5000;
inline constexpr std::size_t DEFAULT_RERANK_FACTOR = 20;

}  // namespace quorvex::store
