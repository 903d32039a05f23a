/*
 * Maps system call error codes to IoError, testing for the posix::WRITE_ZERO marker first.
 */
#include "tessary/src/directory/io_util.h"

#include "tessary/src/directory/posix_file.h"

namespace tessary {

IoError io_error_from_errno(int err) {
  if (err == posix::WRITE_ZERO) return failed_to_write_whole_buffer();
  return IoError::from_os(err);
}

}  // namespace tessary
