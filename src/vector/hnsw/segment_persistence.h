// The segment set on disk: the segment directory's file names, the manifest
// (byte layout: docs/format/segment_manifest.md) and the pending-merge
// record, and the directory steps that `SegmentManager::save` and
// `SegmentManager::load_mmap` are built from.
//
// All functions are pure apart from the ones that read a directory; they
// share no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json_fwd.hpp>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/segment.h"

namespace quorvex::hnsw {

inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* MANIFEST_TMP_FILE = "manifest.json.tmp";
inline constexpr const char* PENDING_MERGE_FILE = "pending_merge.meta";
// Manifests and pending records above this size are refused unread.
inline constexpr std::uintmax_t MAX_MANIFEST_BYTES = std::uintmax_t{16} << 20;

// "segment_{id}.bin".
[[nodiscard]] std::string segment_file_name(std::uint64_t id);
// The id of a name "segment_" + decimal digits + ".bin"; none for any other
// name (no digits, a non-digit, a number beyond u64).
[[nodiscard]] std::optional<std::uint64_t> parse_segment_file_name(std::string_view name);

// The manifest object: sorted keys, written with `dump(2)`.
[[nodiscard]] nlohmann::json build_manifest(const SegmentConfig& config, const MergePolicy& policy,
                                            std::uint64_t generation,
                                            std::uint64_t next_segment_id,
                                            std::span<const std::uint64_t> segment_ids);
// The manifest's configuration with a default for every missing or
// wrongly typed member; a value that is not an object gives all defaults.
[[nodiscard]] SegmentConfig parse_config(const nlohmann::json& manifest);
[[nodiscard]] MergePolicy parse_merge_policy(const nlohmann::json& manifest);

// The manifest of a segment directory, parsed.
struct StoredManifest {
  SegmentConfig config;
  MergePolicy policy;
  std::uint64_t next_segment_id = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> segment_ids;
};
// Reads "manifest.json" in `dir`. Errors: Storage ("Failed to read
// manifest: {}", "Failed to parse manifest: {}", "Invalid manifest:
// dimensions {} out of range").
[[nodiscard]] Result<StoredManifest, HNSWError> read_manifest(const std::filesystem::path& dir);
// Replaces "manifest.json" in `dir` durably by `text`. Errors: Storage
// ("Failed to create manifest temp file: {}", "Failed to rename manifest
// file: {}"), Io.
[[nodiscard]] Result<void, HNSWError> write_manifest(const std::filesystem::path& dir,
                                                     const std::string& text);
// Deletes temporary files and segment files whose id is not in `keep`. A
// listing error ends the sweep; deletion errors are ignored.
void sweep_segment_dir(const std::filesystem::path& dir,
                       const absl::flat_hash_set<std::uint64_t>& keep);
// Load-time checks of the segment listed as `id` against the manifest's
// configuration: its id, dimensions and metric.
[[nodiscard]] Result<void, HNSWError> check_loaded_segment(const FrozenSegment& segment,
                                                           std::uint64_t id,
                                                           const SegmentConfig& config);

// "pending_merge.meta": written by a background merge after its merged
// segment file, read back at load.
struct PendingMergeRecord {
  std::vector<std::uint64_t> source_ids;
  std::uint64_t total_vectors = 0;
  std::uint64_t merged_segment_id = std::numeric_limits<std::uint64_t>::max();
};
[[nodiscard]] std::string serialize_pending_merge(const PendingMergeRecord& record);
// Reads and parses the record in `dir`. Errors: "Failed to read
// pending_merge.meta: {}" and "Failed to parse pending_merge.meta: {}".
[[nodiscard]] Result<PendingMergeRecord, std::string> read_pending_merge(
    const std::filesystem::path& dir);

// Which frozen segments are known to be stored, unchanged, as files of one
// directory: those loaded from it and those a save wrote there. A save
// rewrites every snapshot segment not listed, so a stale file left under a
// reused id is never taken for a new segment. Weak references: listing a
// segment never keeps it alive.
struct SavedSegmentFiles {
  std::optional<std::filesystem::path> dir;
  absl::flat_hash_map<std::uint64_t, std::weak_ptr<const FrozenSegment>> segments;
  // The directory whose manifest this manager loaded or last wrote, and
  // that manifest's generation: what that directory holds is this manager's
  // own set, not an older one to step over.
  std::optional<std::filesystem::path> own_dir;
  std::optional<std::uint64_t> own_generation;

  void mark(const std::filesystem::path& in, const std::shared_ptr<const FrozenSegment>& segment);
  [[nodiscard]] bool is_saved(const std::filesystem::path& in,
                              const std::shared_ptr<const FrozenSegment>& segment) const;
};

// What a directory says about ids and generations already used: one past
// every id of its segment files (".tmp" included), its manifest
// ("segment_ids", "next_segment_id") and its pending record (saturating),
// and the manifest's generation. Unreadable parts count for nothing.
struct DirectoryIds {
  std::uint64_t next_id_floor = 0;
  std::optional<std::uint64_t> manifest_generation;
};
[[nodiscard]] DirectoryIds scan_directory_ids(const std::filesystem::path& dir);

}  // namespace quorvex::hnsw
