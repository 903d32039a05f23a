// The storage file's manifest, its 8-byte manifest header and the 64-byte
// footer (byte layout: docs/format/storage_file.md).
//
// `VaskManifest` is a plain value. Encoding writes maps in a fixed order
// (ids and metadata by ascending slot, configuration keys by byte order), so
// equal manifests encode to equal bytes; readers accept any order. Decoding
// reads from a borrowed span, checks every count against the bytes that
// remain before reserving, and ignores bytes after the last field.
// All functions are pure and thread-safe.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/codec.h"
#include "src/common/invariant.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/roaring_bitmap.h"

namespace quorvex::vask {

inline constexpr std::uint64_t PAGE_ALIGN = 8192;
inline constexpr std::size_t FOOTER_SIZE = 64;
inline constexpr std::uint32_t FOOTER_MAGIC = 0x0DEDB002;

// `offset` rounded up to a multiple of 8192.
[[nodiscard]] std::uint64_t align_to_page(std::uint64_t offset);

// Encoded as the variant's declaration position (Vectors = 0 ... SparseVectors = 7).
enum class SegmentType : std::uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,
  Manifest = 6,
  MultiVectors = 7,
  SparseVectors = 8,
};

struct NodeLocation {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  // The blob lies within the first `size` bytes of the file.
  [[nodiscard]] bool within(std::uint64_t size) const { return offset <= size && length <= size - offset; }

  friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

using Bytes = std::vector<std::uint8_t>;

struct VaskManifest;

// The reverse-id and metadata sections of a manifest decoded with
// `VaskManifest::decode_deferring_records`: checked as a plain decode checks
// them, but left in the decoded bytes. The spans borrow those bytes and are
// valid only as long as they are.
struct DeferredRecordSections {
  std::span<const std::uint8_t> reverse;  // the entries, after their count
  std::size_t reverse_count = 0;
  std::span<const std::uint8_t> metadata;
  std::size_t metadata_count = 0;
  // 1 + the highest slot of the reverse section; 0 when it is empty.
  std::uint64_t reverse_slot_bound = 0;

  // Fills `manifest.index_to_id` and `manifest.metadata` as a plain decode
  // would have.
  void fill(VaskManifest& manifest) const;
  // Calls f(slot, text) for each metadata entry in the order written (a
  // later entry of a slot replaces an earlier one).
  template <class F>
  void for_each_metadata(F&& f) const;
};

struct VaskManifest {
  std::vector<NodeLocation> nodes;
  std::optional<std::uint64_t> prev_manifest;
  std::uint32_t max_node_id = 0;
  RoaringBitmap deleted;
  absl::flat_hash_map<std::string, std::uint32_t> id_to_index;
  absl::flat_hash_map<std::uint32_t, std::string> index_to_id;
  absl::flat_hash_map<std::uint32_t, Bytes> metadata;
  std::optional<Bytes> metadata_index;
  absl::flat_hash_map<std::string, std::uint64_t> config;
  std::optional<Bytes> multivec_offsets;
  std::optional<Bytes> sparse_index_bytes;
  std::optional<Bytes> edge_store_bytes;

  // Everything empty or absent.
  [[nodiscard]] static VaskManifest new_manifest() { return {}; }

  // The compact-codec encoding; an encoding failure is an invalid-data error
  // with the encoder's text.
  [[nodiscard]] Result<Bytes, IoError> encode() const;
  [[nodiscard]] static codec::CodecResult<VaskManifest> decode(std::span<const std::uint8_t> bytes);
  // The same checks and errors as `decode`, but `index_to_id` and `metadata`
  // are left empty and their sections described in `deferred` instead: a
  // store's open reads them once, in place, and keeps no copy.
  [[nodiscard]] static codec::CodecResult<VaskManifest> decode_deferring_records(
      std::span<const std::uint8_t> bytes, DeferredRecordSections& deferred);
};

template <class F>
void DeferredRecordSections::for_each_metadata(F&& f) const {
  codec::Decoder dec(metadata);
  for (std::size_t i = 0; i < metadata_count; ++i) {
    // The section was read without error when it was decoded.
    const auto slot = dec.read_u32();
    const auto text = dec.read_bytes_view();
    if (!slot || !text) throw InvariantViolation("manifest metadata section read twice with different outcomes");
    f(*slot, *text);
  }
}

struct ManifestHeader {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;

  // Precondition: bytes.size() < 2^32 (the caller checks).
  [[nodiscard]] static ManifestHeader new_header(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::array<std::uint8_t, 8> to_bytes() const;
  // Precondition: bytes.size() >= 8.
  [[nodiscard]] static ManifestHeader from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool verify(std::span<const std::uint8_t> bytes) const;
};

struct VaskFooter {
  std::uint32_t magic = FOOTER_MAGIC;
  std::uint32_t version = 1;
  std::uint64_t manifest_offset = 0;
  std::uint64_t total_len = 0;
  std::uint32_t crc = 0;
  // Bytes 24..59 as read; zero in footers this system writes, but covered by
  // the CRC either way.
  std::array<std::uint8_t, 36> reserved{};

  [[nodiscard]] static VaskFooter new_footer(std::uint64_t manifest_offset, std::uint64_t total_len);
  [[nodiscard]] std::array<std::uint8_t, FOOTER_SIZE> to_bytes() const;
  // Precondition: bytes.size() >= 64.
  [[nodiscard]] static VaskFooter from_bytes(std::span<const std::uint8_t> bytes);
  // Magic and CRC of bytes 0..59; version and offsets are not checked.
  [[nodiscard]] bool verify() const;
};

}  // namespace quorvex::vask
