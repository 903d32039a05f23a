/*
 * Checks the build parameters of an HNSW graph and turns them into bytes and back. The bytes carry
 * no field names, so both directions must go through the fields in the same order; a field added
 * to one side has to be added at the same place in the other.
 */
#include <cmath>
#include <string>

#include "src/common/codec.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

Result<void, std::string> HNSWParams::validate() const {
  if (m == 0) return make_error(std::string("M must be greater than 0"));
  // With m = 16, an ef_construction of 15 is refused and 16 passes. The first rule broken decides
  // the message.
  if (ef_construction < m) return make_error(std::string("ef_construction must be >= M"));
  // Written so that NaN fails too.
  if (!(ml > 0.0f)) return make_error(std::string("ml must be greater than 0"));
  if (max_level == 0) return make_error(std::string("max_level must be greater than 0"));
  if (m > MAX_M) return make_error(std::string("M must be at most 2047"));
  return {};
}

std::vector<std::uint8_t> HNSWParams::serialize() const {
  codec::Encoder out;
  out.put_u64(m);
  out.put_u64(ef_construction);
  out.put_f32(ml);
  out.put_u64(seed);
  out.put_u8(max_level);
  out.put_bool(use_quantized_construction);
  // Only strings can fail to encode, and there are none here.
  auto bytes = std::move(out).finish();
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Stops at the first field that cannot be read and returns that error. The values are not judged
// here: `validate` is a separate call.
Result<HNSWParams, codec::CodecError> HNSWParams::deserialize(
    std::span<const std::uint8_t> bytes) {
  codec::Decoder in(bytes);
  HNSWParams params;
  ASSIGN_OR_RETURN(const std::uint64_t m, in.read_u64());
  ASSIGN_OR_RETURN(const std::uint64_t ef_construction, in.read_u64());
  ASSIGN_OR_RETURN(params.ml, in.read_f32());
  ASSIGN_OR_RETURN(params.seed, in.read_u64());
  ASSIGN_OR_RETURN(params.max_level, in.read_u8());
  ASSIGN_OR_RETURN(params.use_quantized_construction, in.read_bool());
  params.m = static_cast<std::size_t>(m);
  params.ef_construction = static_cast<std::size_t>(ef_construction);
  return params;
}

}  // namespace quorvex::hnsw
