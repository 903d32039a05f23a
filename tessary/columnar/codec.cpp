/*
 * Bounds checks for opening a payload: they turn a bad width byte or packed data that are too
 * short into InvalidData, so readers can fetch entries unchecked afterwards.
 */
#include "tessary/columnar/codec.h"

#include <fmt/format.h>

namespace tessary::columnar::codec_detail {

IoResult<BitUnpacker> read_bit_unpacker(std::span<const std::uint8_t>& reader) {
  ASSIGN_OR_RETURN(const std::uint8_t num_bits, deserialize<std::uint8_t>(reader));
  // A width of 0 passes and needs no packed bytes.
  if (num_bits > 56 && num_bits != 64) {
    return quorvex::make_error(invalid_data(fmt::format("Invalid bit width {} in column values", num_bits)));
  }
  return BitUnpacker(num_bits);
}

IoResult<void> check_packed_len(std::uint64_t num_rows, std::uint8_t num_bits, std::size_t data_len) {
  const std::uint64_t needed = packed_len(num_rows, num_bits);
  if (needed > data_len) {
    return quorvex::make_error(invalid_data(
        fmt::format("Column values need {} bytes of packed data, only {} remain", needed, data_len)));
  }
  return {};
}

}  // namespace tessary::columnar::codec_detail
