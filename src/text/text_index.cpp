/*
 * Both ways of opening a text index here fail without looking at their arguments, so no directory
 * is created and no configuration is checked.
 */
#include "src/text/text_index.h"

namespace quorvex::text {

namespace {

// Built in one place so that the on-disk and in-memory refusals carry the same text.
StoreError unavailable() {
  return StoreError("Text search is not available: the text engine is not built in");
}

}  // namespace

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_with_config(const std::filesystem::path&,
                                                                    const TextSearchConfig&) {
  return make_error(unavailable());
}

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_in_memory_with_config(
    const TextSearchConfig&) {
  return make_error(unavailable());
}

}  // namespace quorvex::text
