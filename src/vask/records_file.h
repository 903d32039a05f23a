// The records file "<path>.records": ids, tombstones, metadata and dirty
// slots written by a vectors-only checkpoint (byte layout:
// docs/format/storage_file.md, "Records file").
//
// Writing is split in two so that a snapshot the reader would refuse is
// caught before a checkpoint changes anything: `prepare_records_snapshot`
// gathers and encodes everything and checks the reader's limits;
// `write_records_file` then replaces the file durably. Reading is
// defensive: every count and length is checked against the bytes present
// and the reader's caps before memory is reserved.
//
// Free functions without shared state; thread-safe on distinct paths.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/roaring_bitmap.h"
#include "src/vask/posix_file.h"
#include "src/vask/record_source.h"

namespace quorvex::vask {

// Version 3 adds a trailer (checkpoint generation, vectors-file check, CRC
// of the file); version 2 files are still read, unchecked.
inline constexpr std::uint32_t RECORDS_VERSION = 3;
inline constexpr std::uint32_t RECORDS_VERSION_UNCHECKED = 2;
// Version 3's bytes after the log epoch: generation u64, vectors-check
// length u64 and hash u64, CRC-32 u32 of everything before it.
inline constexpr std::size_t RECORDS_TRAILER_SIZE = 8 + 8 + 8 + 4;
inline constexpr std::uint32_t RECORDS_MAX_COUNT = 100000000;
inline constexpr std::uint32_t RECORDS_MAX_ID_LEN = 65536;
inline constexpr std::uint32_t RECORDS_MAX_BLOB_LEN = 16777216;

// The hash of the first `length` bytes of the vectors file (XXH3-64 over
// the XXH3-64 digests of its 1 MiB chunks), taken by the checkpoint that
// synced them: a fast checksum, since open verifies the whole prefix.
struct VectorsCheck {
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const VectorsCheck&, const VectorsCheck&) = default;
};

struct SlimRecordsSnapshot {
  absl::flat_hash_map<std::string, std::uint32_t> id_to_slot;
  std::vector<std::uint32_t> deleted;
  absl::flat_hash_map<std::uint32_t, Json> metadata;
  RoaringBitmap dirty_since_flush;
  std::uint64_t wal_truncation_epoch = 0;
  // Absent in version 2 files.
  std::optional<std::uint64_t> generation;
  std::optional<VectorsCheck> vectors_check;
};

// Everything a records file holds, encoded.
struct PreparedRecords {
  absl::flat_hash_map<std::string, std::uint32_t> ids;
  std::vector<std::uint8_t> deleted;
  std::vector<std::pair<std::uint32_t, std::string>> metadata;
  std::vector<std::uint8_t> dirty;
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
  std::optional<VectorsCheck> vectors_check;
};

using quorvex::compact_json;

// Gathers the records' id map, tombstones and metadata (tombstoned slots that
// hold a record included) with `dirty` and `epoch`. Errors (invalid data): a
// metadata value that fails to encode; a snapshot beyond the reader's limits
// ("Records snapshot exceeds the records file limits: ..."), which the
// reader would otherwise silently ignore.
[[nodiscard]] IoResult<PreparedRecords> prepare_records_snapshot(const RecordSource& records,
                                                                 const RoaringBitmap& dirty, std::uint64_t epoch);

// Writes "<path>.tmp" through a 1 MiB buffer, fsyncs it, renames it over
// `path` and syncs the directory. A failed rename removes the temporary
// file; any failure leaves the previous file at `path` untouched.
[[nodiscard]] IoResult<void> write_records_file(const std::filesystem::path& path, const PreparedRecords& records);

// None for a missing file. Any other file that does not read back whole is
// an error "<path>: data corruption: <what>" (invalid data): another magic
// or version, a count or length beyond the caps, a file cut off inside a
// field, an id that is not UTF-8, a malformed bitmap, and for version 3 a
// CRC mismatch or bytes after the trailer. A records file is only ever
// replaced whole, so damage is never a crash artefact, and ignoring it
// would silently drop the records it holds. OS errors as they are.
[[nodiscard]] IoResult<std::optional<SlimRecordsSnapshot>> load_records_file(const std::filesystem::path& path);

}  // namespace quorvex::vask
