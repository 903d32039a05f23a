// Random access to, and range search over, fixed-width packed values.
//
// Reads the layout written by `BitPacker` (docs/format/tessary_bitpacked.md).
// The stream needs no padding after its last byte: reads near the end take a
// slow path that copies only the bytes that exist.
//
// Thread safety: a `BitUnpacker` is an immutable value; every operation is a
// pure function of its arguments, apart from the one-time, process-wide
// choice of the range-filter implementation (a single byte that every thread
// writes with the same value).
//
// Errors: caller bugs throw `quorvex::InvariantViolation` with the texts
// given below; nothing ever reads outside `data`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessary {

// Inclusive range of packed values, [start, end]. start > end matches nothing.
struct ValueRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Half-open range of row numbers, [start, end). end <= start holds no row.
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The range-filter implementations; the numbers are those stored in
// `INSTRUCTION_SET_BYTE`.
enum class FilterImplPerInstructionSet : std::uint8_t { AVX2 = 0, Scalar = 1 };

class BitUnpacker {
 public:
  // Requires num_bits <= 56 or num_bits == 64, else throws
  // "assertion failed: num_bits <= 7 * 8 || num_bits == 64".
  explicit BitUnpacker(std::uint8_t num_bits);

  [[nodiscard]] std::uint8_t bit_width() const noexcept { return num_bits_; }

  // Value `idx` of `data`. Rows past the end of `data` read the bits that
  // exist and zeros for the rest (0 once the row starts past the end);
  // width 0 reads 0 for every row, even over empty data.
  [[nodiscard]] std::uint64_t get(std::uint32_t idx, std::span<const std::uint8_t> data) const noexcept {
    const std::uint64_t bit_addr = static_cast<std::uint64_t>(idx) * num_bits_;
    const std::uint64_t byte_addr = bit_addr >> 3;
    const unsigned shift = static_cast<unsigned>(bit_addr & 7);
    std::uint64_t word;
    if (byte_addr + 8 <= data.size()) {
      word = load_le64(data.data() + byte_addr);
    } else {
      word = get_slow_path_word(byte_addr, data);
    }
    return (word >> shift) & mask_;
  }

  // Overwrites `positions` with the rows of `rows`, ascending and each once,
  // whose value lies in `values`. For widths up to 32 the rows must lie
  // within `data`: ceil(rows.end * num_bits / 8) bytes are required, else
  // throws "Requested index is out of bounds.".
  void get_ids_for_value_range(ValueRange values, RowRange rows, std::span<const std::uint8_t> data,
                               std::vector<std::uint32_t>& positions) const;

  // The same with a chosen implementation (`AVX2`: vector block decoding and
  // filter; `Scalar`: the plain ones); `AVX2` falls back to `Scalar` on
  // processors without it. For tests and benchmarks.
  void get_ids_for_value_range_with(FilterImplPerInstructionSet impl, ValueRange values, RowRange rows,
                                    std::span<const std::uint8_t> data,
                                    std::vector<std::uint32_t>& positions) const;

 private:
  static std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  static std::uint64_t get_slow_path_word(std::uint64_t byte_addr, std::span<const std::uint8_t> data) noexcept;
  // Decodes rows [start_idx, start_idx + output.size()) as u32 values,
  // with the AVX2 block decoder where `use_avx2` allows it.
  void get_batch_u32s(std::uint32_t start_idx, std::span<const std::uint8_t> data,
                      std::span<std::uint32_t> output, bool use_avx2) const;

  std::uint8_t num_bits_;
  std::uint64_t mask_;
};

// The process-wide filter choice: 255 until first use, then
// `FilterImplPerInstructionSet` as a number.
[[nodiscard]] FilterImplPerInstructionSet chosen_filter_impl() noexcept;

}  // namespace tessary
