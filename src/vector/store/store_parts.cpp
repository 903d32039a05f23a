#include "src/vector/store/store_parts.h"

#include "src/vask/vask_file.h"
#include "src/vector/store/recovery.h"

namespace quorvex::store {

namespace {

// A record store cannot move: each branch's prvalue initialises the member.
RecordStore initial_records(std::uint32_t dimensions, vask::VaskSnapshot* snapshot) {
  if (snapshot != nullptr) return build_initial_records(*snapshot, dimensions);
  return RecordStore(dimensions);
}

}  // namespace

StoreParts::StoreParts(const StoreSettings& settings, vask::VaskSnapshot* snapshot)
    : records_(initial_records(settings.dimensions, snapshot)),
      text_(settings.text_search_config, settings.text_index_factory),
      settings_(settings) {}

}  // namespace quorvex::store
