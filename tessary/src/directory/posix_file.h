// Thin, EINTR-safe wrappers over the POSIX file calls the directories use.
//
// Every function returns 0 on success or the errno value of the failure;
// interrupted calls are retried. `WRITE_ZERO` marks a write that accepted no
// byte. Callers turn these codes into I/O error values with the path they
// concern. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"

namespace tessary::posix {

// A code that no errno value takes: a write call accepted no byte.
inline constexpr int WRITE_ZERO = -1;

// The shared descriptor owner (closes when destroyed; move-only).
using UniqueFd = quorvex::UniqueFd;

// open(2) with O_CLOEXEC added; retried on EINTR.
[[nodiscard]] int open_file(const std::string& path, int flags, mode_t mode, UniqueFd& out) noexcept;

// One write(2) call, retried on EINTR; `written` receives its count.
[[nodiscard]] int write_some(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) noexcept;

// Writes every byte; WRITE_ZERO when a call accepts nothing.
[[nodiscard]] int write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;

// fdatasync(2), retried on EINTR.
[[nodiscard]] int data_sync(int fd) noexcept;

// Asks the kernel to start writing the file's dirty pages out, without
// waiting; a later `data_sync` then has less to wait for. Only a hint: any
// failure is left for that sync to report.
void start_writeback(int fd) noexcept;

// Opens `dir` read-only, fdatasync()s it and closes it.
[[nodiscard]] int sync_dir(const std::string& dir) noexcept;

// Reads a whole file into `out`, sized by fstat first and never beyond
// what the file holds when read.
[[nodiscard]] int read_whole_file(int fd, std::vector<std::uint8_t>& out) noexcept;

// Names the calling thread; Linux keeps the first 15 bytes of `name`.
void set_current_thread_name(const char* name) noexcept;

}  // namespace tessary::posix
