// `NodeStorage`: everything one HNSW graph knows about its nodes.
//
// A node is addressed by its id, a u32 equal to its position in a contiguous
// array of fixed-size records (byte layout: docs/format/hnsw_node_record.md):
// level-0 link count and ids, the vector (D f32 or D SQ8 codes), the record
// slot and the node's level. Records are 64-byte aligned and a multiple of 64
// bytes long. Links above level 0 live apart in `UpperNeighborsStorage`.
// Side arrays hold per-node squared norms and SQ8 code sums, plus the SQ8
// training state; a graph under Cosine also keeps each vector's norm in
// memory (`ensure_cosine_norms`).
//
// The record array is either owned (grows as nodes are allocated) or a
// read-only map of a segment file's node area (`from_mmap`). Mapped storage
// is never written: any write stops with an InvariantViolation.
//
// Owned float storage may keep its vectors outside the records ("external
// rows", `use_external_rows`): the records in memory then leave out the
// vector area (links, then slot and level, `record_stride` bytes each) and
// each node points at a row of D floats that the caller owns. The file
// layout does not change: `node_size`, `vector_offset` and
// `metadata_offset` still describe the records as a segment file holds
// them, and `compose_file_records` writes them with their vectors inline.
// Lifetime rule: a row handed to `set_vector` must stay readable and
// unchanged for as long as the storage (or any storage it is moved or
// reordered into) lives; the storage holds the owners given to it
// (`use_external_rows`) for exactly that, so a row must lie in memory one of
// them keeps alive.
//
// Broken caller invariants (an id out of range, a write to mapped storage,
// too many links, a layout overflow) throw `InvariantViolation` with fixed
// texts. Errors that depend on input (`set_vector`) are returned.
//
// Thread safety: no lock of its own. Writers need exclusive access (the
// owning segment's write lock); const members may run concurrently on
// storage nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/result.h"
#include "src/compression/scalar.h"
#include "src/common/read_only_mapping.h"

namespace quorvex::hnsw {

using compression::QueryPrep;
using compression::ScalarParams;

// A list of node ids that is borrowed where possible (from a record, an owned
// upper list or an aligned mapped region) and owned otherwise. A borrowed
// list is valid until the storage it came from is written or destroyed.
class NeighborsCow {
 public:
  NeighborsCow() = default;
  static NeighborsCow borrowed(std::span<const std::uint32_t> ids) {
    NeighborsCow cow;
    cow.view_ = ids;
    return cow;
  }
  static NeighborsCow owned(std::vector<std::uint32_t> ids) {
    NeighborsCow cow;
    cow.owned_ = std::move(ids);
    cow.view_ = cow.owned_;
    return cow;
  }
  // Moving a std::vector keeps its buffer, so the view stays valid.
  NeighborsCow(NeighborsCow&& other) noexcept
      : owned_(std::move(other.owned_)), view_(std::exchange(other.view_, {})) {}
  NeighborsCow& operator=(NeighborsCow&& other) noexcept {
    owned_ = std::move(other.owned_);
    view_ = std::exchange(other.view_, {});
    return *this;
  }
  NeighborsCow(const NeighborsCow&) = delete;
  NeighborsCow& operator=(const NeighborsCow&) = delete;

  [[nodiscard]] std::span<const std::uint32_t> ids() const { return view_; }
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return view_[i]; }
  [[nodiscard]] auto begin() const { return view_.begin(); }
  [[nodiscard]] auto end() const { return view_.end(); }
  [[nodiscard]] bool is_borrowed() const { return owned_.empty() && !view_.empty(); }

 private:
  std::vector<std::uint32_t> owned_;
  std::span<const std::uint32_t> view_;
};

// Owned upper links: node id → one list per level 1..L (entry k−1 = level k).
using UpperNeighborMap = absl::flat_hash_map<std::uint32_t, std::vector<std::vector<std::uint32_t>>>;

// A read-only view of a segment file's upper-level region (layout:
// docs/format/hnsw_upper_region.md): a 16-byte header, a 16-byte entry per
// node id (u64 payload offset, u32 level count, u32 zero), then the payload.
// Reads never trust the bytes: a malformed entry or list reads as empty.
struct UpperNeighborsMmap {
  ReadOnlyMapping mmap;
  std::size_t node_count = 0;
  std::size_t payload_offset = 0;
  std::size_t nodes_with_upper = 0;
  std::size_t max_neighbors_upper = 0;
};

class UpperNeighborsStorage {
 public:
  UpperNeighborsStorage() = default;
  explicit UpperNeighborsStorage(UpperNeighborsMmap mapped) : state_(std::move(mapped)) {}

  [[nodiscard]] bool is_mmap() const { return std::holds_alternative<UpperNeighborsMmap>(state_); }

  // Gives the node `levels` lists (appending empty ones); never shrinks.
  // Mapped: stops with "Cannot mutate mmap-backed upper neighbors".
  void allocate_upper_levels(std::uint32_t id, std::size_t levels);
  // Replaces list level−1 of an existing entry; an id without entry or a
  // level above its lists changes nothing. Level 0 changes nothing. Mapped:
  // stops with "Cannot mutate mmap-backed upper neighbors".
  void set_neighbors_at_level(std::uint32_t id, std::size_t level,
                              std::span<const std::uint32_t> ids);
  // The node's list at `level` ≥ 1; empty for level 0, a node without entry
  // or without that many lists, and for any malformed mapped data.
  [[nodiscard]] NeighborsCow neighbors_at_level_cow(std::uint32_t id, std::size_t level) const;
  // Number of upper lists of the node (0 without entry or when unreadable).
  [[nodiscard]] std::uint32_t upper_level_count(std::uint32_t id) const;
  [[nodiscard]] std::size_t nodes_with_upper() const;
  [[nodiscard]] std::size_t memory_usage() const;

  // Moves the owned map out, leaving an empty one. Mapped: stops with
  // "Cannot take ownership of mmap-backed upper neighbors".
  [[nodiscard]] UpperNeighborMap take_owned();
  void replace_owned(UpperNeighborMap map);
  // The owned map, or none when mapped.
  [[nodiscard]] const UpperNeighborMap* owned() const { return std::get_if<UpperNeighborMap>(&state_); }

  // The segment-file region for node ids 0 … node_count−1: header, entry
  // table and payload. Empty when no node has upper lists.
  [[nodiscard]] std::vector<std::uint8_t> serialize_region(std::size_t node_count) const;

 private:
  std::variant<UpperNeighborMap, UpperNeighborsMmap> state_;
};

class NodeStorage {
 public:
  // Empty owned storage for D dimensions, m and max_level (float vectors, or
  // SQ8 codes when `sq8`). Nothing is allocated.
  [[nodiscard]] static NodeStorage create(std::size_t dimensions, std::size_t m,
                                          std::uint8_t max_level, bool sq8 = false);
  [[nodiscard]] static NodeStorage new_sq8(std::size_t dimensions, std::size_t m,
                                           std::uint8_t max_level) {
    return create(dimensions, m, max_level, true);
  }

  // Read-only storage over a segment file's node area. Refused with "Invalid
  // segment: len={} * node_size={} exceeds mmap.len()={}", "Invalid segment:
  // neighbors_offset {} >= node_size {}", "Invalid segment: vector_offset {}
  // >= node_size {}", and (so that no record access leaves its record) when
  // the link area, vector area or slot and level do not fit inside node_size
  // or are not 4-byte aligned. The result has max_neighbors_upper =
  // max_neighbors / 2, max_level 8, sq8 off and empty side arrays.
  [[nodiscard]] static Result<NodeStorage, std::string> from_mmap(
      ReadOnlyMapping map, std::size_t len, std::size_t node_size, std::size_t neighbors_offset,
      std::size_t vector_offset, std::size_t metadata_offset, std::size_t dimensions,
      std::size_t max_neighbors);

  // Owned storage with external rows made from mapped full-precision
  // storage: the same links, slots, levels, norms and upper links, and per
  // node the row `row_of_slot(slot)` when it holds exactly the floats of the
  // node's record, else a copy of those floats that the result keeps. The
  // rows must live as `use_external_rows` requires, kept alive by `owner`
  // (not null). A loaded graph then reads the records' own rows instead of
  // keeping a second copy of every vector in the mapped file. Reads every
  // record once; `row_of_slot` may run on several threads at once. Stops
  // with "External rows need mapped float storage" on storage that is not
  // mapped, holds codes or has records too short for its floats.
  [[nodiscard]] static NodeStorage with_external_rows_from(
      NodeStorage&& mapped, std::shared_ptr<const void> owner,
      const std::function<const float*(std::uint32_t slot)>& row_of_slot);

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage() = default;

  // Records

  // Appends a zeroed record and returns its id. Owned storage grows to 64
  // records, then doubles, keeping the old bytes. Stops with "Node storage
  // layout overflow" or (mapped) "Cannot grow mmap-backed storage".
  std::uint32_t allocate_node();
  // Grows owned storage to room for at least `nodes` records at once, so a
  // caller that knows its node count pays neither the doubling's copies nor
  // its unused tail. Never shrinks; stops like `allocate_node` on overflow
  // or mapped storage.
  void reserve(std::size_t nodes);
  // Undoes the last `allocate_node` after a failed insert: zeroes the record
  // and drops its norm, code sum, buffered training vector and upper lists,
  // so node ids stay dense and aligned with the caller's bookkeeping. No
  // effect on empty storage; stops with "Cannot mutate mmap-backed storage"
  // on mapped storage.
  void remove_last_node();

  // Stops with "Node ID {} out of bounds (len={})", "Node offset overflow",
  // and for the mutable form on mapped storage "Cannot mutate mmap-backed
  // storage".
  [[nodiscard]] const std::uint8_t* node_ptr(std::uint32_t id) const;
  [[nodiscard]] std::uint8_t* node_ptr_mut(std::uint32_t id);

  [[nodiscard]] std::uint32_t slot(std::uint32_t id) const;
  void set_slot(std::uint32_t id, std::uint32_t slot);
  [[nodiscard]] std::uint8_t level(std::uint32_t id) const;
  void set_level(std::uint32_t id, std::uint8_t level);

  // The D floats of a full-precision node, in place (in its record, or its
  // external row). Defined here: the searches and the neighbour selections
  // read it for every node they measure, and with external rows it is one
  // load.
  [[nodiscard]] std::span<const float> vector(std::uint32_t id) const {
    if (external_rows_ && !sq8_ && float_vectors_fit_ && id < len_) [[likely]] {
      return {rows_[id], dimensions_};
    }
    return vector_in_record(id);
  }
  // The D codes of an SQ8 record; stops with "quantized_vector() only
  // available in SQ8 mode" otherwise.
  [[nodiscard]] std::span<const std::uint8_t> quantized_vector(std::uint32_t id) const;
  // The float vector in place; stops with "get_vector_ref not supported for
  // SQ8, use get_dequantized()" on SQ8 storage (as does `vector`).
  [[nodiscard]] std::span<const float> get_vector_ref(std::uint32_t id) const;

  // Stores the node's vector: floats (with external rows, the row pointer
  // `vector.data()`) and their squared norm, or (SQ8) feeds
  // the training buffer until 256 vectors train it, then writes codes, norms
  // and sums. Errors: "Vector dimension mismatch", "SQ8 params missing despite
  // trained flag", or a training error; an error changes nothing.
  [[nodiscard]] Result<void, std::string> set_vector(std::uint32_t id, std::span<const float> vector);
  // Sizes the squared norms to cover the first `nodes` ids ahead, so that `set_vector`, `set_slot`,
  // `set_level` and `set_neighbors` on distinct allocated ids may then run on several threads at once:
  // each writes only its own record and norm. False, changing nothing, where `set_vector` would append
  // instead (SQ8, kept Cosine norms) or the storage is mapped.
  [[nodiscard]] bool prepare_parallel_fill(std::size_t nodes);

  // External rows

  // Switches empty owned float storage to external rows kept alive by
  // `owner` (not null); on storage already in that mode, adds `owner` to
  // the owners it holds (a merged graph reads rows of several owners).
  // From then on `set_vector(id, v)` keeps `v.data()` as the node's row
  // instead of copying it, under the lifetime rule of the file comment.
  // Stops with "External rows need an owner" for a null owner and with
  // "External rows need empty owned float storage" on any other storage.
  void use_external_rows(std::shared_ptr<const void> owner);
  // `set_vector(id, {row, D})`: the form a row container's caller uses.
  [[nodiscard]] Result<void, std::string> set_vector_row(std::uint32_t id, const float* row) {
    return set_vector(id, {row, dimensions_});
  }
  [[nodiscard]] bool has_external_rows() const { return external_rows_; }
  // Per node its row (a row of zeros until its vector is set); empty
  // without external rows.
  [[nodiscard]] std::span<const float* const> external_rows() const { return rows_; }
  [[nodiscard]] std::span<const std::shared_ptr<const void>> row_owners() const { return row_owners_; }
  // The node's vector as floats: a copy, the buffered float vector before
  // training, or the dequantized codes; none when it cannot be produced.
  [[nodiscard]] std::optional<std::vector<float>> get_dequantized(std::uint32_t id) const;

  // Cache prefetch hint for the record; ids out of range are ignored.
  void prefetch(std::uint32_t id) const;

  [[nodiscard]] std::size_t len() const { return len_; }
  [[nodiscard]] bool is_empty() const { return len_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t node_size() const { return node_size_; }
  [[nodiscard]] std::size_t dimensions() const { return dimensions_; }
  [[nodiscard]] std::size_t max_neighbors() const { return max_neighbors_; }
  [[nodiscard]] std::size_t max_neighbors_upper() const { return max_neighbors_upper_; }
  [[nodiscard]] std::uint8_t max_level() const { return max_level_; }
  [[nodiscard]] std::size_t neighbors_offset() const { return neighbors_offset_; }
  [[nodiscard]] std::size_t vector_offset() const { return vector_offset_; }
  [[nodiscard]] std::size_t metadata_offset() const { return metadata_offset_; }
  [[nodiscard]] bool is_mmap() const { return mapped_ != nullptr; }
  // Bytes from one record in memory to the next, and where its slot sits:
  // `node_size` and `metadata_offset` except with external rows.
  [[nodiscard]] std::size_t record_stride() const { return stride_; }
  [[nodiscard]] std::size_t record_slot_offset() const { return slot_offset_; }
  // The len × record_stride record bytes in memory (owned buffer or map).
  // Without external rows these are the bytes a segment file holds.
  [[nodiscard]] std::span<const std::uint8_t> record_bytes() const;
  // Writes records first … first+count−1 in the file layout (node_size
  // bytes each, vectors inline) to `out`, which must hold count ×
  // node_size bytes; the same bytes an inline storage holds for the same
  // writes. Stops with "Node ID {} out of bounds (len={})" past len.
  void compose_file_records(std::size_t first, std::size_t count, std::span<std::uint8_t> out) const;

  // Node area (capacity × record_stride, or the mapped length), upper
  // links, 4 bytes per element of norms (both kinds), sums and training
  // buffer, and with external rows the row pointers (not the rows: their
  // owner counts them).
  [[nodiscard]] std::size_t memory_usage() const;

  // Links

  // The first min(count, 2M) level-0 ids of the record, in place.
  [[nodiscard]] std::span<const std::uint32_t> neighbors(std::uint32_t id) const;
  [[nodiscard]] std::uint16_t neighbor_count(std::uint32_t id) const;
  // Writes count and ids; stops with "Too many neighbors: {} > {}" above 2M.
  // Ids beyond the new count keep their old bytes.
  void set_neighbors(std::uint32_t id, std::span<const std::uint32_t> ids);
  // Writes the level-0 list as `set_neighbors` does and remembers that the
  // neighbour heuristic kept its first `kept` ids (the rest back-fill it), so
  // the next re-selection of the list needs to decide again only what its
  // new link can change. Remembered for kept in 1 … 255, kept ≤ ids.size().
  void set_selected_neighbors(std::uint32_t id, std::span<const std::uint32_t> ids,
                              std::size_t kept);
  // What `set_selected_neighbors` remembered for the node's level-0 list: 0
  // when unknown, which every other write of the list, of a vector in the
  // storage, a reorder and a switch of the Cosine norms make it. In memory
  // only; no file holds it.
  [[nodiscard]] std::uint8_t selection_kept(std::uint32_t id) const {
    return id < selection_kept_.size() ? selection_kept_[id] : 0;
  }
  void forget_selections() { selection_kept_.clear(); }
  // Level 0: `neighbors`; above: the upper list (empty when absent).
  [[nodiscard]] NeighborsCow neighbors_at_level_cow(std::uint32_t id, std::size_t level) const;
  // Level 0: `set_neighbors`; above: allocates upper lists up to `level`,
  // then replaces list level−1.
  void set_neighbors_at_level(std::uint32_t id, std::size_t level,
                              std::span<const std::uint32_t> ids);
  void allocate_upper_levels(std::uint32_t id, std::size_t levels);

  [[nodiscard]] const UpperNeighborsStorage& upper_neighbors() const { return upper_neighbors_; }
  [[nodiscard]] UpperNeighborsStorage& upper_neighbors() { return upper_neighbors_; }

  // Norms and SQ8

  [[nodiscard]] bool is_sq8() const { return sq8_; }
  [[nodiscard]] bool sq8_trained() const { return sq8_trained_; }
  [[nodiscard]] const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  [[nodiscard]] std::span<const float> norms() const { return norms_; }
  [[nodiscard]] std::span<const std::int32_t> sq8_sums() const { return sq8_sums_; }
  [[nodiscard]] std::span<const float> training_buffer() const { return training_buffer_; }
  // The node's stored squared norm, when it has one.
  [[nodiscard]] std::optional<float> get_norm(std::uint32_t id) const;

  // √(v·v) of each node's float vector through the dot kernel: the divisor
  // of every Cosine distance to the node, with the bits
  // `cosine_distance_precomputed` computes from the vector, kept so that a
  // search measures one dot product per node instead of two. In memory only
  // (no file holds it, and the stored squared norms are summed differently).
  // Off until `ensure_cosine_norms`; from then on kept by `set_vector`,
  // `remove_last_node` and `apply_reorder`. Empty on SQ8 storage and on
  // mapped records too short for floats.
  void ensure_cosine_norms();
  [[nodiscard]] std::span<const float> cosine_norms() const { return cosine_norms_; }
  [[nodiscard]] bool keeps_cosine_norms() const { return keeps_cosine_norms_; }

  // The query prepared against the SQ8 parameters; none without parameters.
  [[nodiscard]] std::optional<QueryPrep> prepare_query(std::span<const float> query) const;
  // Estimated squared L2 distance to the node's codes; none without
  // parameters, untrained, id ≥ len, or without norm or sum for the id.
  // On non-SQ8 storage stops with "quantized_vector() only available in SQ8
  // mode".
  [[nodiscard]] std::optional<float> distance_sq8(const QueryPrep& prep, std::uint32_t id) const;
  // out[i] = distance_sq8(prep, ids[i]) where it yields a value; other
  // entries are left unchanged. Precondition: out.size() ≥ ids.size().
  void distance_sq8_batch(const QueryPrep& prep, std::span<const std::uint32_t> ids,
                          std::span<float> out) const;
  // Trains on the buffered vectors and converts them to codes; a training
  // error changes nothing.
  [[nodiscard]] Result<void, std::string> train_quantization();
  // Trains on what is buffered (SQ8, untrained, buffer not empty); an error
  // is ignored and leaves the storage untrained with its buffer intact.
  void flush_sq8_training();

  // Segment-file loading (defined with the segment-file code)

  // Installs the auxiliary body of a segment file (layout:
  // docs/format/segment_file.md): storage mode, SQ8 state, norms and code
  // sums, skipping the legacy sections. Returns the bytes consumed (a
  // version-2 body continues with its upper links). Refuses, changing
  // nothing: "PQ storage mode is no longer supported", "Invalid storage
  // mode: {}", the field readers' "Data too short" text, the "... exceeds
  // safety cap" counts, side-array counts other than 0 or len, and SQ8 state
  // that cannot serve a search (nodes without training or parameters).
  [[nodiscard]] Result<std::size_t, std::string> deserialize_segment_auxiliary(
      std::span<const std::uint8_t> body);
  // Validates a mapped version-3 upper-level region against this storage and
  // installs it in place of the upper links; the region is locked in memory
  // when the system allows. Errors are the region's format texts.
  [[nodiscard]] Result<void, std::string> mmap_upper_neighbors_region(ReadOnlyMapping region);

  // Cache-locality reordering (defined with the reordering code)

  // Computes the breadth-first order over level-0 links from `entry_point`,
  // applies it and returns old_to_new.
  [[nodiscard]] Result<std::vector<std::uint32_t>, std::string> reorder_bfs(std::uint32_t entry_point);
  // Rewrites records, side tables and upper links for the new ids; a failure
  // changes nothing.
  [[nodiscard]] Result<void, std::string> apply_reorder(std::span<const std::uint32_t> new_to_old,
                                          std::span<const std::uint32_t> old_to_new);

 private:
  struct AlignedFree {
    AlignedFree() noexcept : align(64) {}
    explicit AlignedFree(std::size_t alignment) noexcept : align(alignment) {}
    void operator()(std::uint8_t* p) const;
    std::size_t align;  // the alignment the buffer was allocated with
  };
  using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

  NodeStorage() = default;

  // Zero-filled 64-byte-aligned buffer of `bytes` bytes (bytes > 0); one of
  // 2 MiB or more is backed by huge pages where the system grants them.
  static AlignedBuffer allocate_aligned(std::size_t bytes);
  void check_id(std::uint32_t id) const;
  // `vector` for everything but a valid id with external rows.
  [[nodiscard]] std::span<const float> vector_in_record(std::uint32_t id) const;
  std::size_t record_offset(std::uint32_t id) const;
  std::uint8_t* mutable_record(std::uint32_t id);
  void write_codes(std::uint32_t id, std::span<const std::uint8_t> codes);
  void store_norm(std::uint32_t id, float norm);
  void store_sum(std::uint32_t id, std::int32_t sum);

  AlignedBuffer owned_;                          // owned records (capacity_ of them)
  std::unique_ptr<ReadOnlyMapping> mapped_;      // mapped records, when from a segment file
  std::size_t len_ = 0;
  std::size_t capacity_ = 0;
  std::size_t node_size_ = 0;
  std::size_t neighbors_offset_ = 4;
  std::size_t vector_offset_ = 0;
  std::size_t metadata_offset_ = 0;
  // In-memory record layout; differs from the file's only with external rows.
  std::size_t stride_ = 0;
  std::size_t slot_offset_ = 0;
  std::size_t dimensions_ = 0;
  std::size_t max_neighbors_ = 0;
  std::size_t max_neighbors_upper_ = 0;
  std::uint8_t max_level_ = 0;
  UpperNeighborsStorage upper_neighbors_;
  bool sq8_ = false;
  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;
  std::vector<float> cosine_norms_;
  bool keeps_cosine_norms_ = false;
  // Per node: the kept count of its level-0 list (`selection_kept`).
  std::vector<std::uint8_t> selection_kept_;
  std::vector<std::int32_t> sq8_sums_;
  std::vector<float> training_buffer_;
  bool sq8_trained_ = false;
  // False only for mapped records too short for D floats (an SQ8 file):
  // reading them as floats would leave the record.
  bool float_vectors_fit_ = true;
  bool external_rows_ = false;
  // With external rows: one row per node (rows_.size() == len_), the
  // owners that keep them alive, and the row of zeros a node points at
  // until its vector is set (a moved vector keeps its buffer).
  std::vector<const float*> rows_;
  std::vector<std::shared_ptr<const void>> row_owners_;
  std::vector<float> zero_row_;
};

}  // namespace quorvex::hnsw
