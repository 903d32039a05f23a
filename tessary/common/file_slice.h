// File handles and file slices: byte ranges that have not been read yet.
//
// A `FileSlice` pairs a shared `FileHandle` with a range [start, end) of it
// (start <= end <= handle length) and turns into `OwnedBytes` only when a
// reader asks for the bytes. Directories hand them out; format readers cut
// them into sections. Slicing, splitting and copying copy no bytes.
//
// Thread safety: handles are shared and must be safe to read from any
// thread; a `FileSlice` is an immutable value.
//
// Errors: reading returns the handle's I/O error. A range outside the slice
// is a caller bug and throws `quorvex::InvariantViolation` with the texts
// "assertion failed: start <= orig_range.end", "assertion failed: end >=
// start", "assertion failed: end <= orig_range.end" (slicing) and "end of
// requested range exceeds the fileslice length ({end} > {len})"
// (`read_bytes_slice`); nothing is read outside the slice. Readers that
// take lengths or offsets from file contents must check them against
// `len()` before cutting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/bounds.h"
#include "tessary/common/io_error.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary {

// Something with a length in bytes.
class HasLen {
 public:
  virtual ~HasLen() = default;
  [[nodiscard]] virtual std::size_t len() const = 0;
  [[nodiscard]] virtual bool is_empty() const { return len() == 0; }
};

// What a `FileSlice` reads from: a memory-mapped file, an in-memory file, or
// another slice. Implementations are shared between threads and must be
// safe to read concurrently.
class FileHandle : public HasLen {
 public:
  [[nodiscard]] virtual std::string debug_string() const = 0;
  // The bytes [start, end) as `OwnedBytes`, or an I/O error. Requires
  // start <= end <= len(); a violation is a caller bug.
  [[nodiscard]] virtual quorvex::Result<OwnedBytes, IoError> read_bytes(std::size_t start,
                                                                       std::size_t end) const = 0;
};

// `OwnedBytes` as a file handle: the handle of every memory-mapped and
// in-memory file. Never fails to read.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) noexcept : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::size_t len() const override { return bytes_.len(); }
  [[nodiscard]] std::string debug_string() const override { return bytes_.debug_string(); }
  [[nodiscard]] quorvex::Result<OwnedBytes, IoError> read_bytes(std::size_t start, std::size_t end) const override {
    return bytes_.slice(start, end);
  }
  [[nodiscard]] const OwnedBytes& bytes() const noexcept { return bytes_; }

 private:
  OwnedBytes bytes_;
};

// One end of a range of byte offsets relative to a slice.
using ByteBound = Bound<std::size_t>;

class FileSlice final : public FileHandle {
 public:
  // An empty slice over `OwnedBytes::empty()`.
  FileSlice();
  // The whole of `handle`. Precondition: `handle` is not null.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  // The first `num_bytes` bytes of `handle`; the caller vouches that the
  // handle holds them.
  [[nodiscard]] static FileSlice new_with_num_bytes(std::shared_ptr<const FileHandle> handle, std::size_t num_bytes);
  // A slice over an `OwnedBytes` that owns `bytes` (how in-memory files are
  // kept).
  [[nodiscard]] static FileSlice from_bytes(std::vector<std::uint8_t> bytes);
  [[nodiscard]] static FileSlice from_owned_bytes(OwnedBytes bytes);
  [[nodiscard]] static FileSlice empty() { return FileSlice(); }

  // end - start (0 if end < start, which the invariants rule out).
  [[nodiscard]] std::size_t len() const override { return end_ > start_ ? end_ - start_ : 0; }
  [[nodiscard]] std::size_t num_bytes() const noexcept { return end_ > start_ ? end_ - start_ : 0; }
  [[nodiscard]] bool is_empty() const override { return start_ >= end_; }

  // The general slice: both ends relative to this slice.
  [[nodiscard]] FileSlice slice(ByteBound start, ByteBound end) const;
  // Bytes [start, end) of this slice.
  [[nodiscard]] FileSlice slice(std::size_t start, std::size_t end) const {
    return slice(ByteBound::included(start), ByteBound::excluded(end));
  }
  // Bytes [start, len()).
  [[nodiscard]] FileSlice slice_from(std::size_t start) const {
    return slice(ByteBound::included(start), ByteBound::unbounded());
  }
  // Bytes [0, end).
  [[nodiscard]] FileSlice slice_to(std::size_t end) const { return slice(ByteBound::unbounded(), ByteBound::excluded(end)); }

  // (first n bytes, the rest); both share the handle.
  [[nodiscard]] std::pair<FileSlice, FileSlice> split(std::size_t n) const;
  // (all but the last n bytes, the last n bytes). A slice shorter than n is
  // refused by the split.
  [[nodiscard]] std::pair<FileSlice, FileSlice> split_from_end(std::size_t n) const;

  // The whole slice.
  [[nodiscard]] quorvex::Result<OwnedBytes, IoError> read_bytes() const;
  // Bytes [start, end) of this slice. Requires end <= len().
  [[nodiscard]] quorvex::Result<OwnedBytes, IoError> read_bytes_slice(std::size_t start, std::size_t end) const;

  // As a handle (a slice of a slice): `read_bytes_slice`.
  [[nodiscard]] quorvex::Result<OwnedBytes, IoError> read_bytes(std::size_t start, std::size_t end) const override {
    return read_bytes_slice(start, end);
  }
  // "FileSlice({handle debug}, {start}..{end})"
  [[nodiscard]] std::string debug_string() const override;

  [[nodiscard]] const std::shared_ptr<const FileHandle>& handle() const noexcept { return data_; }
  [[nodiscard]] std::size_t start() const noexcept { return start_; }
  [[nodiscard]] std::size_t end() const noexcept { return end_; }

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, std::size_t start, std::size_t end) noexcept
      : data_(std::move(handle)), start_(start), end_(end) {}

  std::shared_ptr<const FileHandle> data_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tessary
