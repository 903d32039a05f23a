// Index metadata and the meta.json file that holds it.
//
// meta.json names the segments of the last commit and carries the index
// settings, the schema, the opstamp of that commit and an optional commit
// payload. Its exact text is in docs/format/tessary_meta_json.md:
// `save_metas` writes it (pretty JSON, members in a fixed order, one
// trailing line feed) and `load_metas` reads it leniently (members in any
// order, unknown members skipped, missing settings defaulted one by one,
// records also accepted as arrays), registering each segment in the index's
// `SegmentMetaInventory`.
//
// Errors (`TessaryError`):
// - load_metas: a missing or unreadable file is the directory's
//   `OpenReadError`; bytes that are not UTF-8 give `DataCorruption` on
//   "meta.json" with "Meta file does not contain valid utf8 file."; any
//   parse fault gives `DataCorruption` on "meta.json" with
//   "Meta file cannot be deserialized. {json error}. Content: {file text}",
//   a deleted-document count above the segment's max_doc included.
// - save_metas / save_new_metas: a failed `sync_directory` or
//   `atomic_write` (or serialisation) is `IoError`.
//
// Thread safety: the functions take no lock of their own. Writers of
// meta.json are serialised by the index writer; readers may load while it is
// replaced because the atomic write never exposes a partial file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/json.h"
#include "tessary/src/directory/directory.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/segment_meta.h"
#include "tessary/src/schema/schema.h"

namespace tessary {

// Block compression of the document store. The numbers are stable.
enum class Compressor : std::uint8_t {
  None = 0,  // "none"
  Lz4 = 1,   // "lz4"
};

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  // Whether a segment's document store is compressed on a thread of its own.
  bool docstore_compress_dedicated_thread = true;
  // Uncompressed bytes per document-store block.
  std::size_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  // The opstamp of the last commit.
  Opstamp opstamp = 0;
  // Free text attached to the last commit.
  std::optional<std::string> payload;

  // Default settings, no segments, opstamp 0, no payload.
  [[nodiscard]] static IndexMeta with_schema(Schema schema);
};

// What meta.json parses into before its segments are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment in `inventory`, in order.
  [[nodiscard]] IndexMeta track(const SegmentMetaInventory& inventory) &&;
};

// The exact meta.json text of `meta`, trailing line feed included. Its last
// member, "crc", is the CRC-32 of the text the same metadata gives without
// that member (docs/format/tessary_meta_json.md).
[[nodiscard]] json::Result<std::string> serialize_index_meta(const IndexMeta& meta);
// Parses a meta.json text: one value, only white space after it.
[[nodiscard]] json::Result<UntrackedIndexMeta> parse_index_meta(std::string_view text);

// Reads and parses "meta.json" and registers its segments in `inventory`.
// A text whose "crc" member does not match the rest is `DataCorruption` of
// "meta.json"; a text without one (written before it existed) is read as it
// is.
[[nodiscard]] TessaryResult<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);
// `load_metas` of meta.json's bytes already read.
[[nodiscard]] TessaryResult<IndexMeta> parse_metas(std::span<const std::uint8_t> bytes,
                                                   const SegmentMetaInventory& inventory);
// Serialises `meta`, syncs the directory, then replaces "meta.json" with the
// directory's atomic write.
[[nodiscard]] TessaryResult<void> save_metas(const IndexMeta& meta, const Directory& directory);
// Writes the first meta.json of a new index (no segments, opstamp 0, no
// payload) through `save_metas`, then syncs the directory once more.
[[nodiscard]] TessaryResult<void> save_new_metas(const Schema& schema, const IndexSettings& index_settings,
                                                 const Directory& directory);

}  // namespace tessary
