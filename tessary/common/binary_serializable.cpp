/*
 * Confirms that an end byte (high bit set) lies within the first `VINT_MAX_LEN_U32` bytes before
 * `read_u32_vint` decodes and advances the slice.
 */
#include "tessary/common/binary_serializable.h"

namespace tessary {

IoResult<std::uint32_t> try_read_u32_vint(std::span<const std::uint8_t>& bytes) {
  const std::size_t limit = bytes.size() < VINT_MAX_LEN_U32 ? bytes.size() : VINT_MAX_LEN_U32;
  for (std::size_t i = 0; i < limit; ++i) {
    if (bytes[i] & 0x80) return read_u32_vint(bytes);
  }
  return quorvex::make_error(invalid_data("Corrupted data. Invalid VInt 32"));
}

}  // namespace tessary
