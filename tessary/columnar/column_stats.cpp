// Byte layout: docs/format/tessary_column_values.md.
#include "tessary/columnar/column_stats.h"

#include "tessary/common/vint.h"

namespace tessary::columnar {

IoResult<void> ColumnStats::serialize(Write& writer) const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * VINT_MAX_LEN_U64);
  // The order of the four VInts is the format: `deserialize` reads them back by position, and
  // `num_bytes` must sum the same four.
  vint_serialize_into_vec(min_value, bytes);
  vint_serialize_into_vec(gcd, bytes);
  vint_serialize_into_vec(amplitude(), bytes);
  vint_serialize_into_vec(num_rows, bytes);
  return writer.write_all(bytes);
}

IoResult<ColumnStats> ColumnStats::deserialize(std::span<const std::uint8_t>& reader) {
  ColumnStats stats;
  ASSIGN_OR_RETURN(stats.min_value, VInt::deserialize_u64(reader));
  ASSIGN_OR_RETURN(stats.gcd, VInt::deserialize_u64(reader));
  // `amplitude()` divides by the gcd, so a zero must not get into the stats.
  if (stats.gcd == 0) return quorvex::make_error(invalid_data("GCD of 0 is forbidden"));
  ASSIGN_OR_RETURN(const std::uint64_t amplitude, VInt::deserialize_u64(reader));
  // The maximum is not stored but rebuilt: min 100, gcd 50 and amplitude 6 give 6 * 50 + 100 =
  // 400.
  stats.max_value = amplitude * stats.gcd + stats.min_value;
  ASSIGN_OR_RETURN(const std::uint64_t num_rows, VInt::deserialize_u64(reader));
  stats.num_rows = static_cast<std::uint32_t>(num_rows);
  return stats;
}

std::uint64_t ColumnStats::num_bytes() const noexcept {
  return vint_encoded_len(min_value) + vint_encoded_len(gcd) + vint_encoded_len(amplitude()) +
         vint_encoded_len(num_rows);
}

}  // namespace tessary::columnar
