#include "src/vask/manifest.h"

#include <algorithm>
#include <cstring>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "src/common/bucket_prefetch.h"
#include "src/common/invariant.h"
#include "src/common/task_fence.h"
#include "src/vask/header.h"

namespace quorvex::vask {
namespace {

using codec::CodecError;
using codec::CodecResult;
using codec::Decoder;
using codec::Encoder;

constexpr std::uint32_t SEGMENT_TYPE_COUNT = 8;

void put_optional_bytes(Encoder& enc, const std::optional<Bytes>& bytes) {
  enc.put_option_tag(bytes.has_value());
  if (bytes) enc.put_bytes(*bytes);
}

CodecResult<std::optional<Bytes>> read_optional_bytes(Decoder& dec) {
  ASSIGN_OR_RETURN(const bool present, dec.read_option_tag());
  if (!present) return std::optional<Bytes>();
  ASSIGN_OR_RETURN(Bytes bytes, dec.read_bytes());
  return std::optional<Bytes>(std::move(bytes));
}

// Where a section's entries start and how many there are.
struct Section {
  std::size_t at = 0;
  std::size_t count = 0;
};

// Reads of entries that one pass over the same bytes has already read
// without error; a failure here is a broken invariant.
template <class T>
T checked(CodecResult<T> read) {
  if (!read) throw InvariantViolation("manifest section read twice with different outcomes");
  return std::move(*read);
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Fills an id map entry by entry, in the order written (a later entry of a
// key replaces an earlier one). A large store's table outgrows the caches,
// and each insert waited for its bucket to arrive: the bucket of each id is
// fetched a few entries before its insert.
class IdFiller {
 public:
  IdFiller(VaskManifest& m, std::size_t count) : ids_(m.id_to_index) { ids_.reserve(count); }

  // `id` must stay valid until `finish`.
  void add(std::span<const std::uint8_t> id, std::uint32_t slot) {
    Pending& pending = window_[added_ % AHEAD];
    if (added_ >= AHEAD) insert(pending);
    pending = {absl::string_view(reinterpret_cast<const char*>(id.data()), id.size()), slot};
    ++added_;
    ids_.prefetch(pending.id);
  }

  void finish() {
    for (std::size_t i = added_ > AHEAD ? added_ - AHEAD : 0; i < added_; ++i) insert(window_[i % AHEAD]);
    added_ = 0;
  }

 private:
  static constexpr std::size_t AHEAD = BUCKET_PREFETCH_AHEAD;
  struct Pending {
    absl::string_view id;
    std::uint32_t slot = 0;
  };

  void insert(const Pending& pending) { ids_.insert_or_assign(std::string(pending.id), pending.slot); }

  absl::flat_hash_map<std::string, std::uint32_t>& ids_;
  std::array<Pending, AHEAD> window_;
  std::size_t added_ = 0;
};

// Fills the id map from its checked section.
void fill_ids(std::span<const std::uint8_t> bytes, Section ids, VaskManifest& m) {
  Decoder dec(bytes.subspan(ids.at));
  IdFiller filler(m, ids.count);
  for (std::size_t i = 0; i < ids.count; ++i) {
    const auto id = checked(dec.read_bytes_view());
    filler.add(id, checked(dec.read_u32()));
  }
  filler.finish();
}

void fill_reverse(const DeferredRecordSections& sections, VaskManifest& m) {
  Decoder dec(sections.reverse);
  m.index_to_id.reserve(sections.reverse_count);
  for (std::size_t i = 0; i < sections.reverse_count; ++i) {
    const std::uint32_t slot = checked(dec.read_u32());
    m.index_to_id.insert_or_assign(slot, text_of(checked(dec.read_bytes_view())));
  }
}

void fill_metadata(const DeferredRecordSections& sections, VaskManifest& m) {
  m.metadata.reserve(sections.metadata_count);
  sections.for_each_metadata([&](std::uint32_t slot, std::span<const std::uint8_t> text) {
    m.metadata.insert_or_assign(slot, Bytes(text.begin(), text.end()));
  });
}

// The id, reverse id and metadata maps filled from their checked sections,
// one task each.
void fill_record_sections(std::span<const std::uint8_t> bytes, Section ids, const DeferredRecordSections& rest,
                          VaskManifest& m) {
  TaskFence fence;
  fence.publish();
  // Callers may hold locks: the region runs isolated.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke(
        [&] {
          const TaskFenceScope scope(fence);
          fill_ids(bytes, ids, m);
        },
        [&] {
          const TaskFenceScope scope(fence);
          fill_reverse(rest, m);
        },
        [&] {
          const TaskFenceScope scope(fence);
          fill_metadata(rest, m);
        });
  });
  fence.collect();
}

CodecResult<VaskManifest> decode_manifest(std::span<const std::uint8_t> bytes, DeferredRecordSections* deferred);

}  // namespace

std::uint64_t align_to_page(std::uint64_t offset) {
  const std::uint64_t rem = offset % PAGE_ALIGN;
  return rem == 0 ? offset : offset + (PAGE_ALIGN - rem);
}

Result<Bytes, IoError> VaskManifest::encode() const {
  Encoder enc;
  enc.put_len(nodes.size());
  for (const NodeLocation& node : nodes) {
    enc.put_u64(node.offset);
    enc.put_u32(node.length);
    enc.put_variant(static_cast<std::uint32_t>(node.segment_type) - 1);
  }
  enc.put_option_tag(prev_manifest.has_value());
  if (prev_manifest) enc.put_u64(*prev_manifest);
  enc.put_u32(max_node_id);
  enc.put_bytes(deleted.to_portable_bytes());

  // Slot order for the id maps and the metadata, byte order for the keys:
  // the same manifest always encodes to the same bytes.
  std::vector<std::pair<std::uint32_t, const std::string*>> ids;
  ids.reserve(id_to_index.size());
  for (const auto& [id, slot] : id_to_index) ids.emplace_back(slot, &id);
  std::sort(ids.begin(), ids.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; });
  enc.put_len(ids.size());
  for (const auto& [slot, id] : ids) {
    enc.put_str(*id);
    enc.put_u32(slot);
  }
  std::vector<std::pair<std::uint32_t, const std::string*>> reverse;
  reverse.reserve(index_to_id.size());
  for (const auto& [slot, id] : index_to_id) reverse.emplace_back(slot, &id);
  std::sort(reverse.begin(), reverse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  enc.put_len(reverse.size());
  for (const auto& [slot, id] : reverse) {
    enc.put_u32(slot);
    enc.put_str(*id);
  }
  std::vector<std::pair<std::uint32_t, const Bytes*>> meta;
  meta.reserve(metadata.size());
  for (const auto& [slot, text] : metadata) meta.emplace_back(slot, &text);
  std::sort(meta.begin(), meta.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  enc.put_len(meta.size());
  for (const auto& [slot, text] : meta) {
    enc.put_u32(slot);
    enc.put_bytes(*text);
  }
  put_optional_bytes(enc, metadata_index);
  std::vector<std::pair<const std::string*, std::uint64_t>> keys;
  keys.reserve(config.size());
  for (const auto& [key, value] : config) keys.emplace_back(&key, value);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  enc.put_len(keys.size());
  for (const auto& [key, value] : keys) {
    enc.put_str(*key);
    enc.put_u64(value);
  }
  put_optional_bytes(enc, multivec_offsets);
  put_optional_bytes(enc, sparse_index_bytes);
  put_optional_bytes(enc, edge_store_bytes);

  auto bytes = std::move(enc).finish();
  if (!bytes) return make_error(IoError(IoErrorKind::InvalidData, bytes.error().message()));
  return std::move(*bytes);
}

void DeferredRecordSections::fill(VaskManifest& manifest) const {
  fill_reverse(*this, manifest);
  fill_metadata(*this, manifest);
}

CodecResult<VaskManifest> VaskManifest::decode(std::span<const std::uint8_t> bytes) {
  return decode_manifest(bytes, nullptr);
}

CodecResult<VaskManifest> VaskManifest::decode_deferring_records(std::span<const std::uint8_t> bytes,
                                                                 DeferredRecordSections& deferred) {
  return decode_manifest(bytes, &deferred);
}

namespace {

// `deferred` null: every map filled; else the reverse-id and metadata
// sections are described there and their maps left empty.
CodecResult<VaskManifest> decode_manifest(std::span<const std::uint8_t> bytes, DeferredRecordSections* deferred) {
  Decoder dec(bytes);
  VaskManifest m;
  // Smallest encodings: a node is 3 bytes, an id entry 2, a metadata entry 2,
  // a configuration entry 2.
  ASSIGN_OR_RETURN(const std::size_t node_count, dec.read_len(3));
  m.nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    NodeLocation node;
    ASSIGN_OR_RETURN(node.offset, dec.read_u64());
    ASSIGN_OR_RETURN(node.length, dec.read_u32());
    ASSIGN_OR_RETURN(const std::uint32_t type, dec.read_variant(SEGMENT_TYPE_COUNT));
    node.segment_type = static_cast<SegmentType>(type + 1);
    m.nodes.push_back(node);
  }
  ASSIGN_OR_RETURN(const bool has_prev, dec.read_option_tag());
  if (has_prev) {
    ASSIGN_OR_RETURN(const std::uint64_t prev, dec.read_u64());
    m.prev_manifest = prev;
  }
  ASSIGN_OR_RETURN(m.max_node_id, dec.read_u32());
  ASSIGN_OR_RETURN(const auto deleted_bytes, dec.read_bytes_view());
  auto deleted = RoaringBitmap::from_portable_bytes(deleted_bytes);
  if (!deleted) return make_error(CodecError::custom("invalid deleted bitmap: " + deleted.error()));
  m.deleted = std::move(*deleted);

  // The three per-record sections are most of a large manifest's decoding,
  // and most of that is allocating and hashing. One pass reads them as
  // views, with every check the owning reads make (so its errors and their
  // offsets are those of a plain decode), and notes where each starts; the
  // maps are then filled on the pool, one section per task. When the other
  // two are deferred (an open), the id map alone is filled, in the checking
  // pass itself: an entry is added once it has read without error, and any
  // later error drops the whole manifest.
  ASSIGN_OR_RETURN(const std::size_t id_count, dec.read_len(2));
  const std::size_t ids_at = dec.position();
  std::optional<IdFiller> filler;
  if (deferred != nullptr) filler.emplace(m, id_count);
  for (std::size_t i = 0; i < id_count; ++i) {
    ASSIGN_OR_RETURN(const std::string_view id, dec.read_str_view());
    ASSIGN_OR_RETURN(const std::uint32_t slot, dec.read_u32());
    if (filler) filler->add({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}, slot);
  }
  if (filler) filler->finish();
  DeferredRecordSections rest;
  ASSIGN_OR_RETURN(rest.reverse_count, dec.read_len(2));
  const std::size_t reverse_at = dec.position();
  for (std::size_t i = 0; i < rest.reverse_count; ++i) {
    ASSIGN_OR_RETURN(const std::uint32_t slot, dec.read_u32());
    TRY(dec.read_str_view());
    rest.reverse_slot_bound = std::max(rest.reverse_slot_bound, std::uint64_t{slot} + 1);
  }
  rest.reverse = bytes.subspan(reverse_at, dec.position() - reverse_at);
  ASSIGN_OR_RETURN(rest.metadata_count, dec.read_len(2));
  const std::size_t meta_at = dec.position();
  for (std::size_t i = 0; i < rest.metadata_count; ++i) {
    TRY(dec.read_u32());
    TRY(dec.read_bytes_view());
  }
  rest.metadata = bytes.subspan(meta_at, dec.position() - meta_at);
  if (deferred != nullptr) {
    *deferred = rest;
  } else {
    fill_record_sections(bytes, {ids_at, id_count}, rest, m);
  }
  ASSIGN_OR_RETURN(m.metadata_index, read_optional_bytes(dec));
  ASSIGN_OR_RETURN(const std::size_t key_count, dec.read_len(2));
  m.config.reserve(key_count);
  for (std::size_t i = 0; i < key_count; ++i) {
    ASSIGN_OR_RETURN(std::string key, dec.read_str());
    ASSIGN_OR_RETURN(const std::uint64_t value, dec.read_u64());
    m.config.insert_or_assign(std::move(key), value);
  }
  ASSIGN_OR_RETURN(m.multivec_offsets, read_optional_bytes(dec));
  ASSIGN_OR_RETURN(m.sparse_index_bytes, read_optional_bytes(dec));
  ASSIGN_OR_RETURN(m.edge_store_bytes, read_optional_bytes(dec));
  return m;
}

}  // namespace

ManifestHeader ManifestHeader::new_header(std::span<const std::uint8_t> bytes) {
  return {static_cast<std::uint32_t>(bytes.size()), crc32_of(bytes)};
}

std::array<std::uint8_t, 8> ManifestHeader::to_bytes() const {
  std::array<std::uint8_t, 8> out{};
  put_le32(out.data(), length);
  put_le32(out.data() + 4, crc);
  return out;
}

ManifestHeader ManifestHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  return {get_le32(bytes.data()), get_le32(bytes.data() + 4)};
}

bool ManifestHeader::verify(std::span<const std::uint8_t> bytes) const {
  return bytes.size() == length && crc32_of(bytes) == crc;
}

VaskFooter VaskFooter::new_footer(std::uint64_t manifest_offset, std::uint64_t total_len) {
  VaskFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
  const auto bytes = f.to_bytes();
  f.crc = crc32_of(std::span(bytes).first(60));
  return f;
}

std::array<std::uint8_t, FOOTER_SIZE> VaskFooter::to_bytes() const {
  std::array<std::uint8_t, FOOTER_SIZE> out{};
  put_le32(out.data(), magic);
  put_le32(out.data() + 4, version);
  put_le64(out.data() + 8, manifest_offset);
  put_le64(out.data() + 16, total_len);
  std::memcpy(out.data() + 24, reserved.data(), reserved.size());
  put_le32(out.data() + 60, crc);
  return out;
}

VaskFooter VaskFooter::from_bytes(std::span<const std::uint8_t> bytes) {
  VaskFooter f;
  f.magic = get_le32(bytes.data());
  f.version = get_le32(bytes.data() + 4);
  f.manifest_offset = get_le64(bytes.data() + 8);
  f.total_len = get_le64(bytes.data() + 16);
  std::memcpy(f.reserved.data(), bytes.data() + 24, f.reserved.size());
  f.crc = get_le32(bytes.data() + 60);
  return f;
}

bool VaskFooter::verify() const {
  const auto bytes = to_bytes();
  return magic == FOOTER_MAGIC && crc32_of(std::span(bytes).first(60)) == crc;
}

}  // namespace quorvex::vask
