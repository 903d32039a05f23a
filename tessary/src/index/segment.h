// The handle on one segment of an index: the index and the segment's meta.
//
// The indexing and search code opens a segment's component files through it:
// `open_write` creates a managed file (registered in ".managed.json", footer
// added on terminate) and `open_read` checks and strips the footer. A plain
// value, cheap to copy, usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessary/common/file_slice.h"
#include "tessary/src/index/index.h"

namespace tessary {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  [[nodiscard]] const SegmentId& id() const noexcept { return meta_.id(); }
  [[nodiscard]] const SegmentMeta& meta() const noexcept { return meta_; }
  [[nodiscard]] Schema schema() const { return index_.schema(); }
  [[nodiscard]] const Index& index() const noexcept { return index_; }

  [[nodiscard]] std::string relative_path(SegmentComponent component) const {
    return meta_.relative_path(component);
  }
  // The component file's payload; errors are the managed directory's.
  [[nodiscard]] quorvex::Result<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // A new managed component file; errors are the managed directory's.
  [[nodiscard]] quorvex::Result<WritePtr, OpenWriteError> open_write(SegmentComponent component) const;
  // Registers the files of `components` with one save of the registry, so
  // that their `open_write`s need none.
  [[nodiscard]] IoResult<void> register_components(std::span<const SegmentComponent> components) const;

  // The same index with the meta's operation of the same name applied
  // (preconditions in segment_meta.h).
  [[nodiscard]] Segment with_max_doc(std::uint32_t max_doc) const;
  [[nodiscard]] Segment with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace tessary
