// The engine's view of the system's one I/O error value.
//
// The engine uses `quorvex::IoError` as it is, and holds it through a
// shared, reference-counted pointer inside its error types so that errors
// stay cheap to copy between threads. The helpers here make the errors that
// the engine's decoders and writers report.
#pragma once

#include <memory>
#include <string>

#include "src/common/io_error.h"

namespace tessary {

using IoError = quorvex::IoError;
using IoErrorKind = quorvex::IoErrorKind;
using IoErrorPtr = std::shared_ptr<const IoError>;

[[nodiscard]] inline IoErrorPtr share(IoError error) { return std::make_shared<const IoError>(std::move(error)); }

[[nodiscard]] inline IoError invalid_data(std::string message) {
  return IoError(IoErrorKind::InvalidData, std::move(message));
}

// A byte sink that accepted nothing although bytes remained.
[[nodiscard]] inline IoError failed_to_write_whole_buffer() {
  return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
}

}  // namespace tessary
