/*
 * Supplies the default write-everything loop and a fixed-capacity buffer in front of an owned
 * sink. Bytes that do not fit first push out what is buffered, which keeps the output in call
 * order. Flushing, closing and handing back the inner writer all drain the buffer first and stop
 * at the first error.
 */
#include "tessary/common/writer.h"

#include <algorithm>

namespace tessary {

IoResult<void> Write::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ASSIGN_OR_RETURN(std::size_t n, write(bytes));
    if (n == 0) return quorvex::make_error(failed_to_write_whole_buffer());
    // The clamp keeps subspan in range should a sink report more than it was given.
    bytes = bytes.subspan(std::min(n, bytes.size()));
  }
  return {};
}

BufferedWriter::BufferedWriter(std::unique_ptr<TerminatingWrite> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {
  quorvex::check_invariant(inner_ != nullptr, "buffered writer over a null writer");
  quorvex::check_invariant(capacity_ > 0, "buffered writer of capacity 0");
  buffer_.reserve(capacity_);
}

IoResult<void> BufferedWriter::flush_buffer() {
  std::size_t written = 0;
  IoResult<void> result;
  while (written < buffer_.size()) {
    auto n = inner_->write(std::span<const std::uint8_t>(buffer_).subspan(written));
    if (!n) {
      result = quorvex::make_error(std::move(n).error());
      break;
    }
    if (*n == 0) {
      result = quorvex::make_error(IoError(IoErrorKind::Other, "failed to write the buffered data"));
      break;
    }
    written += std::min(*n, buffer_.size() - written);
  }
  // Runs after a failure too: if the sink took 100 of 300 bytes, the other 200 stay in front, and
  // a retry neither repeats nor skips a byte.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return result;
}

IoResult<std::size_t> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) TRY(flush_buffer());
  // Large writes bypass the buffer once it is empty.
  if (bytes.size() >= capacity_) return inner_->write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> BufferedWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) TRY(flush_buffer());
  // The buffer is empty here: any buffered byte plus an input of at least capacity exceeds it and
  // forced the flush above.
  if (bytes.size() >= capacity_) return inner_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> BufferedWriter::flush() {
  TRY(flush_buffer());
  return inner_->flush();
}

IoResult<void> BufferedWriter::terminate_ref(AntiCallToken token) {
  TRY(flush_buffer());
  TRY(inner_->flush());
  return inner_->terminate_ref(token);
}

IoResult<std::unique_ptr<TerminatingWrite>> BufferedWriter::into_inner() && {
  TRY(flush_buffer());
  // Leaves inner_ null, so this writer must not be written to or flushed afterwards.
  return std::move(inner_);
}

}  // namespace tessary
