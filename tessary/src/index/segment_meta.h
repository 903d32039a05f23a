// Segment metadata: what meta.json records of each segment, and the
// inventory that knows which segment metas are still held anywhere.
//
// A `SegmentMeta` is a shared, immutable handle on one `InnerSegmentMeta`.
// Every meta made through a `SegmentMetaInventory` is registered there for as
// long as any copy of its handle lives; garbage collection of segment files
// asks the inventory, so a segment still held by a reader or a merge keeps
// its files after it has left meta.json.
//
// Thread safety: handles may be shared between threads freely. The
// inventory's list is guarded by its own mutex; registering (`track`,
// `new_segment_meta`, `with_max_doc`, `with_delete_meta`) and listing (`all`)
// may be called from any thread. Copies of an inventory share one list.
//
// Broken invariants (InvariantViolation): `with_max_doc` on a meta that
// already has documents or deletes; `with_delete_meta` with more deleted
// documents than documents ("There cannot be more deleted docs than there
// are docs.").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "tessary/common/inventory.h"
#include "tessary/src/index/segment_component.h"
#include "tessary/src/index/segment_id.h"

namespace tessary {

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  // The opstamp up to which deletes were applied to the segment.
  Opstamp opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  // Documents written into the segment, deleted ones included.
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
};

class SegmentMeta;

// The shared registry of tracked objects (tessary/common/inventory.h)
// over segment metas, handing out `SegmentMeta` handles.
class SegmentMetaInventory {
 public:
  // A registered meta with no deletes.
  [[nodiscard]] SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const;
  // Registers `inner` and returns its handle.
  [[nodiscard]] SegmentMeta track(InnerSegmentMeta inner) const;
  // Every meta still alive, in registration order.
  [[nodiscard]] std::vector<SegmentMeta> all() const;

 private:
  Inventory<InnerSegmentMeta> inventory_;
};

class SegmentMeta {
 public:
  [[nodiscard]] const SegmentId& id() const noexcept { return inner_->segment_id; }
  [[nodiscard]] std::uint32_t max_doc() const noexcept { return inner_->max_doc; }
  // 0 without deletes.
  [[nodiscard]] std::uint32_t num_deleted_docs() const noexcept {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  // Never wraps: readers refuse a deleted count above max_doc.
  [[nodiscard]] std::uint32_t num_docs() const noexcept { return max_doc() - num_deleted_docs(); }
  [[nodiscard]] std::optional<Opstamp> delete_opstamp() const noexcept {
    if (!inner_->deletes) return std::nullopt;
    return inner_->deletes->opstamp;
  }
  // A delete meta counting 0 documents counts as no deletes.
  [[nodiscard]] bool has_deletes() const noexcept { return num_deleted_docs() > 0; }
  [[nodiscard]] const InnerSegmentMeta& inner() const noexcept { return *inner_; }

  // "<32 hex digits><suffix>"; the delete file uses opstamp 0 when the
  // segment has no deletes.
  [[nodiscard]] std::string relative_path(SegmentComponent component) const;
  // The seven component paths.
  [[nodiscard]] absl::flat_hash_set<std::string> list_files() const;

  // A new registered meta with the same id, `max_doc` documents and no
  // deletes. Precondition: this meta has max_doc 0 and no deletes.
  [[nodiscard]] SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // A new registered meta with the same id and max_doc and the given
  // deletes. Precondition: num_deleted_docs <= max_doc.
  [[nodiscard]] SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;

  // SegmentMeta { segment_id: Seg("..."), max_doc: N, deletes: ... }
  [[nodiscard]] std::string debug_string() const;

  // Same record contents (not the same handle).
  friend bool operator==(const SegmentMeta& a, const SegmentMeta& b) noexcept { return *a.inner_ == *b.inner_; }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, SegmentMetaInventory inventory)
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}

  std::shared_ptr<const InnerSegmentMeta> inner_;
  SegmentMetaInventory inventory_;
};

}  // namespace tessary
