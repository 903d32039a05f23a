/*
 * Both column writers stream the index straight to the output and learn its length only from that
 * call, which is why the length comes last. They differ in the codecs that take the values. A step
 * that fails ends the call, so the parts after it are not written.
 */
#include "tessary/columnar/serialize_column.h"

#include "tessary/columnar/codec.h"
#include "tessary/columnar/compact_space_codec.h"
#include "tessary/columnar/u64_based.h"

namespace tessary::columnar {

IoResult<void> write_u32_le(std::uint32_t value, Write& output) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return output.write_all(bytes);
}

IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& column_index,
                                                const Iterable<std::uint64_t>& values, Write& output) {
  ASSIGN_OR_RETURN(const std::uint32_t index_len, serialize_column_index(column_index, output));
  // The serializer tries the codecs of `U64_CODECS`, keeps the one with the smallest estimate and
  // writes its code ahead of the values.
  TRY(serialize_u64_based_column_values<std::uint64_t>(values, U64_CODECS, output));
  return write_u32_le(index_len, output);
}

IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& column_index,
                                                 const Iterable<Ipv6Addr>& values, Write& output) {
  ASSIGN_OR_RETURN(const std::uint32_t index_len, serialize_column_index(column_index, output));
  TRY(serialize_column_values_u128(values, output));
  return write_u32_le(index_len, output);
}

}  // namespace tessary::columnar
