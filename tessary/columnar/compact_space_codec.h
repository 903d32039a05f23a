// The u128 column-values payload (IP address columns): a header, one code
// per value row bit-packed at the width of the largest code, and a footer
// with the statistics and the compact space that maps codes back to values
// (byte layout: docs/format/tessary_compact_space.md).
//
// Writing reads the values twice: `train_from` finds the distinct values and
// the compact space, `compress_into` packs the codes. Reading
// (`CompactSpaceDecompressor::open`) validates the whole payload once; then
// a row's value is one unaligned load, a mask and a binary search over the
// ranges, and a range search turns the value bounds into one code range and
// filters the packed codes without decoding values.
//
// Ownership: readers share the payload bytes. Thread safety: readers are
// immutable and may be used from any thread; the compressor belongs to one
// writer.
//
// Errors (I/O error values): header: "Reach end of buffer while reading
// VInt" (InvalidData), a missing codec byte UnexpectedEof "failed to fill
// whole buffer", another codec InvalidData "Unknown code `{code}.`"; footer:
// fewer than the 8 flag bytes or a missing width byte UnexpectedEof "failed
// to fill whole buffer", truncated VInts as above, and InvalidData for a
// params length beyond the bytes, a count above 2^32 - 1, a width above 32,
// codes shorter than the rows need, extremes outside the ranges, and the
// compact space's own damage. Writing a value without a code: InvalidData
// "Could not convert value to compact_space. This is a bug.".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/compact_space.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/common/ip_addr.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

// IPv6 addresses as u128: the 16 octets read big-endian, so the numeric
// order is the address order.
[[nodiscard]] u128 ip_to_u128(const Ipv6Addr& addr) noexcept;
[[nodiscard]] Ipv6Addr u128_to_ip(u128 value) noexcept;

template <>
struct StrictlyMonotonicMappingToInternal<Ipv6Addr> {
  using External = Ipv6Addr;
  using Internal = u128;
  Internal mapping(const External& v) const noexcept { return ip_to_u128(v); }
  External inverse(Internal u) const noexcept { return u128_to_ip(u); }
};

enum class U128FastFieldCodecType : std::uint8_t { CompactSpace = 1 };

struct U128Header {
  std::uint32_t num_vals = 0;
  U128FastFieldCodecType codec_type = U128FastFieldCodecType::CompactSpace;

  [[nodiscard]] IoResult<void> serialize(Write& writer) const;
  // Reads from the front of `bytes` and advances past the header.
  [[nodiscard]] static IoResult<U128Header> deserialize(OwnedBytes& bytes);
};

struct IPCodecParams {
  CompactSpace compact_space;
  BitUnpacker bit_unpacker;
  u128 min_value = 0;
  u128 max_value = 0;
  std::uint32_t num_vals = 0;
  std::uint8_t num_bits = 0;

  // u64 0, VIntU128 min, max and count, the width byte, the compact space.
  [[nodiscard]] IoResult<void> serialize(Write& writer) const;
};

class CompactSpaceCompressor {
 public:
  // Learns the compact space of `values`.
  [[nodiscard]] static CompactSpaceCompressor train_from(const Iterable<u128>& values);
  // Packs the code of each value of `values` (the same values), then the
  // footer.
  [[nodiscard]] IoResult<void> compress_into(const Iterable<u128>& values, Write& output) const;
  // The params, then their byte length as u32.
  [[nodiscard]] IoResult<void> write_footer(Write& output) const;

  [[nodiscard]] const IPCodecParams& params() const noexcept { return params_; }

 private:
  explicit CompactSpaceCompressor(IPCodecParams params) : params_(std::move(params)) {}
  IPCodecParams params_;
};

class CompactSpaceDecompressor final : public ColumnValuesDefaults<CompactSpaceDecompressor, u128> {
 public:
  // Opens the bytes after the header.
  [[nodiscard]] static IoResult<CompactSpaceDecompressor> open(OwnedBytes bytes);

  // The code of `row`.
  [[nodiscard]] std::uint32_t get(std::uint32_t row) const noexcept {
    return static_cast<std::uint32_t>(bit_unpacker_.get(row, data_.as_slice()));
  }
  [[nodiscard]] u128 get_val(std::uint32_t row) const override {
    return params_->compact_space.compact_to_u128(get(row));
  }
  [[nodiscard]] u128 min_value() const override { return params_->min_value; }
  [[nodiscard]] u128 max_value() const override { return params_->max_value; }
  [[nodiscard]] std::uint32_t num_vals() const override { return params_->num_vals; }

  // Replaces `out` with the rows of `rows` (cut at num_vals) whose value
  // lies in `values`; bounds in one blank select nothing without reading
  // codes.
  void get_row_ids_for_value_range(RangeInclusive<u128> values, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override;
  // The same over an inclusive code range.
  void get_positions_for_compact_value_range(RangeInclusive<std::uint32_t> codes, RowRange rows,
                                             std::vector<std::uint32_t>& out) const;

  [[nodiscard]] const IPCodecParams& params() const noexcept { return *params_; }

 private:
  CompactSpaceDecompressor(OwnedBytes data, std::shared_ptr<const IPCodecParams> params)
      : data_(std::move(data)), params_(std::move(params)), bit_unpacker_(params_->bit_unpacker) {}

  OwnedBytes data_;
  std::shared_ptr<const IPCodecParams> params_;
  BitUnpacker bit_unpacker_;
};

// The codes of an IP column as u64 column values, for merges and range
// queries that work on codes.
class CompactSpaceU64Accessor final : public ColumnValuesDefaults<CompactSpaceU64Accessor, std::uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor) : decompressor_(std::move(decompressor)) {}

  [[nodiscard]] std::uint64_t get_val(std::uint32_t row) const override { return decompressor_.get(row); }
  // The codes of the stored extremes (1 and 1 for an empty column).
  [[nodiscard]] std::uint64_t min_value() const override;
  [[nodiscard]] std::uint64_t max_value() const override;
  [[nodiscard]] std::uint32_t num_vals() const override { return decompressor_.num_vals(); }
  // Code bounds (their low 32 bits; a lower bound of 0 counts as 1, an
  // upper bound past the largest code as the largest code).
  void get_row_ids_for_value_range(RangeInclusive<std::uint64_t> codes, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override;

 private:
  CompactSpaceDecompressor decompressor_;
};

// Writes the payload of `values` (in value-row order).
[[nodiscard]] IoResult<void> serialize_column_values_u128(const Iterable<u128>& values, Write& output);
[[nodiscard]] IoResult<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values, Write& output);

// Opens a payload as address column values.
[[nodiscard]] IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(OwnedBytes bytes);

}  // namespace tessary::columnar
