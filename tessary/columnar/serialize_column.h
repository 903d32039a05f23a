// Writes one column of a columnar file from its index and its values:
// [column index][values][u32 column index length] (layout:
// docs/format/tessary_columnar.md). The index and the values are read as
// often as their serializers need; both must describe the same value rows.
//
// Thread safety: the caller's thread. Errors: the output's and the codecs'
// I/O errors, returned at once; the output then holds a partial column.
#pragma once

#include <cstdint>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/iterable.h"
#include "tessary/common/ip_addr.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {

// Values in their order-preserving u64 form.
[[nodiscard]] IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& column_index,
                                                              const Iterable<std::uint64_t>& values, Write& output);
// Addresses through the compact-space codec.
[[nodiscard]] IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& column_index,
                                                               const Iterable<Ipv6Addr>& values, Write& output);

// `value` as 4 little-endian bytes.
[[nodiscard]] IoResult<void> write_u32_le(std::uint32_t value, Write& output);

}  // namespace tessary::columnar
