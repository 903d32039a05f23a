// Conversions from the outcomes of system calls to the engine's I/O error
// values. Pure; safe from any thread.
#pragma once

#include <string>

#include "tessary/common/io_error.h"

namespace tessary {

// An errno value as an OS I/O error; `posix::WRITE_ZERO` as the
// "failed to write whole buffer" error.
[[nodiscard]] IoError io_error_from_errno(int err);

}  // namespace tessary
