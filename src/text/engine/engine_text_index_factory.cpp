#include "src/text/engine/engine_text_index_factory.h"

#include "src/text/document_limits.h"
#include "src/text/engine/engine_text_index.h"

namespace quorvex::text {

// The store checks ids before it writes a record; the index checks them again.
static_assert(MAX_DOCUMENT_ID_BYTES == MAX_TEXT_ID_BYTES);

namespace {

class EngineTextIndexFactory final : public TextIndexFactory {
 public:
  StoreResult<std::unique_ptr<TextIndex>> open_with_config(const std::filesystem::path& directory,
                                                           const TextSearchConfig& config) const override {
    ASSIGN_OR_RETURN(std::unique_ptr<EngineTextIndex> index, EngineTextIndex::open_with_config(directory, config));
    return std::unique_ptr<TextIndex>(std::move(index));
  }

  StoreResult<std::unique_ptr<TextIndex>> open_in_memory_with_config(const TextSearchConfig& config) const override {
    ASSIGN_OR_RETURN(std::unique_ptr<EngineTextIndex> index, EngineTextIndex::open_in_memory_with_config(config));
    return std::unique_ptr<TextIndex>(std::move(index));
  }
};

}  // namespace

TextIndexFactoryPtr engine_text_index_factory() {
  // Never destroyed: a thread that outlives `exit` may still open an index.
  static const auto* const FACTORY = new TextIndexFactoryPtr(std::make_shared<const EngineTextIndexFactory>());
  return *FACTORY;
}

}  // namespace quorvex::text
