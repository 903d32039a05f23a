/*
 * Turns a builder's schema, settings and tokenizer registries into a new index. The on-disk and
 * in-memory variants differ only in the directory they supply, and both end in `create`. That
 * method stores the first meta.json before it builds the handle, so a returned index has its
 * metadata written already. An existing meta.json is looked for only on the on-disk path, ahead of
 * `create`.
 */
#include "tessary/src/index/index_builder.h"

#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/directory/ram_directory.h"

namespace tessary {

IndexBuilder::IndexBuilder()
    : tokenizer_manager_(TokenizerManager::default_manager()),
      fast_field_tokenizer_manager_(TokenizerManager::default_manager()) {}

TessaryResult<void> IndexBuilder::validate() const {
  if (!schema_) return quorvex::make_error(TessaryError::invalid_argument("no schema passed"));
  return {};
}

TessaryResult<Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return quorvex::make_error(TessaryError::index_builder_missing_argument("schema"));
  return *schema_;
}

TessaryResult<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  TRY(validate());
  ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  ASSIGN_OR_RETURN(const Schema schema, get_expect_schema());
  TRY(save_new_metas(schema, index_settings_, managed));
  IndexMeta metas = IndexMeta::with_schema(schema);
  metas.index_settings = index_settings_;
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaInventory());
  // `open_from_metas` gives the index fresh default registries, so analyzers registered on the
  // builder would be missing without these two calls.
  index.set_tokenizers(tokenizer_manager_);
  index.set_fast_field_tokenizers(fast_field_tokenizer_manager_);
  return index;
}

TessaryResult<Index> IndexBuilder::create_in_dir(const std::string& directory_path) const {
  auto directory = MmapDirectory::open(directory_path);
  // The check runs on the plain directory, before `create` wraps it and writes, which is why an
  // existing index stays as it is.
  if (!directory) return quorvex::make_error(TessaryError(std::move(directory).error()));
  ASSIGN_OR_RETURN(const bool exists, Index::exists(*directory));
  if (exists) return quorvex::make_error(TessaryError::index_already_exists());
  return create(std::make_unique<MmapDirectory>(std::move(*directory)));
}

TessaryResult<Index> IndexBuilder::create_in_ram() const { return create(std::make_unique<RamDirectory>()); }

}  // namespace tessary
