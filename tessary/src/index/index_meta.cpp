// The meta.json layout is documented in docs/format/tessary_meta_json.md.
#include "tessary/src/index/index_meta.h"

#include <fmt/format.h>
#include <zlib.h>

#include <span>

#include "src/common/debug_format.h"
#include "src/common/utf8.h"
#include "tessary/common/json_record.h"

namespace tessary {

namespace {

constexpr std::string_view kZstdMessage =
    "unsupported variant `zstd`, please enable Tessary's `zstd-compression` feature";

// Each name must match the one `read_compressor` accepts for the same value, or a saved file would
// not load again.
std::string_view compressor_name(Compressor compressor) {
  return compressor == Compressor::None ? "none" : "lz4";
}

// GCC 12 takes the unused string alternative of a JSON integer value for
// maybe uninitialized when the value's constructor is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
json::Value settings_to_json(const IndexSettings& settings) {
  json::Value out = json::Value::object();
  out.insert("docstore_compression", compressor_name(settings.docstore_compression));
  // Only false is written. A file without this member reads back as true, the struct's default, so
  // both values survive a save and a load.
  if (!settings.docstore_compress_dedicated_thread) out.insert("docstore_compress_dedicated_thread", false);
  out.insert("docstore_blocksize", static_cast<std::uint64_t>(settings.docstore_blocksize));
  return out;
}
#pragma GCC diagnostic pop

// A segment without deletes gets an explicit null instead of no member; `read_deletes` takes both
// forms as no deletes.
json::Value segment_to_json(const InnerSegmentMeta& segment) {
  json::Value out = json::Value::object();
  out.insert("segment_id", segment.segment_id.hyphenated());
  out.insert("max_doc", segment.max_doc);
  if (segment.deletes) {
    json::Value deletes = json::Value::object();
    deletes.insert("num_deleted_docs", segment.deletes->num_deleted_docs);
    deletes.insert("opstamp", segment.deletes->opstamp);
    out.insert("deletes", std::move(deletes));
  } else {
    out.insert("deletes", nullptr);
  }
  return out;
}

json::Result<Compressor> read_compressor(const json::Value& value) {
  // The test is on the prefix, so a longer name that begins with zstd gets this message too. It
  // has to run before `read_variant`, which knows just the two supported names and would answer
  // with its own error.
  if (const std::string* name = value.as_string(); name != nullptr && name->starts_with("zstd")) {
    return quorvex::make_error(json::custom(std::string(kZstdMessage), value.position()));
  }
  ASSIGN_OR_RETURN(const std::size_t index, json::read_variant(value, {"none", "lz4"}));
  // The cast relies on the name list being in the order of the enum's numbers: "none" is index 0
  // and `Compressor::None`, "lz4" is index 1 and `Compressor::Lz4`. A new compressor needs the
  // same place in both.
  return static_cast<Compressor>(index);
}

json::Result<IndexSettings> read_settings(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "IndexSettings",
                                            {"docstore_compression", "docstore_compress_dedicated_thread",
                                             "docstore_blocksize"},
                                            0));
  // Starts from the struct's defaults and overwrites only the members present. An object holding
  // just a docstore_blocksize of 4096 gives LZ4, the dedicated thread and blocks of 4096 bytes.
  IndexSettings settings;
  if (const json::Value* v = r.get(0)) {
    ASSIGN_OR_RETURN(settings.docstore_compression, read_compressor(*v));
  }
  if (const json::Value* v = r.get(1)) {
    ASSIGN_OR_RETURN(settings.docstore_compress_dedicated_thread, json::read_bool(*v));
  }
  if (const json::Value* v = r.get(2)) {
    ASSIGN_OR_RETURN(const std::uint64_t blocksize, json::read_u64(*v));
    settings.docstore_blocksize = static_cast<std::size_t>(blocksize);
  }
  return settings;
}

// `value` may be a null pointer (member absent) or a JSON null; both mean no deletes. `max_doc` is
// the owning segment's document count and bounds the deleted count: 5 deleted of 5 is accepted, 6
// of 5 is an error placed at the count.
json::Result<std::optional<DeleteMeta>> read_deletes(const json::Value* value, std::uint32_t max_doc) {
  if (value == nullptr || value->is_null()) return std::optional<DeleteMeta>();
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(*value, "DeleteMeta", {"num_deleted_docs", "opstamp"}, 2));
  DeleteMeta deletes;
  ASSIGN_OR_RETURN(const json::Value* count, r.require(0));
  ASSIGN_OR_RETURN(deletes.num_deleted_docs, json::read_u32(*count));
  ASSIGN_OR_RETURN(const json::Value* opstamp, r.require(1));
  ASSIGN_OR_RETURN(deletes.opstamp, json::read_u64(*opstamp));
  // A larger count would make the segment's live-document count wrap around
  // to about four billion; no file this engine writes holds one.
  if (deletes.num_deleted_docs > max_doc) {
    return quorvex::make_error(json::custom(
        fmt::format("num_deleted_docs {} is greater than max_doc {}", deletes.num_deleted_docs, max_doc),
        count->position()));
  }
  return std::optional<DeleteMeta>(deletes);
}

json::Result<InnerSegmentMeta> read_segment(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "InnerSegmentMeta", {"segment_id", "max_doc", "deletes"}, 3));
  InnerSegmentMeta segment;
  ASSIGN_OR_RETURN(const json::Value* id_value, r.require(0));
  ASSIGN_OR_RETURN(const std::string id_text, json::read_string(*id_value));
  auto id = SegmentId::parse(id_text);
  if (!id) {
    return quorvex::make_error(json::custom(fmt::format("UUID parsing failed: {}", id.error()), id_value->position()));
  }
  segment.segment_id = *id;
  ASSIGN_OR_RETURN(const json::Value* max_doc, r.require(1));
  ASSIGN_OR_RETURN(segment.max_doc, json::read_u32(*max_doc));
  // `max_doc` has to be read before this call, because the deleted count is checked against it.
  // `get` rather than `require` lets the member be absent.
  ASSIGN_OR_RETURN(segment.deletes, read_deletes(r.get(2), segment.max_doc));
  return segment;
}

// The numbers passed to `require` and `get` are places in the name list given to `open`, not
// places in the file, so reordering that list means renumbering every access below. Members are
// checked in the order of the code, and the first fault found is the one returned.
json::Result<UntrackedIndexMeta> read_index_meta(const json::Value& value) {
  ASSIGN_OR_RETURN(const json::RecordReader r,
                   json::RecordReader::open(value, "UntrackedIndexMeta",
                                            {"segments", "index_settings", "schema", "opstamp", "payload"}, 5));
  UntrackedIndexMeta meta;
  ASSIGN_OR_RETURN(const json::Value* segments, r.require(0));
  const json::Array* elements = segments->as_array();
  if (elements == nullptr) return quorvex::make_error(json::invalid_type(*segments, "a sequence"));
  meta.segments.reserve(elements->size());
  for (const json::Value& element : *elements) {
    ASSIGN_OR_RETURN(InnerSegmentMeta segment, read_segment(element));
    meta.segments.push_back(std::move(segment));
  }
  if (const json::Value* settings = r.get(1)) {
    ASSIGN_OR_RETURN(meta.index_settings, read_settings(*settings));
  }
  ASSIGN_OR_RETURN(const json::Value* schema, r.require(2));
  ASSIGN_OR_RETURN(meta.schema, Schema::from_json(*schema));
  ASSIGN_OR_RETURN(const json::Value* opstamp, r.require(3));
  ASSIGN_OR_RETURN(meta.opstamp, json::read_u64(*opstamp));
  // An absent payload and a null one both leave the optional empty, while an empty string is kept
  // as a payload that is present.
  if (const json::Value* payload = r.get(4); payload != nullptr && !payload->is_null()) {
    ASSIGN_OR_RETURN(std::string text, json::read_string(*payload));
    meta.payload = std::move(text);
  }
  return meta;
}

TessaryError meta_corruption(std::string comment) {
  return TessaryError::data_corruption(META_FILEPATH, std::move(comment));
}

// The checksum is the last top-level member, on its own line. The text
// before it, closed again, is the file as it would be without it. Literal
// line feeds never occur inside JSON strings, and deeper members are
// indented further, so the marker can only be that member.
constexpr std::string_view CRC_MEMBER = ",\n  \"crc\": ";
// Shared by the writer and the checker: the checksum covers a text that ends in exactly these
// three bytes, so changing them would make files already written fail the check.
constexpr std::string_view CLOSING = "\n}\n";

// CRC-32 of `first` followed directly by `second`, as if they were one string, without building
// the joined copy. The opening call with a null buffer yields zlib's starting value.
std::uint32_t text_crc(std::string_view first, std::string_view second) {
  uLong crc = ::crc32_z(0, nullptr, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(first.data()), first.size());
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(second.data()), second.size());
  return static_cast<std::uint32_t>(crc);
}

// Nothing when the text carries no checksum member; an error naming what
// differs when it carries one that does not match.
TessaryResult<void> check_meta_crc(std::string_view text) {
  const std::size_t at = text.rfind(CRC_MEMBER);
  if (at == std::string_view::npos) return {};
  const std::string_view digits_and_closing = text.substr(at + CRC_MEMBER.size());
  const std::size_t digits = digits_and_closing.find_first_not_of("0123456789");
  std::uint64_t recorded = 0;
  // Ten digits are enough for the largest u32, 4294967295, and cannot overflow the 64-bit sum
  // below. The range test after the loop then turns away ten-digit values such as 4294967296. If
  // `digits` is npos, the text stops without a closing brace, and the short-circuit keeps `substr`
  // from running past the end.
  bool well_formed = digits != std::string_view::npos && digits > 0 && digits <= 10 &&
                     digits_and_closing.substr(digits) == CLOSING;
  if (well_formed) {
    for (const char c : digits_and_closing.substr(0, digits)) recorded = recorded * 10 + static_cast<unsigned>(c - '0');
    well_formed = recorded <= 0xFFFFFFFFu;
  }
  if (!well_formed) {
    return quorvex::make_error(meta_corruption("Meta file checksum is not a u32 closing the file"));
  }
  // Rebuilds the text as it was before the member was added: for a file ending in an opstamp of 7,
  // the crc line and the brace, the sum covers everything through the 7, then the closing. The
  // comma before the crc member belongs to the marker and is left out.
  const std::uint32_t actual = text_crc(text.substr(0, at), CLOSING);
  if (actual != recorded) {
    return quorvex::make_error(meta_corruption(
        fmt::format("Meta file checksum mismatch: the content's CRC-32 is {}, the file records {}", actual, recorded)));
  }
  return {};
}

}  // namespace

IndexMeta IndexMeta::with_schema(Schema schema) {
  IndexMeta meta;
  meta.schema = std::move(schema);
  return meta;
}

// Consumes the object: segments, schema and payload are moved out, which is why it can only be
// called on an rvalue.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  IndexMeta meta;
  meta.index_settings = index_settings;
  meta.segments.reserve(segments.size());
  for (InnerSegmentMeta& segment : segments) meta.segments.push_back(inventory.track(std::move(segment)));
  meta.schema = std::move(schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  return meta;
}

// The order of the inserts is the order of members in the file. The crc cannot be one of them,
// since it is computed from the finished text, so it is spliced in at the end.
json::Result<std::string> serialize_index_meta(const IndexMeta& meta) {
  json::Value root = json::Value::object();
  root.insert("index_settings", settings_to_json(meta.index_settings));
  json::Value segments = json::Value::array();
  for (const SegmentMeta& segment : meta.segments) segments.push(segment_to_json(segment.inner()));
  root.insert("segments", std::move(segments));
  root.insert("schema", meta.schema.to_json());
  root.insert("opstamp", meta.opstamp);
  if (meta.payload) root.insert("payload", *meta.payload);
  ASSIGN_OR_RETURN(std::string text, json::to_string_pretty(root));
  // The pretty text ends with the closing brace on its own line.
  const std::uint32_t crc = text_crc(text, "\n");
  // Cuts the final line feed and brace, two bytes, then puts them back after the crc member
  // together with the trailing line feed. The sum above was taken over the text plus that line
  // feed, the same bytes `check_meta_crc` rebuilds.
  text.resize(text.size() - (CLOSING.size() - 1));
  text.append(CRC_MEMBER).append(std::to_string(crc)).append(CLOSING);
  return text;
}

json::Result<UntrackedIndexMeta> parse_index_meta(std::string_view text) {
  // The crc member is not verified here; it passes as an unknown member. Callers that need the
  // check go through `parse_metas`.
  ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
  return read_index_meta(value);
}

TessaryResult<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, directory.atomic_read(META_FILEPATH));
  return parse_metas(bytes, inventory);
}

// The checksum is compared before parsing, so a changed file that still carries its crc member is
// reported as a mismatch even when it would parse. Segments are tracked last, so a file that fails
// any check registers nothing in `inventory`.
TessaryResult<IndexMeta> parse_metas(std::span<const std::uint8_t> bytes, const SegmentMetaInventory& inventory) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!quorvex::is_valid_utf8(text)) {
    return quorvex::make_error(meta_corruption("Meta file does not contain valid utf8 file."));
  }
  TRY(check_meta_crc(text));
  auto parsed = parse_index_meta(text);
  if (!parsed) {
    return quorvex::make_error(meta_corruption(fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                                                           parsed.error().debug_string(), quorvex::debug_str(text))));
  }
  return std::move(*parsed).track(inventory);
}

TessaryResult<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  ASSIGN_OR_RETURN(const std::string text, serialize_index_meta(meta));
  // Syncing first gets the entries of the files that `meta` names onto disk before meta.json
  // refers to them. In the other order, a crash in between could leave a commit that names files
  // which are gone.
  TRY(directory.sync_directory());
  TRY(directory.atomic_write(META_FILEPATH, std::span<const std::uint8_t>(
                                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return {};
}

TessaryResult<void> save_new_metas(const Schema& schema, const IndexSettings& index_settings,
                                   const Directory& directory) {
  IndexMeta meta = IndexMeta::with_schema(schema);
  meta.index_settings = index_settings;
  TRY(save_metas(meta, directory));
  // `save_metas` syncs only ahead of its write, so this second sync covers the entry of meta.json
  // itself. If it fails, the error is returned although the file has already been written.
  TRY(directory.sync_directory());
  return {};
}

}  // namespace tessary
