// `StorageBackend`: the interface through which the store reaches its
// durable storage (the storage file, its log and side files), and the values
// handed to a checkpoint.
//
// Operations are declared in the interface's fixed slot order. Errors are
// `StorageError` values carrying the complete message (an I/O failure's text
// as it is). Implementations have no internal lock: the store keeps the
// backend behind one reader-writer lock and takes it exclusively for every
// operation that writes (log operations, `sync`, `put_config`, the `set_`
// operations, the checkpoints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/io_error.h"
#include "src/common/json_value.h"
#include "src/common/result.h"
#include "src/common/roaring_bitmap.h"
#include "src/distance/metric.h"
#include "src/vask/record_source.h"
#include "src/vask/wal.h"

namespace quorvex::vask {

struct StorageError {
  std::string message;

  [[nodiscard]] static StorageError from_io(const IoError& error) { return {error.to_string()}; }
  friend bool operator==(const StorageError&, const StorageError&) = default;
};

template <class T>
using StorageResult = Result<T, StorageError>;

// Multi-vector encoder settings kept with the storage file.
struct PersistedMuveraConfig {
  std::uint8_t repetitions = 0;
  std::uint8_t partition_bits = 0;
  std::uint64_t seed = 0;
  std::uint64_t token_dim = 0;
  std::optional<std::uint8_t> d_proj;
  std::optional<std::uint8_t> pool_factor;
  std::optional<std::uint64_t> max_tokens;

  friend bool operator==(const PersistedMuveraConfig&, const PersistedMuveraConfig&) = default;
};

// Optional blobs handed to a checkpoint; all borrowed from the caller for the
// duration of the call. An absent blob is not written.
struct CheckpointOptions {
  std::optional<std::span<const std::uint8_t>> hnsw_bytes;
  std::optional<std::span<const std::uint8_t>> metadata_index_bytes;
  std::optional<std::span<const std::uint8_t>> multivec_bytes;
  std::optional<std::span<const std::uint8_t>> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<std::span<const std::uint8_t>> sparse_index_bytes;
  std::optional<std::span<const std::uint8_t>> edge_store_bytes;
};

// Where the log ended at some moment (see `StorageBackend::log_mark`).
struct LogMark {
  std::uint64_t epoch = 0;
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  [[nodiscard]] virtual std::uint32_t dimensions() const = 0;
  [[nodiscard]] virtual distance::Metric metric() const = 0;
  [[nodiscard]] virtual StorageResult<void> set_dimensions(std::uint32_t dimensions) = 0;
  [[nodiscard]] virtual StorageResult<void> set_metric(distance::Metric metric) = 0;
  // Values above u32::MAX are stored as u32::MAX.
  [[nodiscard]] virtual StorageResult<void> set_hnsw_params(std::uint64_t m, std::uint64_t ef_construction,
                                                            std::uint64_t ef_search) = 0;
  // Log appends; none syncs. `metadata_json` is the record's metadata as
  // `compact_json` writes it: a writer that has already encoded it (to check
  // its length) logs the text it has. `text` is the text a write carried
  // for the text index (recovery re-indexes exactly the writes that carry
  // one); none for a write that carried none. `tokens` are a multi-vector
  // document's token vectors, all of one width; empty for other writes.
  // `sparse` is the sparse vector the write attaches, as many weights as
  // indices; none for other writes.
  [[nodiscard]] virtual StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float> vector,
                                                               std::string_view metadata_json,
                                                               std::optional<std::string_view> text,
                                                               wal::LoggedTokens tokens,
                                                               std::optional<wal::LoggedSparse> sparse) = 0;
  [[nodiscard]] StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float> vector,
                                                       std::string_view metadata_json,
                                                       std::optional<std::string_view> text,
                                                       wal::LoggedTokens tokens) {
    return log_insert_encoded(id, vector, metadata_json, text, tokens, std::nullopt);
  }
  [[nodiscard]] StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float> vector,
                                                       std::string_view metadata_json,
                                                       std::optional<std::string_view> text) {
    return log_insert_encoded(id, vector, metadata_json, text, {});
  }
  [[nodiscard]] StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float> vector,
                                                       std::string_view metadata_json) {
    return log_insert_encoded(id, vector, metadata_json, std::nullopt, {});
  }
  // The same for metadata not yet encoded; metadata that cannot be encoded
  // is refused with the encoder's text.
  [[nodiscard]] StorageResult<void> log_insert(std::string_view id, std::span<const float> vector,
                                               const Json& metadata,
                                               std::optional<std::string_view> text = std::nullopt) {
    auto encoded = compact_json(metadata);
    if (!encoded) return make_error(StorageError{encoded.error()});
    return log_insert_encoded(id, vector, *encoded, text);
  }
  [[nodiscard]] virtual StorageResult<void> log_delete(std::string_view id) = 0;
  [[nodiscard]] virtual StorageResult<void> log_insert_edge(
      std::string_view from, std::string_view to, std::string_view edge_type, float weight,
      std::optional<std::span<const std::uint8_t>> metadata) = 0;
  [[nodiscard]] virtual StorageResult<void> log_delete_edge(std::string_view from, std::string_view to,
                                                            std::string_view edge_type) = 0;
  [[nodiscard]] virtual StorageResult<void> checkpoint() = 0;
  // Makes every entry appended so far durable.
  [[nodiscard]] virtual StorageResult<void> sync() = 0;
  // The log's current end, and the removal of every entry appended after it
  // (an operation that fails after logging takes its entries back, so they
  // cannot be replayed at the next open). A failed cut refuses further
  // appends until it succeeds.
  [[nodiscard]] virtual LogMark log_mark() const = 0;
  [[nodiscard]] virtual StorageResult<void> cut_log(const LogMark& mark) = 0;
  [[nodiscard]] virtual StorageResult<void> put_config(std::string_view key, std::uint64_t value) = 0;
  // Log entries since the last truncation.
  [[nodiscard]] virtual std::uint64_t wal_len() const = 0;
  // Those entries themselves, in log order (after the last Checkpoint entry,
  // as an open reads them): the text index takes the logged texts from them
  // again when its writer lost what it had queued.
  [[nodiscard]] virtual IoResult<std::vector<WalEntry>> pending_wal_entries() const = 0;
  // The bytes the backend keeps in memory between operations (what it
  // remembers of the last checkpoint), for the store's memory figure; an
  // estimate, 0 for a backend that keeps nothing.
  [[nodiscard]] virtual std::size_t memory_usage() const { return 0; }
  [[nodiscard]] virtual bool has_vec_file() const = 0;
  // The vectors file as the last committed checkpoint left it: a borrowed
  // descriptor (valid until the next checkpoint or the backend's end) and
  // the length that checkpoint's check covers, bytes no later checkpoint
  // rewrites in place (a full one writes a new file). None without a
  // vectors file or a check.
  struct CommittedVectors {
    int fd;
    std::uint64_t length;
  };
  [[nodiscard]] virtual std::optional<CommittedVectors> committed_vectors() const { return std::nullopt; }
  // Drops the id and metadata tables kept from the last checkpoint or open,
  // for a caller that holds its records itself: only the loads of an open
  // read them, and every checkpoint builds its own from the records. Loads
  // from this backend afterwards see no ids or metadata.
  virtual void release_loaded_tables() {}
  [[nodiscard]] virtual StorageResult<void> checkpoint_vectors_only(const RecordSource& records,
                                                                    const RoaringBitmap& dirty) = 0;
  [[nodiscard]] virtual StorageResult<void> checkpoint_incremental(const RecordSource& records,
                                                                   const RoaringBitmap& dirty,
                                                                   const CheckpointOptions& options) = 0;
  [[nodiscard]] virtual StorageResult<void> checkpoint_full(const RecordSource& records,
                                                            const CheckpointOptions& options) = 0;
};

}  // namespace quorvex::vask
