// `RecordView`: inline read access to a graph's node records for the search
// loop.
//
// It reads exactly the bytes `NodeStorage` reads (level-0 count and ids, the
// float vector in the record or its external row, the stored squared norm,
// the kept Cosine norm; record layout in docs/format/hnsw_node_record.md)
// but without an out-of-line call and a
// bounds check per node, which the innermost loop would otherwise pay for
// every neighbour. Ids at or above the node count, and vectors the record
// cannot hold as floats, go through `NodeStorage` itself, whose checks stop
// the operation as before.
//
// The view comes in two compiled forms, chosen once per search from the
// storage (`dispatch_view`): `RecordView` for vectors inside the records and
// `ExternalRowView` for vectors in external rows. Choosing the address per
// node inside one shared loop cost the inline search a fifth of its queries
// per second, so each form gets its own loop; both read the same floats.
//
// Borrowed: valid while the storage is neither written nor destroyed. Safe to
// use from many threads on storage nobody writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "src/vector/hnsw/node_storage.h"

namespace quorvex::hnsw {

// Where a view reads a node's float vector.
enum class VectorPlace : std::uint8_t { InRecord, ExternalRow };

template <VectorPlace PLACE>
class BasicRecordView {
 public:
  explicit BasicRecordView(const NodeStorage& storage)
      : storage_(&storage),
        records_(storage.record_bytes().data()),
        len_(storage.len()),
        stride_(storage.record_stride()),
        neighbors_offset_(storage.neighbors_offset()),
        vector_offset_(storage.vector_offset()),
        dimensions_(storage.dimensions()),
        max_neighbors_(storage.max_neighbors()),
        norms_(storage.norms()),
        cosine_norms_(storage.cosine_norms()),
        rows_(storage.external_rows().data()),
        rows_len_(std::min(storage.len(), storage.external_rows().size())) {
    const std::size_t links_end = neighbors_offset_ + 4 * max_neighbors_;
    links_fit_ = records_ != nullptr && neighbors_offset_ % 4 == 0 && links_end <= stride_;
    floats_fit_ = records_ != nullptr && rows_ == nullptr && !storage.is_sq8() &&
                  vector_offset_ % 4 == 0 && vector_offset_ + 4 * dimensions_ <= stride_;
    // Prefetches stay inside the record, whatever a file's header claims.
    const std::size_t code_bytes = storage.is_sq8() ? dimensions_ : 4 * dimensions_;
    vector_bytes_ = records_ != nullptr && rows_ == nullptr && vector_offset_ + code_bytes <= stride_
                        ? code_bytes
                        : 0;
  }

  // The prefetch helpers are forced in line: the compiler takes a function
  // whose only effect is a prefetch for one without effects, and drops a
  // call to it that it has not inlined yet.
  [[gnu::always_inline]] void prefetch(std::uint32_t id) const {
    if (id < len_) __builtin_prefetch(record(id), 0, 3);
  }

  // Starts loading every cache line of the node's vector area. No effect
  // on state or results. External rows take the branch that inline records
  // never take: choosing the address inside the loop cost the inline search
  // a fifth of its queries per second.
  [[gnu::always_inline]] void prefetch_vector(std::uint32_t id) const {
    if constexpr (PLACE == VectorPlace::ExternalRow) {
      prefetch_row(id);
    } else if (id >= len_ || vector_bytes_ == 0) {
      prefetch_row(id);
    } else {
      const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(record(id) + vector_offset_);
      const std::uintptr_t last = first + vector_bytes_ - 1;
      for (std::uintptr_t line = first & ~std::uintptr_t{63}; line <= last; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
      }
    }
  }

  // Starts loading the node's row pointer, which `prefetch_vector` and
  // `vector` of an external-row view read first. No effect on state or
  // results; nothing to do for vectors inside the records.
  [[gnu::always_inline]] void prefetch_row_pointer(std::uint32_t id) const {
    if constexpr (PLACE == VectorPlace::ExternalRow) {
      if (id < rows_len_) __builtin_prefetch(rows_ + id, 0, 3);
    }
  }

  // Starts loading the node's level-0 count and links. No effect on state
  // or results.
  [[gnu::always_inline]] void prefetch_links(std::uint32_t id) const {
    if (id >= len_ || !links_fit_) return;
    const std::uint8_t* start = record(id);
    const std::uint8_t* end = start + neighbors_offset_ + 4 * max_neighbors_;
    for (const std::uint8_t* line = start; line < end; line += 64) __builtin_prefetch(line, 0, 3);
  }

  // The first min(count, 2M) level-0 ids.
  [[nodiscard]] std::span<const std::uint32_t> neighbors(std::uint32_t id) const {
    if (!links_fit_ || id >= len_) return storage_->neighbors(id);
    std::uint16_t count = 0;
    std::memcpy(&count, record(id), sizeof(count));
    const std::size_t n = std::min<std::size_t>(count, max_neighbors_);
    return {reinterpret_cast<const std::uint32_t*>(record(id) + neighbors_offset_), n};
  }

  // The float vector of a full-precision node. An inline-record view given
  // storage with external rows still reads them, through the out-of-line
  // call the checked path takes, so its own loop stays as it was.
  [[nodiscard]] std::span<const float> vector(std::uint32_t id) const {
    if constexpr (PLACE == VectorPlace::ExternalRow) {
      if (id >= rows_len_) [[unlikely]] return storage_->vector(id);
      return {rows_[id], dimensions_};
    }
    if (!floats_fit_ || id >= len_) return vector_elsewhere(id);
    return {reinterpret_cast<const float*>(record(id) + vector_offset_), dimensions_};
  }

  [[nodiscard]] std::optional<float> norm(std::uint32_t id) const {
    if (id < norms_.size()) return norms_[id];
    return std::nullopt;
  }

  [[gnu::always_inline]] void prefetch_norm(std::uint32_t id) const {
    if (id < norms_.size()) __builtin_prefetch(norms_.data() + id, 0, 3);
  }

  // The kept √(v·v) of a Cosine graph's node (`NodeStorage::cosine_norms`).
  [[nodiscard]] bool has_cosine_norm(std::uint32_t id) const { return id < cosine_norms_.size(); }
  [[nodiscard]] float cosine_norm(std::uint32_t id) const { return cosine_norms_[id]; }
  [[gnu::always_inline]] void prefetch_cosine_norm(std::uint32_t id) const {
    if (id < cosine_norms_.size()) __builtin_prefetch(cosine_norms_.data() + id, 0, 3);
  }

 private:
  // `prefetch_vector` for external rows.
  [[gnu::always_inline]] void prefetch_row(std::uint32_t id) const {
    if (id >= rows_len_) return;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(rows_[id]);
    const std::uintptr_t last = first + 4 * dimensions_ - 1;
    for (std::uintptr_t line = first & ~std::uintptr_t{63}; line <= last && dimensions_ > 0; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
    }
  }
  [[gnu::noinline]] std::span<const float> vector_elsewhere(std::uint32_t id) const {
    if (id < rows_len_) return {rows_[id], dimensions_};
    return storage_->vector(id);
  }
  [[nodiscard]] const std::uint8_t* record(std::uint32_t id) const {
    return records_ + static_cast<std::size_t>(id) * stride_;
  }

  const NodeStorage* storage_;
  const std::uint8_t* records_;
  std::size_t len_;
  std::size_t stride_;
  std::size_t neighbors_offset_;
  std::size_t vector_offset_;
  std::size_t dimensions_;
  std::size_t max_neighbors_;
  std::span<const float> norms_;
  std::span<const float> cosine_norms_;
  const float* const* rows_;  // external rows, or null
  std::size_t rows_len_;      // 0 without external rows
  std::size_t vector_bytes_ = 0;
  bool links_fit_ = false;
  bool floats_fit_ = false;
};

using RecordView = BasicRecordView<VectorPlace::InRecord>;
using ExternalRowView = BasicRecordView<VectorPlace::ExternalRow>;

// Calls f with std::type_identity of the view that reads `storage`'s
// vectors where they lie.
template <class F>
decltype(auto) dispatch_view(const NodeStorage& storage, F&& f) {
  if (storage.has_external_rows()) {
    return std::forward<F>(f)(std::type_identity<ExternalRowView>{});
  }
  return std::forward<F>(f)(std::type_identity<RecordView>{});
}

}  // namespace quorvex::hnsw
