// Writing and opening value payloads.
//
// `serialize_u64_based_column_values` writes one code byte and the payload
// of the smallest candidate codec, reading `values` twice: a first pass
// feeds the statistics and every candidate's estimator, a second one
// streams into the chosen codec. Candidates are tried in list order and a
// later one wins only with a strictly smaller estimate. u32 values are
// widened to u64.
//
// `load_u64_based_column_values<T>` opens such a payload as a shared
// `ColumnValues<T>`, T one of u64, u32, i64, f64, bool and `DateTime`: the
// codec's reader wrapped in the inverse of T's order-preserving map. The
// bytes must be exactly one payload (the blockwise codec reads its metadata
// from the end). Every length in the payload is checked here, once.
//
// Thread safety: serialization runs on the caller's thread; the columns it
// opens are immutable and may be shared between threads.
//
// Errors (I/O error values):
// - writing: the output's errors; no candidate with an estimate:
//   InvalidData "No available applicable codec." (nothing written);
// - opening: empty bytes or a code byte of 3 or more: InvalidData "Failed to
//   read codec type"; otherwise the codec's own errors (see bitpacked.h,
//   linear.h, blockwise_linear.h).
// A failed write may leave part of a payload in the output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tessary/columnar/codec.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/iterable.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

template <class T>
[[nodiscard]] IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                               std::span<const CodecType> codec_types,
                                                               Write& output);

template <class T>
[[nodiscard]] IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes bytes);

}  // namespace tessary::columnar
