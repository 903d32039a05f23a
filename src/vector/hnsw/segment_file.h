// Segment files: one frozen segment on disk (byte layout:
// docs/format/segment_file.md).
//
// `save` writes version 3 through a synced "<name>.bin.tmp" sibling that is
// renamed over the target, so a reader sees the old file or the new one,
// never a mixture. `load_mmap` reads versions 1 to 3 and maps the node
// records and the upper-level region read-only: a loaded segment is searched
// in place, and only the header and the auxiliary body are read into memory.
//
// Nothing read from a file is trusted: every length, count and offset is
// compared with the file's size and a fixed cap before memory is reserved or
// a pointer formed, and the record layout, entry point and side-array counts
// are checked so that searching a damaged file that did load never leaves
// its mapping or fails an invariant.
//
// Errors: `HNSWError::Io` for operating-system failures (open, read, seek,
// map, advice, write, sync), `Serialization` for metric and parameter blobs
// that do not decode, `Storage` with a descriptive text for every format
// violation. Functions share no state and may run concurrently on different
// files; a segment being saved must not be written meanwhile (frozen
// segments never are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw::segment_persistence {

inline constexpr std::uint32_t SEGMENT_FORMAT_VERSION = 3;
inline constexpr std::size_t MAX_HEADER_BLOB = 4096;
inline constexpr std::uint64_t MAX_AUXILIARY_BYTES = std::uint64_t{1} << 30;
inline constexpr std::uint64_t MAX_UPPER_REGION_BYTES = std::uint64_t{1} << 30;
inline constexpr std::uint64_t MAX_AUXILIARY_COUNT = 1'000'000'000;

// The parsed header of a segment file, every count and offset widened.
struct SegmentHeader {
  std::uint32_t version = 0;
  std::uint64_t id = 0;
  std::optional<std::uint32_t> entry_point;
  Metric distance_fn = Metric::L2;
  HNSWParams params;
  std::size_t len = 0;
  std::size_t node_size = 0;
  std::size_t neighbors_offset = 0;
  std::size_t vector_offset = 0;
  std::size_t metadata_offset = 0;
  std::size_t dimensions = 0;
  std::size_t max_neighbors = 0;
  std::size_t data_offset = 0;
};

// Reads an open file through an 8 KiB buffer. Borrows the descriptor; not
// thread-safe. A read that cannot be filled is an Io error
// ("failed to fill whole buffer").
class BufferedReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit BufferedReader(int fd) : fd_(fd), buffer_(BUFFER_SIZE) {}

  [[nodiscard]] Result<void, IoError> read_exact(std::span<std::uint8_t> out);
  [[nodiscard]] Result<std::uint8_t, IoError> read_u8();
  [[nodiscard]] Result<std::uint32_t, IoError> read_u32();
  [[nodiscard]] Result<std::uint64_t, IoError> read_u64();
  // Reads and drops `count` bytes.
  [[nodiscard]] Result<void, IoError> skip(std::size_t count);
  // Moves to an absolute file position, dropping the buffer.
  void seek(std::uint64_t position);
  // Position of the next byte to be read.
  [[nodiscard]] std::uint64_t position() const { return file_pos_ - (filled_ - next_); }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t file_pos_ = 0;  // file offset just past the buffered bytes
};

// Field readers over a byte buffer with a moving position. Each returns the
// value and advances, or fails with "Data too short: need {} bytes at
// position {}, have {}" (bytes needed, position, buffer length).
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] Result<std::uint8_t, std::string> read_u8();
  [[nodiscard]] Result<std::uint16_t, std::string> read_u16();
  [[nodiscard]] Result<std::uint32_t, std::string> read_u32();
  [[nodiscard]] Result<std::uint64_t, std::string> read_u64();
  [[nodiscard]] Result<float, std::string> read_f32();
  [[nodiscard]] Result<std::span<const std::uint8_t>, std::string> read_bytes(std::size_t count);

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads the header at the reader's position (the file start) and leaves the
// reader at `data_offset`. Errors: "Invalid segment magic: {}" (the eight
// bytes as a bracketed list), "Unsupported segment version: {} (expected 1
// or {})", "Distance function data too large: {} bytes (max {})", "Params
// data too large: {} bytes (max {})", Serialization for undecodable blobs,
// Io for short reads.
[[nodiscard]] Result<SegmentHeader, HNSWError> parse_header(BufferedReader& reader);

// A u64 length and that many bytes; a length above 1 GiB is refused with
// "Auxiliary data too large: {} bytes (max {})" before anything is reserved.
// `file_size` bounds the length as well, so a damaged length never reserves
// more than the file holds.
[[nodiscard]] Result<std::vector<std::uint8_t>, HNSWError> read_blob(BufferedReader& reader,
                                                                     std::uint64_t file_size);

// The version-2 auxiliary body (common fields, then the legacy upper links)
// into `storage`; failures are "Failed to deserialize auxiliary data: {}".
[[nodiscard]] Result<void, HNSWError> read_auxiliary_v2(BufferedReader& reader,
                                                        std::uint64_t file_size,
                                                        NodeStorage& storage);

// The header bytes of a version-3 file for `index` and `id`, padded so that
// the node records start at a multiple of 64.
[[nodiscard]] std::vector<std::uint8_t> encode_header(const HNSWIndex& index, std::uint64_t id);

// Writes `segment` as a version-3 file at `target` (see the file comment).
// An untrained SQ8 segment whose vectors still sit in the training buffer is
// refused with a Storage error: the file format has no place for them. A
// failed rename gives "Failed to rename segment file: {}"; on every failure
// the target keeps its old content and the temporary file is removed.
[[nodiscard]] Result<void, HNSWError> save(const FrozenSegment& segment,
                                           const std::filesystem::path& target);

// Rows that a loaded full-precision segment reads instead of the floats its
// file holds (see `NodeStorage::with_external_rows_from`): the caller's row
// of a record slot, or null, kept alive by `owner`.
struct LoadRows {
  std::shared_ptr<const void> owner;
  std::function<const float*(std::uint32_t slot)> row_of_slot;
};

// Loads a segment file of any version (see the file comment). The graph gets
// the stored entry point, parameters, metric and segment id, and
// rng_state = the stored seed. With `rows`, a full-precision graph's records
// are copied without their floats into memory and read the given rows, and
// the node area is not kept mapped; SQ8 graphs stay mapped.
[[nodiscard]] Result<FrozenSegment, HNSWError> load_mmap(const std::filesystem::path& path,
                                                         const LoadRows* rows = nullptr);

}  // namespace quorvex::hnsw::segment_persistence
