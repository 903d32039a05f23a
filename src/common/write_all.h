// The loops that write whole buffers to a file descriptor: at its file
// position, or at an offset.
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

// Writes `first` and then `second` contiguously at `offset` with vectored
// positional writes (the file position does not move), retrying interrupted
// and partial writes. Errors as for `write_all`.
[[nodiscard]] Result<void, IoError> write_all_at(int fd, std::uint64_t offset,
                                                 std::span<const std::uint8_t> first,
                                                 std::span<const std::uint8_t> second = {});

}  // namespace quorvex
