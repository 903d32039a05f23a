#include "src/vector/store/text_cell.h"

#include <sys/stat.h>

namespace quorvex::store {

void TextCell::delete_documents(std::span<const std::string_view> ids) {
  const auto index = index_.exclusive();
  if (*index) {
    for (const std::string_view id : ids) (*index)->delete_document(id);
  }
}

StoreResult<void> TextCell::commit() {
  const auto index = index_.exclusive();
  if (*index) TRY((*index)->commit());
  return {};
}

StoreResult<void> TextCell::restore(const std::filesystem::path& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) return {};
  ASSIGN_OR_RETURN(std::unique_ptr<text::TextIndex> opened,
                   text::TextIndex::open_with_config(directory, text::TextSearchConfig{}));
  set_index(std::move(opened));
  return {};
}

}  // namespace quorvex::store
