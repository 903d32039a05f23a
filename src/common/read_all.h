// The loops that read from a file descriptor until a buffer is full or the
// file ends: at an offset, or one read at the file position.
//
// Interrupted calls are retried; a short read is continued, so a count
// below the buffer's size always means the file ended. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

// Fills `out` from `offset` on with positional reads (the file position
// does not move) and returns how many bytes it read: out.size(), or fewer
// when the file ends first. Errors: the OS error of a failed read.
[[nodiscard]] Result<std::size_t, IoError> read_full_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// As `read_full_at`, but a file that ends before `out` is full is the error
// `IoError::unexpected_eof()`.
[[nodiscard]] Result<void, IoError> read_exactly_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// One read at the descriptor's file position into `out`, retried while
// interrupted: the count read, 0 at the end of the file. For loops that
// consume a file piece by piece.
[[nodiscard]] Result<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> out);

}  // namespace quorvex
