/*
 * Resolves a segment's component to a file name through its meta and hands the work to the index's
 * managed directory, returning that directory's result unchanged. Changing the document or delete
 * count yields a new `Segment` and leaves the current one as it was.
 */
#include "tessary/src/index/segment.h"

namespace tessary {

quorvex::Result<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

quorvex::Result<WritePtr, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

IoResult<void> Segment::register_components(std::span<const SegmentComponent> components) const {
  std::vector<std::string> paths;
  paths.reserve(components.size());
  // Call this before the components are opened for writing, as it only saves work for files not
  // yet registered.
  for (const SegmentComponent component : components) paths.push_back(relative_path(component));
  return index_.directory().register_files_as_managed(paths);
}

Segment Segment::with_max_doc(std::uint32_t max_doc) const { return Segment(index_, meta_.with_max_doc(max_doc)); }

Segment Segment::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  return Segment(index_, meta_.with_delete_meta(num_deleted_docs, opstamp));
}

}  // namespace tessary
