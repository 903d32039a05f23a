/*
 * Gives a byte-range view over a shared `FileHandle`, kept as absolute offsets `start_` and
 * `end_`. Cutting a slice only computes new offsets and shares the handle; bytes are requested
 * when one of the read methods passes absolute offsets to it. In-memory bytes take the same path,
 * wrapped in an `OwnedBytesHandle`. Out-of-range arguments go to the invariant checks, while read
 * failures come back as `IoError`.
 */
#include "tessary/common/file_slice.h"

#include <fmt/format.h>

#include "src/common/invariant.h"

namespace tessary {

namespace {

// Never destroyed: threads that outlive `exit` (an index's reload thread, a
// daemon thread inside a search) may still make empty slices while the exit
// handlers destroy statics.
const std::shared_ptr<const FileHandle>& empty_handle() {
  static const auto* const EMPTY =
      new std::shared_ptr<const FileHandle>(std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty()));
  return *EMPTY;
}

}  // namespace

FileSlice::FileSlice() : data_(empty_handle()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : data_(std::move(handle)) {
  // Tests `data_` because `handle` has been moved from, and does so before `len()` dereferences
  // it.
  quorvex::check_invariant(data_ != nullptr, "FileSlice over a null handle");
  end_ = data_->len();
}

// `num_bytes` becomes the end offset as given; the handle is not asked for its length here.
FileSlice FileSlice::new_with_num_bytes(std::shared_ptr<const FileHandle> handle, std::size_t num_bytes) {
  quorvex::check_invariant(handle != nullptr, "FileSlice over a null handle");
  return FileSlice(std::move(handle), 0, num_bytes);
}

FileSlice FileSlice::from_bytes(std::vector<std::uint8_t> bytes) { return from_owned_bytes(OwnedBytes(std::move(bytes))); }

FileSlice FileSlice::from_owned_bytes(OwnedBytes bytes) {
  return FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes)));
}

// Bounds are relative to this slice: on 100..150, `Excluded`(4) to `Included`(9) gives 105..110.
// Each sum is checked for overflow before it is formed.
FileSlice FileSlice::slice(ByteBound start, ByteBound end) const {
  constexpr const char* START_PAST_END = "assertion failed: start <= orig_range.end";
  constexpr const char* END_BEFORE_START = "assertion failed: end >= start";
  constexpr const char* END_PAST_END = "assertion failed: end <= orig_range.end";

  std::size_t rel_start = 0;
  switch (start.kind()) {
    case BoundKind::Included: rel_start = *start.value(); break;
    case BoundKind::Excluded:
      // n + 1 past the largest size lies beyond any slice.
      quorvex::check_invariant(*start.value() != SIZE_MAX, START_PAST_END);
      rel_start = *start.value() + 1;
      break;
    case BoundKind::Unbounded: break;
  }
  quorvex::check_invariant(rel_start <= SIZE_MAX - start_, START_PAST_END);
  const std::size_t abs_start = start_ + rel_start;
  quorvex::check_invariant(abs_start <= end_, START_PAST_END);

  std::size_t abs_end = end_;
  switch (end.kind()) {
    case BoundKind::Included:
      // Strictly less, unlike the `Excluded` case, to leave room for the + 1.
      quorvex::check_invariant(*end.value() < SIZE_MAX - start_, END_BEFORE_START);
      abs_end = start_ + *end.value() + 1;
      break;
    case BoundKind::Excluded:
      quorvex::check_invariant(*end.value() <= SIZE_MAX - start_, END_BEFORE_START);
      abs_end = start_ + *end.value();
      break;
    case BoundKind::Unbounded: break;
  }
  // With the start check above, these keep the result inside the parent; an empty range passes.
  quorvex::check_invariant(abs_end >= abs_start, END_BEFORE_START);
  quorvex::check_invariant(abs_end <= end_, END_PAST_END);
  return FileSlice(data_, abs_start, abs_end);
}

std::pair<FileSlice, FileSlice> FileSlice::split(std::size_t n) const {
  FileSlice left = slice_to(n);
  // `start_ + n` is unchecked here, so `left` must come first: its construction refuses a bad `n`.
  FileSlice right(data_, start_ + n, end_);
  return {std::move(left), std::move(right)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(std::size_t n) const {
  // Unsigned wrap-around on a short slice yields an offset that `split`
  // refuses, so no wrapped slice can come out.
  return split(len() - n);
}

quorvex::Result<OwnedBytes, IoError> FileSlice::read_bytes() const { return data_->read_bytes(start_, end_); }

quorvex::Result<OwnedBytes, IoError> FileSlice::read_bytes_slice(std::size_t start, std::size_t end) const {
  if (end > len()) {
    quorvex::fail_invariant(fmt::format("end of requested range exceeds the fileslice length ({} > {})", end, len()));
  }
  // Together with the check on `end`, this also bounds `start` by the length.
  quorvex::check_invariant(start <= end, "assertion failed: end >= start");
  return data_->read_bytes(start_ + start, start_ + end);
}

std::string FileSlice::debug_string() const {
  return fmt::format("FileSlice({}, {}..{})", data_->debug_string(), start_, end_);
}

}  // namespace tessary
