// Composite files: one physical file holding one sub-file per field.
//
// A segment keeps its per-field term dictionaries, postings, positions and
// field norms each in one composite file. The sub-files are written back to
// back, then an index maps each (field, idx) key to its byte range, then the
// index's length closes the payload (byte layout: docs/format/tessary_composite_file.md).
// On disk the managed file footer follows; it is already stripped when a
// composite file is opened.
//
// `CompositeWrite` belongs to the one thread that serialises a segment.
// Starting the same (field, idx) twice is a caller bug: InvariantViolation.
// `close` returns the writer's first I/O error; the sub-files written
// before stay where they are.
//
// `CompositeFile` is immutable after `open` and may be shared between
// threads; the slices it hands out share the file handle and copy nothing.
// A payload shorter than 4 bytes, an index longer than the payload, an index
// that does not decode, or start offsets that decrease or run past the data
// are refused as I/O errors (InvalidData, or UnexpectedEof for a field id cut
// short); nothing outside the payload is ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "tessary/common/binary_serializable.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"
#include "tessary/src/schema/field.h"

namespace tessary::composite {

// The key of a sub-file. Every sub-file the engine writes has idx 0.
struct FileAddr {
  Field field;
  std::uint64_t idx = 0;

  friend bool operator==(const FileAddr&, const FileAddr&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FileAddr& addr) {
    return H::combine(std::move(h), addr.field.field_id(), addr.idx);
  }
};

class CompositeWrite {
 public:
  using Writer = CountingWriter<BufferedWriter>;

  // A composite writer over the file's buffered writer; nothing written.
  [[nodiscard]] static CompositeWrite wrap(BufferedWriter writer) { return CompositeWrite(std::move(writer)); }

  // `for_field_with_idx(field, 0)`.
  [[nodiscard]] Writer& for_field(Field field) { return for_field_with_idx(field, 0); }
  // Starts the sub-file (field, idx) at the current offset; its bytes are
  // then written through the returned writer, which stays owned by this
  // object. Precondition: (field, idx) was not started before.
  [[nodiscard]] Writer& for_field_with_idx(Field field, std::uint64_t idx);

  // Writes the index and its length, then terminates the file writer (which
  // completes the managed file with its footer). Consumes the writer.
  [[nodiscard]] IoResult<void> close() &&;

 private:
  explicit CompositeWrite(BufferedWriter writer) : write_(std::move(writer)) {}

  Writer write_;
  std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // A composite file with no data and no sub-files.
  [[nodiscard]] static CompositeFile empty() { return CompositeFile(); }
  // Reads the index of the composite file held by `file`.
  [[nodiscard]] static IoResult<CompositeFile> open(const FileSlice& file);

  // `open_read_with_idx(field, 0)`.
  [[nodiscard]] std::optional<FileSlice> open_read(Field field) const { return open_read_with_idx(field, 0); }
  // The sub-file's bytes (sharing the handle), or none when absent.
  [[nodiscard]] std::optional<FileSlice> open_read_with_idx(Field field, std::uint64_t idx) const;

 private:
  CompositeFile() = default;

  FileSlice data_;
  absl::flat_hash_map<FileAddr, std::pair<std::size_t, std::size_t>> offsets_index_;
};

}  // namespace tessary::composite
