// `VectorStore`: the store of one database.
//
// The rule of this class: it shows the store's entry points and nothing else. A step of an entry point is
// private here, or lives in the collaborator that runs it: the open sequence (store_open.h), the dense search's
// steps over the graph (dense_search.h), each optional structure's owner with its data, lock, recovery and
// checkpoint steps (sparse_cell.h, edge_cell.h, multivec_cell.h, text_cell.h). A new subsystem gets an owner of
// its own beside those, not more members here.
//
// Its parts (store_parts.h) are the records (`RecordStore`), the vector
// index (index_cell.h: an `hnsw::SegmentManager`, created on the first write or batch build, with the view that
// searches read) and its settings (index_settings.h), the metadata index, the optional storage file behind
// `vask::StorageBackend`, and the owners of its optional structures: the sparse index (sparse_cell.h), the edge store
// (edge_cell.h), the multi-vector token storage (multivec_cell.h) and the text index (text_cell.h), each holding its
// data, its lock and its recovery and checkpoint steps. The open sequence is store_open.h's; the dense search's
// steps over the graph are dense_search.h's.
//
// Construction: `VectorStoreOptions::build` (in memory), `open`, `open_with_dimensions` and `open_with_options` (on
// disk), and `persist` (attaches a storage file to an in-memory store). Stores are neither copyable nor movable;
// they are handed out as `std::unique_ptr`.
//
// Durability (the whole contract: docs/format/storage_file.md, "Durability contract"): `set` appends one log entry
// and syncs it before it changes memory, so a failed append or sync leaves no trace (logged_write.h); its graph
// search and neighbour selection run on the store's companion thread (beside_worker.h) during the sync and are
// written only after it succeeded; and folds a log of 10,000 entries or more into a checkpoint; `set_batch` writes
// no log entry (its records become durable at the next flush or checkpoint); `set_batch_with_text` logs its records
// with their texts and syncs once; `delete_batch` logs its deletions and syncs once; `flush` saves the vector index's
// segments to "<path>.segments" and checkpoints the storage file. A multi-vector document's tokens are logged with
// its record; sparse vectors are never logged.
//
// Concurrency. Searches and reads take no store-wide lock: they load the published view (an atomically swapped
// `shared_ptr`) once and read members through those members' own reader-writer locks, so any number of them run beside
// one writer. Record writers (`set`, `set_batch`, `delete_batch`) take `write_lock_` shared and must be serialised by
// the caller (the database layer holds its lock exclusively around every write); `flush` and the lazy index build take
// `write_lock_` exclusively. The published view is replaced only inside the index cell's `with_engine_mut`, under
// engine_mutex_, so views appear in the order of the engine's changes. Parallel work entered while a lock is held
// (batch builds) runs in an isolated oneTBB arena.
//
// Lock order: a lock may be taken while holding only locks above it in this list.
//   1. write_lock_: record writers shared; flush, compaction, optimize, merge and the lazy index build exclusive.
//   2. the text cell's lock (text_cell.h): deletes and checkpoints queue and commit text under it; `set_with_text`
//      and text lists hold it exclusively while they write their records (their checkpoints run once it is
//      released); the hybrid search holds it shared.
//   3. engine_mutex_ (index_cell.h): a write's graph plan takes it shared on the companion thread, during the sync.
//   4. the storage cell's lock: a writer waits for its graph plan only after releasing it.
//   5. the multi-vector cell's lock: checkpoints take it under the storage lock; token searches first.
//   6. metadata_mutex_: checkpoints read it under the storage lock; filtered and hybrid searches take it.
//   7. the kept filter answers' lock: nothing is taken under it.
//   8. the mutable segment's lock.
//   9. the record store's locks: no writer takes a lock above while holding one; the index and the log receive
//      the caller's vectors.
// The sparse and edge cells state their place beside their own locks.
//
// Errors are `StoreError` values; no exception leaves a method except `InvariantViolation` for a broken internal
// invariant. A logged write that fails has changed nothing; other failed write steps are not rolled back: the steps
// before them stay done.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include "src/vector/graph/edge_store.h"
#include "src/vector/graph/traversal.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/store/group_commit.h"
#include "src/vector/store/planner.h"
#include "src/vector/store/search.h"
#include "src/vector/store/storage_paths.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_types.h"
#include "src/vector/store/vector_store_options.h"

namespace quorvex::store {

class DenseSearch;

class VectorStore : private StoreParts {
 public:
  using ViewPtr = hnsw::ViewPtr;

  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  ~VectorStore();

  // Opening

  // Opens the store at `path` (storage file "<path>.vask", or `path` itself when it ends in ".vask"),
  // creating an empty storage file when none exists. Only a missing entry counts as absent: any other
  // error of the existence check is returned rather than risk truncating a file. An existing file goes
  // through the recovery sequence, and so does a created one, which gets back what a log left beside it
  // holds; a text index left beside a missing file is refused (see
  // `refuse_text_index_without_storage_file`). A failed open drops everything, which closes the file and
  // its lock.
  // `text_index_factory` opens the store's text index (see `VectorStoreOptions::text_index_factory`).
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open(
      const std::filesystem::path& path, const TextIndexFactoryPtr& text_index_factory = nullptr);
  // `open`, then fixes the dimensions (and records them under "dimensions") when the store has none.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_with_dimensions(
      const std::filesystem::path& path, std::size_t dimensions,
      const TextIndexFactoryPtr& text_index_factory = nullptr);
  // A new store with all the options when neither the path, its storage file nor writes in its log
  // exist; a store recovered from its log with all the options when only the storage file is missing
  // (`StoreOpening::recover_lost_storage_file`); otherwise `open` (with the options' text index factory),
  // then the dimensions when unset, ef_search, rescore, oversample and the memory limit (the stored m,
  // ef_construction, quantization and metric win).
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_with_options(
      const std::filesystem::path& path, const VectorStoreOptions& options);
  // Attaches a storage file at `path` to an in-memory store. Fails with "Store already has persistence
  // enabled" (the store is dropped) when it has one, and, when it creates the storage file, with the error
  // of `refuse_text_index_without_storage_file`. Nothing is written until the next flush or checkpoint.
  // The store keeps the text index factory it was made with.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> persist(std::unique_ptr<VectorStore> store,
                                                                         const std::filesystem::path& path);
  // Whether the storage file of `path` is missing while its log holds writes: a database that lost its
  // storage file, which `open` brings back from the log rather than a new one. Any error of the checks
  // counts as a log without writes.
  [[nodiscard]] static bool has_log_without_storage_file(const std::filesystem::path& path);
  // Whether the storage file of `path` is what a creation stopped by a crash left: shorter than a new
  // one, beside a log that holds nothing and none of the files a checkpoint of records or documents
  // makes. A creation writes the whole new file before its store takes any write, so such a database
  // never held anything; it is created anew instead of refusing every open. Any error of the checks
  // counts as no.
  [[nodiscard]] static bool is_interrupted_creation(const std::filesystem::path& path);
  // A new in-memory multi-vector store (vector_store_multivec.cpp): its records hold the documents'
  // encodings (fde_dim values, inner product), its token storage their tokens. Errors: the encoder's.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> multi_vector_with(
      std::size_t token_dim, const muvera::MultiVectorConfig& config,
      const TextIndexFactoryPtr& text_index_factory = nullptr);

  // Writes (writers serialised by the caller)

  // Writes one record durably and returns its new slot. Refused before any change: `check_record_limits`,
  // a NaN or infinite value, another length than the store's ("Vector dimension mismatch: store expects
  // {}, got {}").
  [[nodiscard]] StoreResult<std::size_t> set(std::string_view id, const Vector& vector, const Json& metadata);
  // Writes each request as `set` would, in order, with one log sync for the whole group (group commit; see
  // group_commit.h). Each request gets its own result: a request refused by the checks changes nothing and
  // does not affect the others; when the append or sync fails, every request that was to be logged fails
  // with that error and none is applied. Together the requests leave the store as the same `set` calls in
  // order would. The caller serialises it with every other record writer, as for `set`.
  void set_group(std::span<SetRequest* const> group);
  // Writes many records without logging them. Returns the slots of the ids already present, then those of
  // the new ids (each in list order). The checks of `set` run on every item first.
  [[nodiscard]] StoreResult<std::vector<std::size_t>> set_batch(std::span<const BatchItem> items);
  // The same, moving each item's vector into its record instead of copying it, so that a large batch
  // holds its vectors once.
  [[nodiscard]] StoreResult<std::vector<std::size_t>> set_batch_from_owned(std::vector<BatchItem>&& items);
  // Deletes the live ids among `ids`, logs the deletions and syncs once when any; returns the number deleted.
  [[nodiscard]] StoreResult<std::size_t> delete_batch(std::span<const std::string> ids);
  // One multi-vector document: checks, optional pooling, the encoding written by `set` (logged), then the
  // tokens at the record's slot. Every refusal comes before anything is written.
  [[nodiscard]] StoreResult<void> store(std::string_view id, std::span<const std::vector<float>> tokens,
                                        const Json& metadata);
  // Replaces the vector and/or the metadata of a live id ("Vector with ID '{}' not found", "... has been
  // deleted"). A new vector rewrites the record through `set`; metadata alone keeps slot and vector,
  // logging one full insert entry first.
  [[nodiscard]] StoreResult<void> update(std::string_view id, const std::optional<Vector>& vector,
                                         const std::optional<Json>& metadata);
  // Deletes every live record whose metadata matches `filter` (records without metadata never match);
  // 0 without any write lock when none does.
  [[nodiscard]] StoreResult<std::size_t> delete_by_filter(const MetadataFilter& filter);

  // Reads

  // The vector and metadata ({} when the record has none) of a live id.
  [[nodiscard]] std::optional<std::pair<std::vector<float>, Json>> get(std::string_view id) const;
  // Live ids in ascending slot order, which is the order of their last write.
  [[nodiscard]] std::vector<std::string> ids() const;
  [[nodiscard]] std::size_t len() const { return records_.len(); }
  [[nodiscard]] std::size_t dimensions() const { return records_.dimensions(); }
  [[nodiscard]] Metric metric() const { return settings_.metric; }
  [[nodiscard]] bool contains(std::string_view id) const { return records_.get(id).has_value(); }
  // Live records matching `filter`; on the record-by-record path a record without metadata never counts.
  [[nodiscard]] std::size_t count_by_filter(const MetadataFilter& filter) const;
  // (id, vector, metadata or null) of every live record, ascending slot order.
  [[nodiscard]] std::vector<std::tuple<std::string, std::vector<float>, Json>> items() const;
  [[nodiscard]] StoreInfo info() const;
  [[nodiscard]] const RecordStore& records() const { return records_; }

  // Search (vector_store_search.cpp, vector_store_multivec.cpp)
  //
  // Every search answers with one shape, a list of `SearchResult` nearest first, except `knn_search_ef`,
  // the slot-level step token queries build on. The query is validated once; `fan_out` says how the
  // frozen segments of an unfiltered search are searched (Sequential inside batch search).

  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_with_options(
      const Vector& query, std::size_t k, const std::optional<MetadataFilter>& filter, std::optional<std::size_t> ef,
      std::optional<float> max_distance, hnsw::FrozenFanOut fan_out = hnsw::FrozenFanOut::Auto) const;
  // (slot, distance) candidates of the unfiltered path, ef used unchanged; places that the graph nodes of
  // deleted or replaced records took are filled from further out (live_places.h). `descent`: the query's
  // `batch_descent` in a batch (same candidates as without it).
  [[nodiscard]] StoreResult<Candidates> knn_search_ef(const Vector& query, std::size_t k, std::size_t ef,
                                                      hnsw::FrozenFanOut fan_out = hnsw::FrozenFanOut::Auto,
                                                      const hnsw::SegmentDescent* descent = nullptr) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter_ef(const Vector& query, std::size_t k,
                                                                                 const MetadataFilter& filter,
                                                                                 std::optional<std::size_t> ef) const;
  // `search_with_options` without a filter (and without ef: the store's ef_search); the filtered search
  // without ef.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search(const Vector& query, std::size_t k) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_ef(const Vector& query, std::size_t k,
                                                                          std::optional<std::size_t> ef) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter(const Vector& query, std::size_t k,
                                                                              const MetadataFilter& filter) const;
  // One outcome per query, in query order, computed on the oneTBB pool.
  [[nodiscard]] std::vector<StoreResult<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
      const std::optional<MetadataFilter>& filter, std::optional<float> max_distance) const;
  // The same into `outcomes` (one per query), calling `searched(begin, end)` from the pool thread that has just
  // written outcomes [begin, end), so that a caller can consume each outcome while the others are searched; the
  // ranges cover every query once, in no particular order. `searched` must not throw.
  void search_batch_into(std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
                         const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                         std::span<StoreResult<std::vector<SearchResult>>> outcomes,
                         const std::function<void(std::size_t, std::size_t)>& searched) const;
  // The same with each hit as a `SearchHit` (metadata only for records that have some).
  void search_batch_hits_into(std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
                              const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                              std::span<StoreResult<std::vector<SearchHit>>> outcomes,
                              const std::function<void(std::size_t, std::size_t)>& searched) const;
  // The same over the rows of one block, each copied by the pool thread that searches it.
  void search_batch_hits_into(const QueryRows& queries, std::size_t k, std::optional<std::size_t> ef,
                              const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                              std::span<StoreResult<std::vector<SearchHit>>> outcomes,
                              const std::function<void(std::size_t, std::size_t)>& searched) const;
  // Dense queries on plain stores, token queries on multi-vector stores; either mix is refused with a
  // message naming the right kind.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> query_with_options(QueryData query, std::size_t k,
                                                                          const SearchOptions& options) const;
  // Encoding search for k × factor candidates rescored by exact MaxSim.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_multi_rerank(
      std::span<const std::vector<float>> query_tokens, std::size_t k, std::size_t rerank_factor) const;

  [[nodiscard]] bool is_multi_vector() const { return muvera_encoder_.has_value(); }
  [[nodiscard]] const std::optional<muvera::MuveraEncoder>& muvera_encoder() const { return muvera_encoder_; }
  // A copy of the stored tokens of a live id; none without a token entry.
  [[nodiscard]] std::optional<std::vector<std::vector<float>>> multi_vector_tokens(std::string_view id) const;

  // Vector index

  [[nodiscard]] bool has_engine() const { return index_.has_engine(); }
  // No vector index and more than LAZY_INDEX_THRESHOLD live records.
  [[nodiscard]] bool needs_index_rebuild() const;
  // Builds the index when `needs_index_rebuild`, once however many threads ask (exclusive write lock).
  [[nodiscard]] StoreResult<void> ensure_index_ready();
  // Rebuilds the vector index from every live record; the write lock is held exclusively.
  [[nodiscard]] StoreResult<void> rebuild_index_locked();
  // Fixes unset dimensions and creates a missing index ("Failed to create segment manager: {}"); other
  // dimensions than the store's fail ("Vector dimension mismatch: store expects {}, got {}").
  [[nodiscard]] StoreResult<void> ensure_segments_initialized(std::size_t dimensions);
  [[nodiscard]] hnsw::SegmentConfig segment_config(std::size_t dimensions) const;
  // The view searches read; null when there is no vector index.
  [[nodiscard]] ViewPtr published_view() const { return index_.published_view(); }

  // Sparse vectors (vector_store_sparse.cpp, where each states its contract; the index: sparse_cell.h)

  void enable_sparse();
  [[nodiscard]] bool has_sparse() const;
  [[nodiscard]] std::optional<sparse::SparseVector> sparse_vector(std::string_view id) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> sparse_search(const sparse::SparseVector& query, std::size_t k,
                                                                     const std::optional<MetadataFilter>& filter) const;
  [[nodiscard]] StoreResult<void> set_sparse(std::string_view id, const sparse::SparseVector& vector,
                                             const Json& metadata);
  [[nodiscard]] StoreResult<void> set_hybrid_sparse(std::string_view id, const Vector& vector,
                                                    const sparse::SparseVector& sparse_vector, const Json& metadata);
  [[nodiscard]] StoreResult<std::vector<SearchResult>> hybrid_sparse_search(
      const Vector& query, const sparse::SparseVector& sparse_query, std::size_t k,
      const std::optional<MetadataFilter>& filter, float alpha) const;

  // Graph edges (vector_store_edges.cpp, where each states its contract; the edges: edge_cell.h). No edge
  // operation takes write_lock_ or starts a checkpoint; callers serialise edge writers.

  [[nodiscard]] StoreResult<void> add_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type,
                                           float weight, const std::optional<Json>& metadata);
  [[nodiscard]] StoreResult<std::size_t> add_edges(std::vector<graph::Edge> edges);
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
  [[nodiscard]] std::vector<std::string> traverse(std::string_view start_id, graph::EdgeDirection direction,
                                                  std::size_t max_depth, graph::TypeFilter edge_type) const;
  [[nodiscard]] std::vector<graph::TraversalHit> traverse_edges(std::string_view start_id,
                                                                graph::EdgeDirection direction, std::size_t max_depth,
                                                                graph::TypeFilter edge_type) const;
  [[nodiscard]] std::vector<std::string> expand(std::span<const std::string> ids, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const;
  [[nodiscard]] bool has_path(std::string_view from_id, std::string_view to_id, graph::EdgeDirection direction,
                              std::size_t max_depth, graph::TypeFilter edge_type) const;
  [[nodiscard]] std::optional<std::vector<std::string>> shortest_path(std::string_view from_id, std::string_view to_id,
                                                                      graph::EdgeDirection direction,
                                                                      std::size_t max_depth,
                                                                      graph::TypeFilter edge_type) const;
  [[nodiscard]] graph::Subgraph subgraph(std::string_view id, std::size_t max_depth, graph::EdgeDirection direction,
                                         graph::TypeFilter edge_type) const;

  // Text and hybrid search (vector_store_text.cpp, vector_store_hybrid.cpp; the planner: planner.h)
  //
  // Text documents are queued in the text index and become searchable at its next commit: `commit_text` (what
  // the database layer's searches call) or a checkpoint, which commits them before it empties the log. The log
  // records each write's text; recovery, and a text writer that lost what it had queued, re-apply the logged
  // text changes (text_replay.h, text_cell.h).

  [[nodiscard]] bool has_text_search() const { return text_.has_index(); }
  // Whether text changes wait for a commit before a text search can see them.
  [[nodiscard]] bool has_pending_text() const { return text_.has_pending(); }
  // Nothing when the store has a text index. Otherwise opens one with `config`, else the configuration the
  // store was opened with, else the default (never stored): in memory without a storage path, else in
  // `text_index_dir_for(path)`. No lock is held while it opens; a failure installs nothing.
  [[nodiscard]] StoreResult<void> enable_text_search();
  [[nodiscard]] StoreResult<void> enable_text_search_with_config(const std::optional<TextSearchConfig>& config);
  // Writes the record with `set`, its text logged with it, then queues its text document, all under the text
  // lock held exclusively: an id the text index would refuse and every refusal of `set` come before anything
  // is written, so a refused write leaves neither record nor document behind. Once the record is written the
  // write stands: a text index whose writer fails then gets the document back from the log (text_cell.h). A
  // store without a log returns that error instead, the record staying. "Text search not enabled. Call
  // enable_text_search() first." without an index.
  [[nodiscard]] StoreResult<std::size_t> set_with_text(std::string_view id, Vector vector, std::string_view text,
                                                       Json metadata);
  // Makes every text write and delete so far visible to text searches without a checkpoint of the store: a
  // commit of the text index, which reloads its searcher, when it has changes queued (after a writer that lost
  // queued changes got them back from the log); nothing otherwise, so it writes no file then. The commit is
  // not durable: it syncs nothing and writes the index's meta.json only in memory, so a crash reopens the index
  // as of the last checkpoint, and the log keeps every text write since then; the next checkpoint commits them
  // durably before it empties the log. Its error (the index's) leaves every change queued or recoverable from
  // the log.
  [[nodiscard]] StoreResult<void> commit_text();
  // A list of records, each with an optional text (`texts[i]` for `items[i]`; the two are of one length),
  // written as `set_with_text` (an item with a text) and `set` (one without) called in list order would leave
  // the store; returns the number written, the list's length. Every item is checked first, with the checks of
  // those calls: when one is refused, the items before it are written and its error is returned. The items
  // written are logged with their texts and synced once before anything in memory changes (a failed append
  // or sync writes nothing); then the texts are queued on the text index, the records appended at once, the
  // metadata indexed and the vectors inserted into the graph on the pool. An error of the text index stops
  // the list after the item it refused, whose record is written, as that item's `set_with_text` leaves it.
  // Locks as `set_with_text`; "Text search not enabled. Call enable_text_search() first." without an index.
  [[nodiscard]] StoreResult<std::size_t> set_batch_with_text(std::vector<BatchItem>&& items,
                                                             std::vector<std::optional<std::string>>&& texts);
  // The best `k` committed documents for `query`, under the text lock held shared.
  [[nodiscard]] StoreResult<std::vector<text::TextHit>> search_text(std::string_view query, std::size_t k) const;

  // The vector ranking and the text ranking of one request fused (alpha 0.5 and rrf_k 60 by default), best
  // k first, each with the record's metadata ({} when it has none or is gone). With a published view the
  // planner answers under the text lock and then the metadata lock, both shared; without one the candidates
  // come from the dense search and `search_text`.
  [[nodiscard]] StoreResult<std::vector<HybridSearchResult>> search_hybrid(
      const Vector& query_vector, std::string_view query_text, std::size_t k,
      const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
      std::optional<std::uint64_t> rrf_k) const;
  [[nodiscard]] StoreResult<std::vector<HybridSubscoreResult>> search_hybrid_with_subscores(
      const Vector& query_vector, std::string_view query_text, std::size_t k,
      const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
      std::optional<std::uint64_t> rrf_k) const;
  // The path without a view: (vector candidates, text candidates), the vector search first.
  [[nodiscard]] StoreResult<std::pair<std::vector<text::VectorHit>, std::vector<text::TextHit>>>
  fetch_hybrid_candidates(const Vector& query_vector, std::string_view query_text, std::size_t k,
                          const std::optional<MetadataFilter>& filter) const;

  // Flush and the log (vector_store_flush.cpp, vector_store_log.cpp)

  // Takes the write lock exclusively and runs `flush_internal(false)`.
  [[nodiscard]] StoreResult<void> flush();

  // Maintenance (vector_store_compact.cpp, vector_store_optimize.cpp)

  // Removes the tombstoned slots and renumbers the survivors densely in their old order; returns the number
  // removed. Takes write_lock_ exclusively; the caller keeps searches out. Changes memory only.
  [[nodiscard]] StoreResult<std::size_t> compact();
  // Compacts when any slot is tombstoned, then freezes and merges every frozen segment into one.
  [[nodiscard]] StoreResult<OptimizationStats> optimize();
  // Copies the live records of `other` whose id (after `prefix`) is not present here ("Dimension mismatch:
  // self={}, other={}" first), then rebuilds the index; returns the number copied. Nothing is logged.
  [[nodiscard]] StoreResult<std::size_t> merge_from_with_prefix(const VectorStore& other,
                                                                std::optional<std::string_view> prefix);
  [[nodiscard]] StoreResult<std::size_t> merge_from(const VectorStore& other);

  // Settings (index_settings.h)

  [[nodiscard]] bool is_quantized() const { return settings_.quantization.load(); }
  void set_ef_search(std::size_t ef) { settings_.ef_search.store(ef); }
  [[nodiscard]] float oversample() const { return settings_.oversample(); }
  [[nodiscard]] bool rescore() const { return settings_.rescore.load(); }
  [[nodiscard]] std::size_t hnsw_m() const { return settings_.m.load(); }
  [[nodiscard]] std::size_t hnsw_ef_construction() const { return settings_.ef_construction.load(); }
  [[nodiscard]] std::size_t hnsw_ef_search() const { return settings_.ef_search.load(); }
  [[nodiscard]] std::optional<std::size_t> max_memory_bytes() const { return settings_.max_memory_bytes; }
  [[nodiscard]] bool has_storage() const { return storage_ != nullptr; }
  [[nodiscard]] bool has_text_index() const;
  [[nodiscard]] std::optional<TextSearchConfig> text_search_config() const;

  // Test hooks

  void set_checkpoint_threshold_for_testing(std::uint64_t threshold) { checkpoint_threshold_ = threshold; }
  void set_text_index_for_testing(std::unique_ptr<TextIndex> index);
  // Replaces the storage backend (a store without a path stays without one).
  void set_storage_backend_for_testing(std::unique_ptr<vask::StorageBackend> backend);
  // Makes the next compaction's index build fail before anything changes.
  void fail_next_compaction_build_for_testing() { fail_compaction_build_.store(true); }
  // Chunks of the records' rows read from a map of the vectors file.
  [[nodiscard]] std::uint64_t row_chunks_in_file_for_testing() const {
    const std::shared_ptr<const FloatRows> rows = records_.rows();
    return rows == nullptr ? 0 : rows->chunks_served_from_file();
  }
  // Runs f on the storage backend under its exclusive lock; nothing without storage.
  template <class F>
  void with_storage_for_testing(F&& f) {
    if (!storage_) return;
    std::unique_lock lock(storage_->lock);
    std::forward<F>(f)(*storage_->backend);
  }

 private:
  friend struct VectorStoreOptions;
  // The open sequence (store_open.h) fills in the parts of a store it recovers.
  friend class StoreOpening;

  // Steps of the entry points above, run by the store's own files and its open sequence.
  // The records' row container as the owner of a new float graph's rows, so
  // that graph and records share one copy of each vector; null when the
  // rows are not of `dimensions` floats. Takes the records' `slots` lock:
  // never call it inside a record-store callback.
  [[nodiscard]] std::shared_ptr<const void> dense_rows_owner(std::size_t dimensions) const;
  // After a committed checkpoint or an open, what the files now hold for the records stops being kept twice:
  // the backend's id and metadata tables go, and with SQ8 the records' rows that the vectors file holds are
  // read from a map of it (see `RecordStore::serve_rows_from_file`). Record writers excluded, storage lock held.
  void shed_checkpointed_memory_locked(vask::StorageBackend& backend);
  // Creates the edge store on the first edge write.
  void enable_edges();
  void set_oversample(float oversample) { settings_.set_oversample(oversample); }

  using Settings = StoreSettings;
  explicit VectorStore(const Settings& settings, vask::VaskSnapshot* snapshot = nullptr)
      : StoreParts(settings, snapshot) {}

  // Steps of the entry points above, run only by the store's own files.

  // Builds an index from `vectors` (vectors[i] for slots[i]) in parallel and installs it; on failure
  // "Engine parallel build failed: {}" and the previous index stays.
  [[nodiscard]] StoreResult<void> build_and_publish_engine_from_refs(std::size_t dimensions,
                                                                     std::span<const std::span<const float>> vectors,
                                                                     std::span<const std::uint32_t> slots);
  // "Query vector dimension {} does not match store dimension {}" (the query's length first; a store
  // without vectors has dimension 0), then the text index's presence.
  [[nodiscard]] StoreResult<void> validate_hybrid_search_preconditions(const Vector& query_vector) const;
  // The path with a view: `search(planner)` with a planner over `view`, the
  // text index and the metadata, each held for the call.
  template <class Search>
  auto with_hybrid_planner(const hnsw::PublishedSegmentView& view, Search&& search) const;
  // Text-index commit, segment step (unless skipped), header parameters, blobs, checkpoint; write lock held.
  [[nodiscard]] StoreResult<void> flush_internal(bool skip_segments);
  // The automatic checkpoint of record writes; write lock held.
  [[nodiscard]] StoreResult<void> checkpoint_wal_locked();
  // Before a logged write: the checkpoint still due since the last one failed; its error fails the write
  // before anything is logged.
  [[nodiscard]] StoreResult<void> checkpoint_if_overdue();
  // After a logged write: the checkpoint when the log reached its threshold; a failure is left for the next
  // `checkpoint_if_overdue` to report.
  void checkpoint_if_due();
  // `compact` with write_lock_ held exclusively; a failed index build leaves the store as it was.
  [[nodiscard]] StoreResult<std::size_t> compact_locked();
  void set_rescore(bool rescore) { settings_.rescore.store(rescore); }

  // The vector index's upkeep (vector_store.cpp, segment_init.cpp).
  // Live slots whose vector enters an index build (`enters_index_build`), ascending.
  std::vector<std::uint32_t> indexable_live_slots() const;
  StoreResult<std::size_t> resolve_dimensions(std::size_t vector_dimensions) const;
  void check_memory_pressure();
  // A record rewritten from `old_slot` to `new_slot` without tokens of its
  // own keeps its document's tokens while its vector still encodes them.
  void follow_rewrite(std::uint32_t old_slot, std::uint32_t new_slot);
  // With `rows_owner` (see `dense_rows_owner`) the graph reads `vectors` in place, so each must be a
  // row of that container.
  StoreResult<hnsw::SegmentManager> build_engine_from_refs(std::size_t dimensions,
                                                           std::span<const std::span<const float>> vectors,
                                                           std::span<const std::uint32_t> slots,
                                                           std::shared_ptr<const void> rows_owner) const;
  // The records of `fresh` (items of `items`, adopted from `adopt` when it
  // is not empty) written at once, their slots and stored vectors appended
  // to `slots` and `vectors`, and their metadata indexed. False, with
  // nothing written, when they must be written one by one.
  bool append_fresh(std::span<const BatchItem> items, std::span<BatchItem> adopt,
                    std::span<const BatchItem* const> fresh, std::vector<std::uint32_t>& slots,
                    std::vector<std::span<const float>>& vectors);
  // `set_batch` over `items`; `adopt` is either empty (vectors are copied) or the same items, mutable,
  // whose vectors move into the records.
  [[nodiscard]] StoreResult<std::vector<std::size_t>> set_batch_items(std::span<const BatchItem> items,
                                                                      std::span<BatchItem> adopt);
  // `set_group` with write_lock_ held (shared) by the caller. With `run_checkpoints` false neither the overdue
  // nor the due checkpoint runs: the caller runs both, outside the text lock it holds (`set_with_text`).
  void write_group_locked(std::span<SetRequest* const> group, bool run_checkpoints);
  // `set_batch_with_text` once its locks are held: write_lock_ (shared) and the text cell's (exclusive, as
  // `text_state`, whose index is set).
  [[nodiscard]] StoreResult<std::size_t> write_text_list_locked(std::span<BatchItem> items,
                                                                std::span<const std::optional<std::string>> texts,
                                                                TextCell::State& text_state);

  // Whether a flush has anything to write (vector_store_flush.cpp); write lock held.
  [[nodiscard]] bool flush_pending_locked() const;
  [[nodiscard]] FlushedState current_flushed_state() const;

  // Compaction and merge steps (vector_store_compact.cpp, vector_store_optimize.cpp).
  struct CompactionPlan;
  StoreResult<CompactionPlan> plan_compaction_locked();
  void update_storage_header_locked(vask::StorageBackend& backend) const;

  // The dense search steps over this store's records, settings and metadata (dense_search.h).
  [[nodiscard]] DenseSearch dense_search() const;
  // One search as `search_with_options` with its hits as `Hit` (`SearchResult` or `SearchHit`), and the batch
  // of them on the pool (vector_store_search.cpp). `descent` as for `knn_search_ef`.
  template <class Hit>
  StoreResult<std::vector<Hit>> search_as(const Vector& query, std::size_t k,
                                          const std::optional<MetadataFilter>& filter, std::optional<std::size_t> ef,
                                          std::optional<float> max_distance, hnsw::FrozenFanOut fan_out,
                                          const hnsw::SegmentDescent* descent = nullptr) const;
  // The unfiltered `search_as` and `knn_search_ef` over a view the caller has loaded and a query it borrows,
  // with `clamped_k` = `DenseSearch::clamp_k(k, view)` (a batch loads the view and clamps once for all its
  // queries: the clamp never changes a result).
  template <class Hit>
  StoreResult<std::vector<Hit>> unfiltered_search_in(const ViewPtr& view, std::span<const float> query,
                                                     std::size_t k, std::size_t clamped_k,
                                                     std::optional<std::size_t> ef, std::optional<float> max_distance,
                                                     hnsw::FrozenFanOut fan_out,
                                                     const hnsw::SegmentDescent* descent) const;
  // `exhausted`, when given, tells whether the graph gave fewer nodes than were asked of it.
  [[nodiscard]] StoreResult<Candidates> knn_search_in(const ViewPtr& view, std::span<const float> query,
                                                      std::size_t clamped_k, std::size_t ef,
                                                      hnsw::FrozenFanOut fan_out,
                                                      const hnsw::SegmentDescent* descent,
                                                      bool* exhausted = nullptr) const;
  // The nearest `clamped_k` live records (all of them when fewer live), for an unfiltered search whose
  // places were taken in part by the graph nodes of deleted or replaced records.
  [[nodiscard]] StoreResult<Candidates> refill_dropped_places(const ViewPtr& view, std::span<const float> query,
                                                              std::size_t clamped_k, std::size_t ef,
                                                              hnsw::FrozenFanOut fan_out,
                                                              const hnsw::SegmentDescent* descent) const;
  // `Queries` is `std::span<const Vector>` or `QueryRows`.
  template <class Hit, class Queries>
  void search_batch_as(const Queries& queries, std::size_t k, std::optional<std::size_t> ef,
                       const std::optional<MetadataFilter>& filter, std::optional<float> max_distance,
                       std::span<StoreResult<std::vector<Hit>>> outcomes,
                       const std::function<void(std::size_t, std::size_t)>& searched) const;
};

}  // namespace quorvex::store
