// `VectorStore`: the store of one database. It owns the records
// (`RecordStore`), the vector index (an `hnsw::SegmentManager`, created on
// the first write or batch build) with the view that searches read, the
// metadata index, the optional storage file behind `vask::StorageBackend`
// and the optional text index.
//
// Construction: `VectorStoreOptions::build` (in memory), `open`,
// `open_with_dimensions` and `open_with_options` (on disk), and `persist`
// (attaches a storage file to an in-memory store). Stores are neither
// copyable nor movable; they are handed out as `std::unique_ptr`.
//
// Durability (the whole contract: docs/format/storage_file.md, "Durability
// contract"): `set` appends one log entry and syncs it before it changes
// memory, so a failed append or sync leaves no trace (see "Logged writes"
// below), and folds a log of 10,000 entries or more into a checkpoint; `set_batch`
// writes no log entry (its records become durable at the next flush or
// checkpoint); `delete_batch` logs its deletions and syncs once; `flush`
// saves the vector index's segments to "<path>.segments" and checkpoints the
// storage file.
//
// Concurrency. Searches and reads take no store-wide lock: they load the
// published view (an atomically swapped `shared_ptr`) once and read members
// through those members' own reader-writer locks, so any number of them run
// beside one writer. Record writers (`set`, `set_batch`, `delete_batch`)
// take `write_lock_` shared and must be serialised by the caller (the
// database layer holds its lock exclusively around every write); `flush`
// and the lazy index build take `write_lock_` exclusively. Lock order
// (→: taken while holding): write_lock_ → engine_mutex_ → the mutable
// segment's lock and the storage cell's lock; storage → the record store's
// locks and metadata_mutex_ (checkpoints read them); metadata_mutex_ → the
// mutable segment's lock → the record store's locks (filtered searches), and
// metadata_mutex_ → the kept filter answers' lock, under which nothing else
// is taken;
// storage → multivec_mutex_ (checkpoints); multivec_mutex_ → the mutable
// segment's lock → the record store's locks (token searches);
// text_mutex_ alone. No writer takes the engine, metadata or storage lock
// while holding a record-store lock: the index and the log receive the
// caller's vectors. The published view is replaced
// only inside `with_engine_mut`, under engine_mutex_, so views appear in the
// order of the engine's changes. Parallel work entered while a lock is held
// (batch builds) runs in an isolated oneTBB arena.
//
// Errors are `StoreError` values; no exception leaves a method except
// `InvariantViolation` for a broken internal invariant. A logged write that
// fails has changed nothing; other failed write steps are not rolled back:
// the steps before them stay done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/vask/storage_backend.h"
#include "src/vask/wal.h"
#include "src/vector/graph/edge_store.h"
#include "src/vector/graph/traversal.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/sparse/sparse_index.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/multi_vec_storage.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"
#include "src/vector/store/slot_remap.h"
#include "src/vector/store/text_index.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::vask {
struct VaskSnapshot;
class VaskFile;
}  // namespace quorvex::vask

namespace quorvex::store {

struct RecoveryContext;
struct WalReplayResult;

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

// One item of `set_batch`.
struct BatchItem {
  std::string id;
  Vector vector;
  Json metadata;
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
// record write runs before it changes anything.
[[nodiscard]] StoreResult<void> check_record_limits(std::string_view id,
                                                    std::span<const float> vector,
                                                    const Json& metadata);
// A query of `query_with_options`: one vector, or a document's token
// vectors (multi-vector stores).
using QueryData = std::variant<std::span<const float>, std::span<const std::vector<float>>>;

// Multi-vector queries with reranking answer by exact MaxSim over every
// document up to this many live records.
inline constexpr std::size_t MULTI_VECTOR_BRUTE_FORCE_LIMIT = 5000;
inline constexpr std::size_t DEFAULT_RERANK_FACTOR = 20;

// "db" → "db.segments": the path's text with ".segments" appended.
[[nodiscard]] std::filesystem::path segments_dir_for(const std::filesystem::path& path);

class VectorStore {
 public:
  using ViewPtr = hnsw::ViewPtr;

  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  ~VectorStore();

  // Opening

  // Opens the store at `path` (storage file "<path>.vask", or `path` itself
  // when it ends in ".vask"), creating an empty storage file when none
  // exists. Only a missing entry counts as absent: any other error of the
  // existence check is returned rather than risk truncating a file. An
  // existing file goes through the recovery sequence. A failed open drops
  // everything, which closes the file and releases its lock.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open(
      const std::filesystem::path& path);
  // `open`, then fixes the dimensions (and records them under "dimensions")
  // when the store has none.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_with_dimensions(
      const std::filesystem::path& path, std::size_t dimensions);
  // A new store with all the options when neither the path nor its storage
  // file exists; otherwise `open`, then the dimensions when unset, ef_search,
  // rescore, oversample and the memory limit (the stored m, ef_construction,
  // quantization and metric win).
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_with_options(
      const std::filesystem::path& path, const VectorStoreOptions& options);
  // Attaches a storage file at `path` to an in-memory store. Fails with
  // "Store already has persistence enabled" (the store is dropped) when it
  // has one. Nothing is written until the next flush or checkpoint.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> persist(
      std::unique_ptr<VectorStore> store, const std::filesystem::path& path);

  // A new in-memory multi-vector store (multi-vector documents, file
  // vector_store_multivec.cpp): its records hold the documents' encodings
  // (fde_dim values, inner product) and its token storage their tokens.
  // Errors: the encoder's ("d_proj ({}) cannot exceed token_dim ({})", and
  // settings whose encoding is empty or longer than the record dimension
  // cap, with texts containing "dimension").
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> multi_vector_with(
      std::size_t token_dim, const muvera::MultiVectorConfig& config);

  // Writes (writers serialised by the caller)

  // Writes one record durably and returns its new slot. Refused before any
  // change: an id over MAX_ID_LENGTH bytes, a vector over MAX_VECTOR_LENGTH
  // values, metadata whose compact text exceeds MAX_METADATA_LENGTH bytes or
  // is not valid UTF-8, a vector with a NaN or infinite value, and a vector
  // of another length than the store's ("Vector dimension mismatch: store
  // expects {}, got {}").
  [[nodiscard]] StoreResult<std::size_t> set(std::string_view id, const Vector& vector,
                                             const Json& metadata);
  // Writes many records without logging them. Returns the slots of the ids
  // already present (in list order) followed by those of the new ids (in
  // list order). The same checks as `set` run on every item first.
  [[nodiscard]] StoreResult<std::vector<std::size_t>> set_batch(std::span<const BatchItem> items);
  // Deletes the live ids among `ids`, logs the deletions and syncs once when
  // anything was deleted; returns the number deleted.
  [[nodiscard]] StoreResult<std::size_t> delete_batch(std::span<const std::string> ids);

  // Stores one multi-vector document: checks, optional pooling, the
  // document encoding written by `set` (logged), then the tokens at the
  // record's slot (durable at the next flush). Every refusal comes before
  // anything is written.
  [[nodiscard]] StoreResult<void> store(std::string_view id,
                                        std::span<const std::vector<float>> tokens,
                                        const Json& metadata);

  // Replaces the vector and/or the metadata of a live id ("Vector with ID
  // '{}' not found" when unmapped, "... has been deleted" when its slot is
  // tombstoned). A new vector rewrites the record through `set` (new slot;
  // the old metadata unless new metadata is given). Metadata alone keeps
  // slot and vector: one full insert entry is logged and synced first (a
  // failed append or sync changes nothing), then the field index and the
  // record change in place.
  [[nodiscard]] StoreResult<void> update(std::string_view id, const std::optional<Vector>& vector,
                                         const std::optional<Json>& metadata);
  // Deletes every live record whose metadata matches `filter`, tested record
  // by record (records without metadata never match); 0 without any write
  // lock when nothing matches.
  [[nodiscard]] StoreResult<std::size_t> delete_by_filter(const MetadataFilter& filter);

  // Reads

  // The vector and metadata ({} when the record has none) of a live id.
  [[nodiscard]] std::optional<std::pair<std::vector<float>, Json>> get(std::string_view id) const;
  // Live ids in ascending slot order, which is the order of their last write.
  [[nodiscard]] std::vector<std::string> ids() const;
  [[nodiscard]] std::size_t len() const { return records_.len(); }
  [[nodiscard]] std::size_t dimensions() const { return records_.dimensions(); }
  [[nodiscard]] Metric metric() const { return distance_metric_; }
  [[nodiscard]] bool contains(std::string_view id) const { return records_.get(id).has_value(); }
  // Live records matching `filter`; on the record-by-record path a record
  // without metadata is never counted.
  [[nodiscard]] std::size_t count_by_filter(const MetadataFilter& filter) const;
  // (id, vector, metadata or null) of every live record, ascending slot order.
  [[nodiscard]] std::vector<std::tuple<std::string, std::vector<float>, Json>> items() const;
  [[nodiscard]] StoreInfo info() const;
  [[nodiscard]] const RecordStore& records() const { return records_; }

  // Search

  // The query is validated once here; the segments skip the checks that
  // would pass over it again. `fan_out` says how the frozen segments of an
  // unfiltered search are searched (batch search: Sequential, its queries
  // already keep the pool busy).
  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_with_options(
      const Vector& query, std::size_t k, const std::optional<MetadataFilter>& filter,
      std::optional<std::size_t> ef, std::optional<float> max_distance,
      hnsw::FrozenFanOut fan_out = hnsw::FrozenFanOut::Auto) const;
  // (slot, distance) candidates of the unfiltered path, ef used unchanged.
  [[nodiscard]] StoreResult<Candidates> knn_search_ef(
      const Vector& query, std::size_t k, std::size_t ef,
      hnsw::FrozenFanOut fan_out = hnsw::FrozenFanOut::Auto) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter_ef(
      const Vector& query, std::size_t k, const MetadataFilter& filter,
      std::optional<std::size_t> ef) const;
  [[nodiscard]] StoreResult<Candidates> knn_search(const Vector& query, std::size_t k) const {
    return knn_search_with_ef(query, k, std::nullopt);
  }
  [[nodiscard]] StoreResult<Candidates> knn_search_with_ef(const Vector& query, std::size_t k,
                                                           std::optional<std::size_t> ef) const {
    return knn_search_ef(query, k, compute_effective_ef(ef, hnsw_ef_search_.load(), k));
  }
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter(
      const Vector& query, std::size_t k, const MetadataFilter& filter) const {
    return knn_search_with_filter_ef(query, k, filter, std::nullopt);
  }
  // One outcome per query, in query order, computed on the oneTBB pool.
  [[nodiscard]] std::vector<StoreResult<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
      const std::optional<MetadataFilter>& filter, std::optional<float> max_distance) const;

  // Dense queries on plain stores, token queries on multi-vector stores;
  // either mix is refused with a message naming the right kind.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> query_with_options(
      QueryData query, std::size_t k, const SearchOptions& options) const;
  // Encoding search for k × factor candidates rescored by exact MaxSim.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_multi_rerank(
      std::span<const std::vector<float>> query_tokens, std::size_t k,
      std::size_t rerank_factor) const;

  [[nodiscard]] bool is_multi_vector() const { return muvera_encoder_.has_value(); }
  [[nodiscard]] const std::optional<muvera::MuveraEncoder>& muvera_encoder() const {
    return muvera_encoder_;
  }
  // A copy of the stored tokens of a live id; none when the id is not live
  // or its slot has no token entry.
  [[nodiscard]] std::optional<std::vector<std::vector<float>>> multi_vector_tokens(
      std::string_view id) const;

  // Vector index

  [[nodiscard]] bool has_engine() const;
  // No vector index and more than LAZY_INDEX_THRESHOLD live records.
  [[nodiscard]] bool needs_index_rebuild() const;
  // Builds the vector index when `needs_index_rebuild`, once even when many
  // threads ask (double-checked under the exclusive write lock).
  [[nodiscard]] StoreResult<void> ensure_index_ready();
  // Rebuilds the vector index from every live record. The caller holds the
  // write lock exclusively.
  [[nodiscard]] StoreResult<void> rebuild_index_locked();
  // Builds a vector index from `vectors` (vectors[i] for slots[i]) in
  // parallel and installs it; on failure "Engine parallel build failed: {}"
  // and the previous index stays.
  [[nodiscard]] StoreResult<void> build_and_publish_engine_from_refs(
      std::size_t dimensions, std::span<const std::span<const float>> vectors,
      std::span<const std::uint32_t> slots);
  // Fixes the dimensions when unset and creates the vector index when there
  // is none ("Failed to create segment manager: {}"); with an index, other
  // dimensions than the store's fail ("Vector dimension mismatch: store
  // expects {}, got {}").
  [[nodiscard]] StoreResult<void> ensure_segments_initialized(std::size_t dimensions);
  [[nodiscard]] hnsw::SegmentConfig segment_config(std::size_t dimensions) const;
  // Runs f on the optional segment manager under the engine's write lock,
  // then publishes the manager's current view (or none).
  template <class F>
  decltype(auto) with_engine_mut(F&& f) {
    std::unique_lock lock(engine_mutex_);
    struct Republish {
      VectorStore& store;
      ~Republish() { store.republish_locked(); }
    } republish{*this};
    return std::forward<F>(f)(engine_);
  }
  // The view searches read; null when there is no vector index.
  [[nodiscard]] ViewPtr published_view() const { return published_view_.load(); }

  // Sparse vectors (vector_store_sparse.cpp)
  //
  // The optional sparse index lives behind sparse_mutex_, taken on its own:
  // no other store lock is held while it is taken or taken while it is held,
  // except the storage lock of a flush (storage → sparse, shared) and the
  // record store's locks that a sparse search reads under it. Sparse vectors
  // are never logged: they become durable at the next flush or checkpoint.

  // Creates an empty sparse index when there is none. Idempotent.
  void enable_sparse();
  [[nodiscard]] bool has_sparse() const;
  // The sparse vector held for a live id, if any.
  [[nodiscard]] std::optional<sparse::SparseVector> sparse_vector(std::string_view id) const;
  // The k live records with the highest dot product with `query`, best
  // first, distance = -score. A filter answered by the metadata index is
  // applied while scoring; any other filter is tested on the 4·k best.
  // "Sparse index not enabled. Call enable_sparse() first" without an index.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> sparse_search(
      const sparse::SparseVector& query, std::size_t k,
      const std::optional<MetadataFilter>& filter) const;
  // Attaches `vector` to the id. An existing id keeps its slot and dense
  // vector and gets `metadata`; a new id gets a zero vector of the store's
  // dimensions (empty while they are unfixed), which the vector index does
  // not receive. One log entry (dense vector and metadata) and a sync; no
  // automatic checkpoint.
  [[nodiscard]] StoreResult<void> set_sparse(std::string_view id, const sparse::SparseVector& vector,
                                             const Json& metadata);
  // `set`, then the sparse vector at the record's new slot.
  [[nodiscard]] StoreResult<void> set_hybrid_sparse(std::string_view id, const Vector& vector,
                                                    const sparse::SparseVector& sparse_vector,
                                                    const Json& metadata);
  // Weighted reciprocal-rank fusion of a dense search (weight alpha, when
  // alpha > 0) and a sparse search (weight 1 - alpha, when alpha < 1), each
  // of 4·k hits; at most k results, best first, distance = -fused score.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> hybrid_sparse_search(
      const Vector& query, const sparse::SparseVector& sparse_query, std::size_t k,
      const std::optional<MetadataFilter>& filter, float alpha) const;

  // Graph edges (vector_store_edges.cpp)
  //
  // The optional edge store lives behind edge_mutex_: reads take it shared
  // for the whole lookup or search and copy their answer out; writes take it
  // exclusively only around the change in memory. Writers never hold it
  // together with the storage lock: `add_edge` and `add_edges` log and sync
  // first, then apply; `remove_edge` applies first, then logs. No edge
  // operation takes write_lock_, and none starts a checkpoint. Callers
  // serialise edge writers (the database layer holds its lock exclusively).
  // Without an edge store every read answers as for an empty graph.

  // Creates an empty edge store when there is none (checked again under the
  // exclusive lock, so racing writers never replace each other's store).
  void enable_edges();
  // Refused before anything is logged or created: ids or a type over
  // MAX_ID_LENGTH bytes ("String ID length {} exceeds maximum {}") and
  // metadata whose compact text exceeds MAX_METADATA_LENGTH bytes ("Edge
  // metadata length {} exceeds maximum {}") or cannot be written ("Failed to
  // serialize edge metadata: {}"). Then enables edges, logs one entry and
  // syncs, and inserts the edge or replaces the weight and metadata of the
  // edge with the same (from, to, type). A failed append or sync takes the
  // entry back out of the log and changes nothing in memory.
  [[nodiscard]] StoreResult<void> add_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type, float weight,
                                           const std::optional<Json>& metadata);
  // Every edge checked as in `add_edge` first; an empty list returns 0 and
  // creates nothing. Logs every edge in order, syncs once, then applies them;
  // returns how many keys were new (a key repeated in the list counts once,
  // its last occurrence wins). A failed append or sync takes all of the
  // batch's entries back out of the log and applies none.
  [[nodiscard]] StoreResult<std::size_t> add_edges(std::vector<graph::Edge> edges);
  // Removes the edge, then logs the removal and syncs; false (nothing
  // logged) when there is no such edge.
  [[nodiscard]] StoreResult<bool> remove_edge(std::string_view from_id, std::string_view to_id,
                                              std::string_view edge_type);
  [[nodiscard]] bool has_edge_store() const;
  [[nodiscard]] std::optional<graph::Edge> get_edge(std::string_view from_id, std::string_view to_id,
                                                    std::string_view edge_type) const;
  [[nodiscard]] std::vector<graph::Edge> get_edges(std::string_view id, graph::EdgeDirection direction,
                                                   graph::TypeFilter edge_type) const;
  [[nodiscard]] std::vector<std::string> neighbors(std::string_view id, graph::EdgeDirection direction,
                                                   graph::TypeFilter edge_type) const;
  [[nodiscard]] std::size_t node_degree(std::string_view id, graph::EdgeDirection direction,
                                        graph::TypeFilter edge_type) const;
  [[nodiscard]] std::size_t edge_count() const;
  [[nodiscard]] std::vector<std::string> edge_types() const;
  [[nodiscard]] std::vector<std::string> node_ids() const;
  // The searches of traversal.h over the store's edges, held shared
  // throughout.
  [[nodiscard]] std::vector<std::string> traverse(std::string_view start_id, graph::EdgeDirection direction,
                                                  std::size_t max_depth, graph::TypeFilter edge_type) const;
  [[nodiscard]] std::vector<graph::TraversalHit> traverse_edges(std::string_view start_id,
                                                                graph::EdgeDirection direction,
                                                                std::size_t max_depth,
                                                                graph::TypeFilter edge_type) const;
  [[nodiscard]] std::vector<std::string> expand(std::span<const std::string> ids, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const;
  [[nodiscard]] bool has_path(std::string_view from_id, std::string_view to_id, graph::EdgeDirection direction,
                              std::size_t max_depth, graph::TypeFilter edge_type) const;
  [[nodiscard]] std::optional<std::vector<std::string>> shortest_path(std::string_view from_id,
                                                                      std::string_view to_id,
                                                                      graph::EdgeDirection direction,
                                                                      std::size_t max_depth,
                                                                      graph::TypeFilter edge_type) const;
  [[nodiscard]] graph::Subgraph subgraph(std::string_view id, std::size_t max_depth, graph::EdgeDirection direction,
                                         graph::TypeFilter edge_type) const;

  // Flush

  // Takes the write lock exclusively and runs `flush_internal(false)`.
  [[nodiscard]] StoreResult<void> flush();
  // Segment step (unless skipped), header parameters, blobs, checkpoint,
  // text-index commit. The caller holds the write lock.
  [[nodiscard]] StoreResult<void> flush_internal(bool skip_segments);
  // The automatic checkpoint of record writes. The caller holds the write
  // lock.
  [[nodiscard]] StoreResult<void> checkpoint_wal_locked();

  // Logged writes (vector_store_log.cpp)
  //
  // A logged write appends its entries and syncs them before it changes
  // anything in memory: when the append or the sync fails, the log is cut
  // back to where it was and the write returns the error with nothing
  // applied, so no later checkpoint can carry it either. An exception from
  // a logged write therefore always means "not written".

  // Appends one operation's entries through `append` and syncs, under the
  // storage lock; returns where the log stood before (none without
  // storage). On failure the log is cut back.
  [[nodiscard]] StoreResult<std::optional<vask::LogMark>> log_before_apply(
      const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append);
  // Removes the entries of an operation logged by `log_before_apply` that
  // then failed before it was applied.
  void cut_log_back(const std::optional<vask::LogMark>& mark);
  // Before a logged write: the automatic checkpoint when the log is still at
  // its threshold because the last one failed; its error fails the write
  // before anything is logged.
  [[nodiscard]] StoreResult<void> checkpoint_if_overdue();
  // After a logged write: the automatic checkpoint when the log reached its
  // threshold. The write is durable already, so a failure is not reported
  // here: the log keeps every entry, and the next logged write retries the
  // checkpoint first (`checkpoint_if_overdue`) and reports its error.
  void checkpoint_if_due();

  // Maintenance (vector_store_compact.cpp, vector_store_optimize.cpp)

  // Removes the tombstoned slots and renumbers the survivors densely in
  // their old order; returns the number of slots removed. Takes write_lock_
  // exclusively. Searches take no store lock, so the caller keeps them out
  // while it runs (the database layer holds its lock exclusively): between
  // the renumbering of the records and the new view they would mix old and
  // new slot numbers. Changes memory only; the next flush or checkpoint
  // writes the result (a full checkpoint, never rows patched in place).
  [[nodiscard]] StoreResult<std::size_t> compact();
  // `compact` for a caller that already holds write_lock_ exclusively. The
  // new vector index is built over the survivors' new slots before anything
  // changes; a failed build returns its error with the store as it was.
  [[nodiscard]] StoreResult<std::size_t> compact_locked();
  // Compacts when any slot is tombstoned, freezes the mutable segment and
  // merges every frozen segment into one. Takes write_lock_ exclusively.
  [[nodiscard]] StoreResult<OptimizationStats> optimize();
  // Copies the live records of `other` whose id (after `prefix`, placed
  // directly in front) is not present here, indexes their metadata, and
  // rebuilds the vector index; returns the number copied. Fails first with
  // "Dimension mismatch: self={}, other={}" when the dimensions differ.
  // Takes write_lock_ exclusively; `other` is only read, and its writers are
  // kept out by the caller. Nothing is logged: the copies become durable at
  // the next flush or checkpoint.
  [[nodiscard]] StoreResult<std::size_t> merge_from_with_prefix(
      const VectorStore& other, std::optional<std::string_view> prefix);
  [[nodiscard]] StoreResult<std::size_t> merge_from(const VectorStore& other) {
    return merge_from_with_prefix(other, std::nullopt);
  }

  // Settings

  [[nodiscard]] bool is_quantized() const { return pending_quantization_.load(); }
  void set_ef_search(std::size_t ef) { hnsw_ef_search_.store(ef); }
  void set_rescore(bool rescore) { rescore_.store(rescore); }
  void set_oversample(float oversample);
  [[nodiscard]] float oversample() const;
  [[nodiscard]] bool rescore() const { return rescore_.load(); }
  [[nodiscard]] std::size_t hnsw_m() const { return hnsw_m_.load(); }
  [[nodiscard]] std::size_t hnsw_ef_construction() const { return hnsw_ef_construction_.load(); }
  [[nodiscard]] std::size_t hnsw_ef_search() const { return hnsw_ef_search_.load(); }
  [[nodiscard]] std::optional<std::size_t> max_memory_bytes() const { return max_memory_bytes_; }
  [[nodiscard]] bool has_storage() const { return storage_ != nullptr; }
  [[nodiscard]] const std::optional<std::filesystem::path>& storage_path() const {
    return storage_path_;
  }
  [[nodiscard]] bool has_text_index() const;
  [[nodiscard]] std::optional<TextSearchConfig> text_search_config() const;

  // Test hooks

  // Lowers the log length that starts a checkpoint.
  void set_checkpoint_threshold_for_testing(std::uint64_t threshold) {
    checkpoint_threshold_ = threshold;
  }
  void set_text_index_for_testing(std::unique_ptr<TextIndex> index);
  // Replaces the storage backend (a store without a path stays without one).
  void set_storage_backend_for_testing(std::unique_ptr<vask::StorageBackend> backend);
  // Makes the next compaction's index build fail before anything changes.
  void fail_next_compaction_build_for_testing() { fail_compaction_build_.store(true); }
  // Runs f on the storage backend under its exclusive lock; none without
  // storage.
  template <class F>
  void with_storage_for_testing(F&& f) {
    if (!storage_) return;
    std::unique_lock lock(storage_->lock);
    std::forward<F>(f)(*storage_->backend);
  }

 private:
  friend struct VectorStoreOptions;

  struct Settings {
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
  };
  // With a snapshot, the records are those recovered from it.
  explicit VectorStore(const Settings& settings, const vask::VaskSnapshot* snapshot = nullptr);

  static StoreResult<std::unique_ptr<VectorStore>> open_existing(const std::filesystem::path& path);

  // Recovery at open (store_open.cpp, segment_init.cpp,
  // ancillary_indexes.cpp). The store is not yet shared: no lock is needed,
  // and an error drops the store, which closes the file and its lock.

  static StoreResult<std::unique_ptr<VectorStore>> open_from_file(const std::filesystem::path& path,
                                                                  vask::VaskFile file);
  // Maps the saved segment set when it describes exactly the recovered
  // records (topping it up with the newer slots), else rebuilds the index
  // from the live records. Errors: "Failed to insert WAL delta vector: {}",
  // "Segment build failed: {}".
  StoreResult<void> initialize_segments(const RecoveryContext& context, const WalReplayResult& replay);
  // Live slots whose vector can enter the index (full length, finite), in
  // ascending order.
  std::vector<std::uint32_t> indexable_live_slots() const;
  // The text, metadata, multi-vector, sparse and edge structures, in that
  // order; the first error fails the open.
  StoreResult<void> initialize_ancillary_indexes(const std::filesystem::path& path,
                                                 const RecoveryContext& context,
                                                 const WalReplayResult& replay);
  StoreResult<void> restore_text_index(const std::filesystem::path& path);
  void restore_metadata_index(const RecoveryContext& context, const WalReplayResult& replay);
  // Per-structure steps: each restores its structure from the snapshot's
  // blob and applies the replay's slot moves and edge entries.
  StoreResult<void> restore_multi_vector(const RecoveryContext& context, const WalReplayResult& replay);
  StoreResult<void> restore_sparse_index(const RecoveryContext& context, const WalReplayResult& replay);
  StoreResult<void> restore_edge_store(const RecoveryContext& context, const WalReplayResult& replay);
  static StoreResult<std::unique_ptr<VectorStore>> create_new(const std::filesystem::path& path,
                                                              const VectorStoreOptions& options);
  StoreResult<void> fix_dimensions_on_open(std::size_t dimensions);

  StoreResult<std::size_t> resolve_dimensions(std::size_t vector_dimensions) const;
  void check_memory_pressure();
  StoreResult<hnsw::SegmentManager> build_engine_from_refs(
      std::size_t dimensions, std::span<const std::span<const float>> vectors,
      std::span<const std::uint32_t> slots) const;
  void install_engine(hnsw::SegmentManager manager);
  StoreResult<void> insert_into_engine(std::span<const float> vector, std::uint32_t slot);
  // Pending-merge directory, storage handle and generation floor of a
  // manager the store just created.
  void attach_new_manager(hnsw::SegmentManager& manager) const;
  void republish_locked();

  // The writers' share of the sparse index: the id's vector follows it to
  // its new slot, or leaves with a deleted slot.
  void move_sparse_slot(std::uint32_t old_slot, std::uint32_t new_slot);
  void remove_sparse_slot(std::uint32_t slot);
  // Whether a sparse index holding at least one vector exists.
  [[nodiscard]] bool sparse_has_vectors() const;
  // The sparse-index blob of a checkpoint; none without an index.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> sparse_index_blob() const;
  void compact_sparse_index(const SlotRemap& remap);
  void copy_sparse_vectors_from(const VectorStore& other,
                                std::span<const std::pair<std::uint32_t, std::uint32_t>> copied);
  // The writers' and the flush's share of the edge store: the record
  // delete's cascade (removes the id's edges, returns their keys), the blob
  // of a checkpoint (none without an edge store), and the removal of edges
  // whose ends are not both live records (compaction).
  std::vector<graph::EdgeKey> remove_edges_of(std::string_view id);
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> edge_store_blob() const;
  void gc_orphaned_edges();
  // The vector index and metadata index a compaction commits, built over
  // the survivors' new slots while the store is still unchanged.
  struct CompactionPlan;
  StoreResult<CompactionPlan> plan_compaction_locked();
  // Carries the sparse index, multi-vector tokens and edges over to the new
  // slot numbers. Runs after the records are renumbered and before the new
  // engine is installed; must not fail.
  void compact_side_structures(const SlotRemap& remap);
  // Moves token entries to the records' new slots (vector_store_multivec.cpp).
  void compact_multi_vector(const SlotRemap& remap);
  // Copies what `other` keeps beside the records merged from it; `copied`
  // lists (slot in `other`, new slot here) of every record copied.
  void merge_side_structures_from(
      const VectorStore& other, std::span<const std::pair<std::uint32_t, std::uint32_t>> copied);

  StoreResult<void> flush_engine();
  void update_storage_header_locked(vask::StorageBackend& backend) const;
  StoreResult<void> commit_text_index();

  StoreResult<std::vector<SearchResult>> search_multi_internal(
      std::span<const std::vector<float>> tokens, std::size_t k,
      const SearchOptions& options) const;
  StoreResult<std::vector<SearchResult>> search_multi_approx(
      std::span<const std::vector<float>> tokens, std::size_t k) const;
  StoreResult<std::vector<SearchResult>> search_multi_bruteforce(
      std::span<const std::vector<float>> tokens, std::size_t k) const;
  bool has_multi_vector_documents() const;
  // The token blobs and encoder settings a checkpoint writes; none on a
  // store without multi-vector storage.
  struct MultiVecBlobs {
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> offsets;
    vask::PersistedMuveraConfig config;
  };
  std::optional<MultiVecBlobs> prepare_multivec_blobs() const;

  // Precondition: the query passed `validate_search_query`.
  StoreResult<Candidates> knn_search_core(const ViewPtr& view, std::span<const float> query,
                                          std::size_t k, std::size_t ef,
                                          hnsw::FrozenFanOut fan_out) const;
  StoreResult<std::vector<SearchResult>> knn_search_filtered_core(
      const ViewPtr& view, std::span<const float> query, std::size_t k, std::size_t ef,
      const MetadataFilter& filter) const;
  // The filtered search when the metadata index answers the filter: an exact
  // scan of the live matching slots when that is cheaper than the graph,
  // else the graph searched with the slots as a flat bitmap.
  StoreResult<std::vector<SearchResult>> knn_search_bitmap_core(const ViewPtr& view,
                                                                std::span<const float> query,
                                                                std::size_t k, std::size_t ef,
                                                                const FilterMatches& matches) const;
  std::size_t clamp_k(std::size_t k, const ViewPtr& view) const;
  Candidates rescore_results(const Candidates& candidates, std::span<const float> query,
                             std::size_t k) const;

  RecordStore records_;
  mutable std::shared_mutex engine_mutex_;
  std::optional<hnsw::SegmentManager> engine_;
  std::atomic<ViewPtr> published_view_;
  mutable std::shared_mutex metadata_mutex_;
  metadata::MetadataIndex metadata_index_;
  // The live slots of recent filters; its own lock, taken while
  // `metadata_mutex_` is held at least shared.
  mutable FilterMatchCache filter_matches_;
  std::shared_ptr<StorageCell> storage_;
  std::optional<std::filesystem::path> storage_path_;
  mutable std::shared_mutex text_mutex_;
  std::unique_ptr<TextIndex> text_index_;
  // Present exactly on multi-vector stores; immutable once set.
  std::optional<muvera::MuveraEncoder> muvera_encoder_;
  mutable std::shared_mutex multivec_mutex_;
  std::optional<muvera::MultiVecStorage> multivec_storage_;
  mutable std::shared_mutex text_config_mutex_;
  std::optional<TextSearchConfig> text_search_config_;
  std::atomic<bool> pending_quantization_{false};
  std::atomic<std::size_t> hnsw_m_{16};
  std::atomic<std::size_t> hnsw_ef_construction_{100};
  std::atomic<std::size_t> hnsw_ef_search_{100};
  Metric distance_metric_ = Metric::L2;
  std::optional<std::size_t> segment_capacity_;
  std::atomic<bool> rescore_{false};
  std::atomic<std::uint32_t> oversample_bits_;
  std::optional<std::size_t> max_memory_bytes_;
  std::atomic<std::uint32_t> auto_compact_threshold_bits_;
  // The "segments_generation" the storage file holds (0 when absent): a
  // floor for the generation of every manager the store creates.
  std::atomic<std::uint64_t> stored_segments_generation_{0};
  std::uint64_t checkpoint_threshold_ = WAL_CHECKPOINT_THRESHOLD;
  mutable std::shared_mutex sparse_mutex_;
  std::optional<sparse::SparseIndex> sparse_index_;
  mutable std::shared_mutex edge_mutex_;
  std::optional<graph::EdgeStore> edge_store_;
  // Set by a compaction, cleared by the next committed full checkpoint. The
  // committed manifest still maps ids to the old rows of the vectors file,
  // so until a rewrite commits, checkpoints write a new vectors file rather
  // than patch the renumbered rows in place.
  std::atomic<bool> renumbered_{false};
  std::atomic<bool> fail_compaction_build_{false};
  mutable std::shared_mutex write_lock_;
};

}  // namespace quorvex::store
