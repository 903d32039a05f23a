/*
 * Creates registered segment metas and derives file names and updated metas from them. An update
 * never alters the record it starts from: it tracks a new one in the same inventory and returns a
 * new handle, while older handles keep showing the old state.
 */
#include "tessary/src/index/segment_meta.h"

#include <fmt/format.h>


#include "src/common/invariant.h"

namespace tessary {

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const {
  return track(InnerSegmentMeta{segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  return SegmentMeta(inventory_.track(std::move(inner)), *this);
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  // Each handle carries a copy of this inventory, so metas later derived from it register in the
  // same list. The returned vector itself keeps its metas alive.
  for (auto& inner : inventory_.list()) out.push_back(SegmentMeta(std::move(inner), *this));
  return out;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  switch (component) {
    case SegmentComponent::Postings:
      path += ".idx";
      break;
    case SegmentComponent::Positions:
      path += ".pos";
      break;
    case SegmentComponent::FastFields:
      path += ".fast";
      break;
    case SegmentComponent::FieldNorms:
      path += ".fieldnorm";
      break;
    case SegmentComponent::Terms:
      path += ".term";
      break;
    case SegmentComponent::Store:
      path += ".store";
      break;
    case SegmentComponent::Delete:
      // The opstamp makes each round of deletes a file of its own: deletes at opstamp 7 give
      // "<id>.7.del", and files of earlier opstamps keep their names.
      path += fmt::format(".{}.del", delete_opstamp().value_or(0));
      break;
  }
  return path;
}

absl::flat_hash_set<std::string> SegmentMeta::list_files() const {
  absl::flat_hash_set<std::string> files;
  // Lists names without looking at storage, so a listed file need not exist.
  for (const SegmentComponent component : ALL_SEGMENT_COMPONENTS) files.insert(relative_path(component));
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
  quorvex::check_invariant(inner_->max_doc == 0 && !inner_->deletes,
                           "A segment meta can only take its max_doc while it has no documents and no deletes.");
  return inventory_.track(InnerSegmentMeta{inner_->segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  // Equality is allowed: a segment of 5 documents may have all 5 deleted. One more would make
  // num_docs wrap.
  quorvex::check_invariant(num_deleted_docs <= inner_->max_doc,
                           "There cannot be more deleted docs than there are docs.");
  return inventory_.track(InnerSegmentMeta{inner_->segment_id, inner_->max_doc, DeleteMeta{num_deleted_docs, opstamp}});
}

std::string SegmentMeta::debug_string() const {
  const std::string deletes =
      inner_->deletes ? fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})",
                                    inner_->deletes->num_deleted_docs, inner_->deletes->opstamp)
                      : std::string("None");
  return fmt::format("SegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}", id().debug_string(),
                     inner_->max_doc, deletes);
}

}  // namespace tessary
