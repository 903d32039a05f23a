// Byte layout: docs/format/tessary_compact_space.md.
#include "tessary/columnar/compact_space_codec.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/bitpacker/bitpacker.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/monotonic_mapping_column.h"
#include "tessary/common/vint.h"

namespace tessary::columnar {

// The first octet becomes the most significant byte, so numeric order equals the byte order of the
// addresses. That lets a range of addresses be searched as a range of numbers.
u128 ip_to_u128(const Ipv6Addr& addr) noexcept {
  u128 v = 0;
  for (const std::uint8_t octet : addr.octets) v = (v << 8) | octet;
  return v;
}

Ipv6Addr u128_to_ip(u128 value) noexcept {
  Ipv6Addr addr;
  // Fills the octets from the last to the first, taking the lowest byte each time, which undoes
  // `ip_to_u128`.
  for (int i = 15; i >= 0; --i) {
    addr.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return addr;
}

IoResult<void> U128Header::serialize(Write& writer) const {
  std::vector<std::uint8_t> bytes;
  vint_serialize_into_vec(num_vals, bytes);
  bytes.push_back(static_cast<std::uint8_t>(codec_type));
  return writer.write_all(bytes);
}

IoResult<U128Header> U128Header::deserialize(OwnedBytes& bytes) {
  // Parsing works on a separate span, and `bytes` moves only after all checks have passed. A
  // failed call therefore leaves `bytes` where it was. On success it advances by the bytes
  // consumed, up to the first packed code.
  std::span<const std::uint8_t> reader = bytes.as_slice();
  ASSIGN_OR_RETURN(const std::uint64_t num_vals, VInt::deserialize_u64(reader));
  ASSIGN_OR_RETURN(const std::uint8_t code, tessary::deserialize<std::uint8_t>(reader));
  if (code != static_cast<std::uint8_t>(U128FastFieldCodecType::CompactSpace)) {
    return quorvex::make_error(invalid_data(fmt::format("Unknown code `{}.`", code)));
  }
  if (num_vals > 0xFFFFFFFFu) return quorvex::make_error(invalid_data("IP column count exceeds u32"));
  bytes.advance(bytes.len() - reader.size());
  return U128Header{static_cast<std::uint32_t>(num_vals), U128FastFieldCodecType::CompactSpace};
}

// The field order is the one `CompactSpaceDecompressor::open` reads back, so change both together.
// The leading zero must stay eight bytes wide, because `open` skips that many.
IoResult<void> IPCodecParams::serialize(Write& writer) const {
  TRY(tessary::serialize(std::uint64_t{0}, writer));
  TRY(tessary::serialize(VIntU128{min_value}, writer));
  TRY(tessary::serialize(VIntU128{max_value}, writer));
  TRY(tessary::serialize(VIntU128{num_vals}, writer));
  TRY(tessary::serialize(num_bits, writer));
  return compact_space.serialize(writer);
}

namespace {

// The bit length of a u32 (1 for 1).
std::uint8_t num_bits_u32(std::uint32_t v) noexcept { return static_cast<std::uint8_t>(32 - std::countl_zero(v)); }

}  // namespace

// Reads all values once to choose the code space. Duplicates are dropped from `distinct` but
// counted in `total`, which weighs the bits saved per value. For 12, 10, 12, 20 the gap 13..=19
// would save one bit on four values, less than a blank costs, so 10..=20 stays whole with codes 1
// to 11 in 4 bits.
CompactSpaceCompressor CompactSpaceCompressor::train_from(const Iterable<u128>& values) {
  std::vector<u128> distinct;
  std::uint32_t total = 0;
  const std::unique_ptr<ValueCursor<u128>> cursor = values.boxed_iter();
  std::array<u128, 256> batch;
  while (const std::size_t n = cursor->next(batch)) {
    distinct.insert(distinct.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    total += static_cast<std::uint32_t>(n);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // `distinct` is sorted, so its ends are the extremes. An empty column uses 0 for both.
  const u128 min_value = distinct.empty() ? 0 : distinct.front();
  const u128 max_value = distinct.empty() ? 0 : distinct.back();
  CompactSpace compact_space = get_compact_space(distinct, total);
  const std::uint32_t amplitude = compact_space.amplitude_compact_space();
  const std::uint8_t num_bits = num_bits_u32(amplitude);
  const auto max_code = compact_space.u128_to_compact(max_value);
  quorvex::check_invariant(max_code.has_value(), "could not convert max value to compact space");
  // The space above the largest value is cut, so that value must hold the last code. The code
  // width is derived from `amplitude`, and a larger code would not be certain to fit in it.
  quorvex::check_invariant(*max_code == amplitude, "assertion failed: amplitude == max_value code");
  return CompactSpaceCompressor(
      IPCodecParams{std::move(compact_space), BitUnpacker(num_bits), min_value, max_value, total, num_bits});
}

// A second pass over `values`, which must yield what `train_from` saw, as a value outside the
// trained space may have no code. The values 12, 10, 12, 20 from the example there are packed as
// 3, 1, 3, 11.
IoResult<void> CompactSpaceCompressor::compress_into(const Iterable<u128>& values, Write& output) const {
  codec_detail::PackedWriter packed(output);
  const std::unique_ptr<ValueCursor<u128>> cursor = values.boxed_iter();
  std::array<u128, codec_detail::PackedWriter::MAX_BATCH> batch;
  while (const std::size_t n = cursor->next(batch)) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto code = params_.compact_space.u128_to_compact(batch[i]);
      if (!code) {
        return quorvex::make_error(invalid_data("Could not convert value to compact_space. This is a bug."));
      }
      packed.write(*code, params_.num_bits);
    }
    // Draining happens once per batch and not per value, so the batch is limited to `MAX_BATCH`.
    TRY(packed.drain_if_full());
  }
  // The packed codes must be complete before the footer starts, because `open` takes everything
  // ahead of the params as codes.
  TRY(packed.finish());
  return write_footer(output);
}

IoResult<void> CompactSpaceCompressor::write_footer(Write& output) const {
  // Counts the params only. Their length goes straight to `output` and does not include its own
  // four bytes.
  CountingWriter<Write*> counting(&output);
  TRY(params_.serialize(counting));
  return tessary::serialize(static_cast<std::uint32_t>(counting.written_bytes()), output);
}

// Reads from the end, since the params length is in the last four bytes. With 100 bytes and a
// length of 30, `footer` is 96, the params occupy bytes 66 to 95 and the codes the 66 bytes before
// them. Each subtraction is preceded by the check that keeps it from wrapping.
IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(OwnedBytes bytes) {
  if (bytes.len() < 4) return quorvex::make_error(invalid_data("IP column is shorter than its params length"));
  const std::size_t footer = bytes.len() - 4;
  std::span<const std::uint8_t> length_bytes = bytes.as_slice().subspan(footer);
  ASSIGN_OR_RETURN(const std::uint32_t params_len, tessary::deserialize<std::uint32_t>(length_bytes));
  if (params_len > footer) {
    return quorvex::make_error(invalid_data(
        fmt::format("IP column params of {} bytes exceed the {} bytes before them", params_len, footer)));
  }
  const std::size_t codes_len = footer - params_len;
  std::span<const std::uint8_t> reader = bytes.as_slice().subspan(codes_len, params_len);
  if (reader.size() < 8) return quorvex::make_error(IoError::unexpected_eof());
  reader = reader.subspan(8);  // the flags carry nothing
  ASSIGN_OR_RETURN(const VIntU128 min_value, tessary::deserialize<VIntU128>(reader));
  ASSIGN_OR_RETURN(const VIntU128 max_value, tessary::deserialize<VIntU128>(reader));
  ASSIGN_OR_RETURN(const VIntU128 num_vals, tessary::deserialize<VIntU128>(reader));
  ASSIGN_OR_RETURN(const std::uint8_t num_bits, tessary::deserialize<std::uint8_t>(reader));
  ASSIGN_OR_RETURN(CompactSpace compact_space, CompactSpace::deserialize(reader));
  if (num_vals.value > 0xFFFFFFFFu) return quorvex::make_error(invalid_data("IP column count exceeds u32"));
  if (num_bits > 32) {
    return quorvex::make_error(invalid_data(fmt::format("IP column codes of {} bits exceed 32", num_bits)));
  }
  const auto count = static_cast<std::uint32_t>(num_vals.value);
  TRY(codec_detail::check_packed_len(count, num_bits, codes_len));
  // Both extremes must have a code, since `CompactSpaceU64Accessor` reports its minimum and
  // maximum as codes of these two values.
  if (!compact_space.u128_to_compact(min_value.value) || !compact_space.u128_to_compact(max_value.value)) {
    return quorvex::make_error(invalid_data("IP column extremes lie outside its compact space"));
  }
  auto params = std::make_shared<const IPCodecParams>(IPCodecParams{
      std::move(compact_space), BitUnpacker(num_bits), min_value.value, max_value.value, count, num_bits});
  return CompactSpaceDecompressor(std::move(bytes), std::move(params));
}

// Turns the value range into a code range, moving an end that lies in a blank inward to the
// nearest covered value. With ranges 10..=12 (codes 1 to 3) and 20..=21 (codes 4 and 5), the query
// 11..=15 becomes codes 2 to 3 and 15..=20 becomes code 4 alone.
void CompactSpaceDecompressor::get_row_ids_for_value_range(RangeInclusive<u128> values, RowRange rows,
                                                           std::vector<std::uint32_t>& out) const {
  out.clear();
  if (values.start > values.end) return;
  rows.end = std::min(rows.end, params_->num_vals);
  const CompactSpace& space = params_->compact_space;
  const auto from = space.u128_to_compact(values.start);
  const auto to = space.u128_to_compact(values.end);
  // Both ends lie in the same blank, so no value can match; 13..=19 is such a query. This return
  // also protects the lookups below: a start above the last range or an end below the first would
  // otherwise index outside the list.
  if (!from && !to && from.error() == to.error()) return;
  const std::uint32_t low = from ? *from : space.get_range_mapping(from.error()).compact_start;
  const std::uint32_t high = to ? *to : space.get_range_mapping(to.error() - 1).compact_end();
  get_positions_for_compact_value_range({low, high}, rows, out);
}

void CompactSpaceDecompressor::get_positions_for_compact_value_range(RangeInclusive<std::uint32_t> codes,
                                                                     RowRange rows,
                                                                     std::vector<std::uint32_t>& out) const {
  rows.end = std::min(rows.end, params_->num_vals);
  // Codes rise with the values they stand for, so the packed codes are compared directly and no
  // row has to be turned back into an address.
  params_->bit_unpacker.get_ids_for_value_range(ValueRange{codes.start, codes.end}, rows, data_.as_slice(), out);
}

// Reports the extreme as a code, not as an address. For a space built by `train_from` the smallest
// value has code 1, as everything below it is cut.
std::uint64_t CompactSpaceU64Accessor::min_value() const {
  return decompressor_.params().compact_space.u128_to_compact(decompressor_.min_value()).value_or(1);
}

std::uint64_t CompactSpaceU64Accessor::max_value() const {
  return decompressor_.params().compact_space.u128_to_compact(decompressor_.max_value()).value_or(1);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(RangeInclusive<std::uint64_t> codes, RowRange rows,
                                                          std::vector<std::uint32_t>& out) const {
  const CompactSpace& space = decompressor_.params().compact_space;
  const std::uint32_t amplitude = space.amplitude_compact_space();
  auto low = static_cast<std::uint32_t>(codes.start);
  auto high = static_cast<std::uint32_t>(codes.end);
  // Codes start at 1, so 0 matches nothing. The range 0..=0 becomes low 1 and high 0 and ends in
  // the empty result below.
  if (low == 0) low = 1;
  if (high > amplitude) high = amplitude;
  if (low > high) {
    // The normal path clears `out` inside the decompressor; this early return has to do it itself,
    // or old row ids would remain.
    out.clear();
    return;
  }
  // The decompressor takes values, so the codes are translated here and mapped back there. Both
  // ends are covered values and return to the same codes.
  decompressor_.get_row_ids_for_value_range({space.compact_to_u128(low), space.compact_to_u128(high)}, rows, out);
}

namespace {

// Converts addresses batch by batch while they are read, without a second copy of the column. It
// only refers to `inner`, which must outlive it and its cursors. Each `boxed_iter` call starts
// afresh, as training and compression each need their own pass.
class AddressesAsU128 final : public Iterable<u128> {
 public:
  explicit AddressesAsU128(const Iterable<Ipv6Addr>& inner) : inner_(inner) {}
  std::unique_ptr<ValueCursor<u128>> boxed_iter() const override {
    struct Cursor final : ValueCursor<u128> {
      explicit Cursor(std::unique_ptr<ValueCursor<Ipv6Addr>> c) : inner(std::move(c)) {}
      std::size_t next(std::span<u128> out) override {
        // Asks for no more than the buffer holds, so a larger `out` may come back partly filled.
        // Callers must take only a count of 0 as the end.
        const std::size_t n = inner->next(std::span<Ipv6Addr>(buffer.data(), std::min(out.size(), buffer.size())));
        for (std::size_t i = 0; i < n; ++i) out[i] = ip_to_u128(buffer[i]);
        return n;
      }
      std::unique_ptr<ValueCursor<Ipv6Addr>> inner;
      std::array<Ipv6Addr, 256> buffer{};
    };
    return std::make_unique<Cursor>(inner_.boxed_iter());
  }

 private:
  const Iterable<Ipv6Addr>& inner_;
};

}  // namespace

// Training comes first because the header needs the value count. The header is followed by the
// packed codes and the footer, so `values` is iterated twice.
IoResult<void> serialize_column_values_u128(const Iterable<u128>& values, Write& output) {
  const CompactSpaceCompressor compressor = CompactSpaceCompressor::train_from(values);
  TRY((U128Header{compressor.params().num_vals, U128FastFieldCodecType::CompactSpace}.serialize(output)));
  return compressor.compress_into(values, output);
}

IoResult<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values, Write& output) {
  // The temporary adapter lives until the inner call returns, which is long enough because the
  // values are consumed during that call.
  return serialize_column_values_u128(AddressesAsU128(values), output);
}

IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(OwnedBytes bytes) {
  // Reading the header checks the codec and moves `bytes` past it, so that `open` gets only codes
  // and params. The row count used afterwards comes from the params, not from this header.
  ASSIGN_OR_RETURN(const U128Header header, U128Header::deserialize(bytes));
  (void)header;
  ASSIGN_OR_RETURN(CompactSpaceDecompressor decompressor, CompactSpaceDecompressor::open(std::move(bytes)));
  // The decompressor works in u128 values; the wrapper turns them back into addresses for the
  // caller.
  return std::make_shared<const MonotonicMappingColumn<CompactSpaceDecompressor, InternalToValue<Ipv6Addr>>>(
      std::move(decompressor), InternalToValue<Ipv6Addr>{});
}

}  // namespace tessary::columnar
