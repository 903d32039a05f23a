/*
 * Builds a wrapped error by prefixing context to its cause's text.
 */
#include "src/common/store_error.h"

namespace quorvex {

StoreError StoreError::wrap(std::string_view context, const StoreError& cause) {
  StoreError out(std::string(context) + cause.message_);
  // Without this copy, rewrapping would drop the I/O cause.
  out.io_cause_ = cause.io_cause_;
  return out;
}

}  // namespace quorvex
