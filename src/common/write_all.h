// The one loop that writes a whole buffer to a file descriptor.
//
// Stateless; safe from any thread (writes to one descriptor from several
// threads interleave as the system's writes do).
#pragma once

#include <cstdint>
#include <span>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

// Writes every byte of `bytes` at the descriptor's file position, retrying
// interrupted and partial writes. Errors: the OS error of a failed write; a
// write that accepts no byte gives kind Other "failed to write whole
// buffer" (callers that report it otherwise test `os_code()`).
[[nodiscard]] Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace quorvex
