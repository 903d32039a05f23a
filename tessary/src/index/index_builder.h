// Creates new indexes, on disk or in memory.
//
// `IndexBuilder()` starts with no schema, the default settings (document
// store blocks of 16384 bytes, LZ4, compressed on a dedicated thread) and a
// fresh default tokenizer registry for indexed text and for fast fields;
// `schema` sets the schema. Every index the builder creates shares the
// builder's two registries.
//
// `create` runs, in order: `validate` (no schema: `InvalidArgument` "no
// schema passed"), wrapping the directory in a `ManagedDirectory` (reads
// ".managed.json"), `save_new_metas` (the first meta.json), the in-memory
// metadata, `Index::open_from_metas` with a new empty inventory, and the
// builder's registries put in place of the index's. Errors of the directory,
// of wrapping and of `save_new_metas` are returned as they come.
//
// Thread safety: a builder belongs to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessary/src/index/index.h"

namespace tessary {

class IndexBuilder {
 public:
  IndexBuilder();

  // Sets the schema; returns the builder.
  IndexBuilder& schema(Schema schema) & {
    schema_ = std::move(schema);
    return *this;
  }
  [[nodiscard]] IndexBuilder&& schema(Schema schema) && { return std::move(this->schema(std::move(schema))); }

  [[nodiscard]] const IndexSettings& index_settings() const noexcept { return index_settings_; }
  [[nodiscard]] const TokenizerManager& tokenizer_manager() const noexcept { return tokenizer_manager_; }
  [[nodiscard]] const TokenizerManager& fast_field_tokenizer_manager() const noexcept {
    return fast_field_tokenizer_manager_;
  }

  // No schema: `InvalidArgument` "no schema passed".
  [[nodiscard]] TessaryResult<void> validate() const;
  // A copy of the schema; none: `IndexBuilderMissingArgument` naming "schema".
  [[nodiscard]] TessaryResult<Schema> get_expect_schema() const;

  // Creates the index in `directory` (the steps above).
  [[nodiscard]] TessaryResult<Index> create(std::unique_ptr<Directory> directory) const;
  // Opens `directory_path` as an on-disk directory (failure:
  // `OpenDirectoryError`); a folder that already holds "meta.json" gives
  // `IndexAlreadyExists` and is not touched, a failed check `OpenReadError`.
  [[nodiscard]] TessaryResult<Index> create_in_dir(const std::string& directory_path) const;
  // Creates the index in a new in-memory directory.
  [[nodiscard]] TessaryResult<Index> create_in_ram() const;

 private:
  std::optional<Schema> schema_;
  IndexSettings index_settings_;
  TokenizerManager tokenizer_manager_;
  TokenizerManager fast_field_tokenizer_manager_;
};

}  // namespace tessary
