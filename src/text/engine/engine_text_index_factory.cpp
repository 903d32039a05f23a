#include "src/text/text_index.h"

#include "src/text/document_limits.h"
#include "src/text/engine/engine_text_index.h"

namespace quorvex::text {

// The store checks ids before it writes a record; the index checks them again.
static_assert(MAX_DOCUMENT_ID_BYTES == MAX_TEXT_ID_BYTES);

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_with_config(const std::filesystem::path& directory,
                                                                    const TextSearchConfig& config) {
  ASSIGN_OR_RETURN(std::unique_ptr<EngineTextIndex> index, EngineTextIndex::open_with_config(directory, config));
  return std::unique_ptr<TextIndex>(std::move(index));
}

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_in_memory_with_config(const TextSearchConfig& config) {
  ASSIGN_OR_RETURN(std::unique_ptr<EngineTextIndex> index, EngineTextIndex::open_in_memory_with_config(config));
  return std::unique_ptr<TextIndex>(std::move(index));
}

}  // namespace quorvex::text
