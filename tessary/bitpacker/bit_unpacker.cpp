// Byte layout: docs/format/tessary_bitpacked.md.
#include "tessary/bitpacker/bit_unpacker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>

#include "src/common/invariant.h"
#include "tessary/bitpacker/kernels.h"

namespace tessary {
namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::atomic<std::uint8_t> INSTRUCTION_SET_BYTE{255};

std::uint8_t detect_filter_impl() noexcept {
#if defined(TESSARY_HAVE_AVX2_FILTER)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return static_cast<std::uint8_t>(FilterImplPerInstructionSet::AVX2);
#endif
  return static_cast<std::uint8_t>(FilterImplPerInstructionSet::Scalar);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Unpacks 32 values of B bits from the 4*B bytes at `in`, whose first bit is
// the first bit of value 0. Read as B little-endian 32-bit words, value i
// starts at bit i*B of that word stream; a value straddles at most two words.
template <unsigned B>
void unpack_block32(const std::uint8_t* in, std::uint32_t* out) noexcept {
  std::uint32_t words[B];
  for (unsigned w = 0; w < B; ++w) words[w] = load_le32(in + 4 * w);
  constexpr std::uint64_t mask = (std::uint64_t{1} << B) - 1;
#pragma GCC unroll 32
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned bit = i * B;
    const unsigned w = bit / 32;
    const unsigned s = bit % 32;
    std::uint64_t v = words[w] >> s;
    if (s + B > 32) v |= static_cast<std::uint64_t>(words[w + 1]) << (32 - s);
    out[i] = static_cast<std::uint32_t>(v & mask);
  }
}

using BlockUnpacker = void (*)(const std::uint8_t*, std::uint32_t*) noexcept;

template <std::size_t... Bs>
constexpr std::array<BlockUnpacker, sizeof...(Bs)> make_block_unpackers(std::index_sequence<Bs...>) {
  // Width 0 never reaches the block path; its slot holds width 1's unpacker.
  return {&unpack_block32<(Bs == 0 ? 1 : static_cast<unsigned>(Bs))>...};
}

constexpr auto BLOCK_UNPACKERS = make_block_unpackers(std::make_index_sequence<33>());

}  // namespace

BitUnpacker::BitUnpacker(std::uint8_t num_bits) : num_bits_(num_bits) {
  quorvex::check_invariant(num_bits <= 7 * 8 || num_bits == 64,
                           "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  mask_ = num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

std::uint64_t BitUnpacker::get_slow_path_word(std::uint64_t byte_addr,
                                              std::span<const std::uint8_t> data) noexcept {
  std::uint8_t buf[8] = {};
  if (byte_addr < data.size()) {
    const std::size_t n = std::min<std::uint64_t>(8, data.size() - byte_addr);
    std::memcpy(buf, data.data() + byte_addr, n);
  }
  return load_le64(buf);
}

void BitUnpacker::get_batch_u32s(std::uint32_t start_idx, std::span<const std::uint8_t> data,
                                 std::span<std::uint32_t> output, bool use_avx2) const {
  const std::uint64_t n = output.size();
  const std::uint64_t end_idx = static_cast<std::uint64_t>(start_idx) + n;
  const std::uint64_t end_byte = (end_idx * num_bits_ + 7) / 8;
  quorvex::check_invariant(end_byte <= data.size(), "Requested index is out of bounds.");
  if (num_bits_ == 0) {
    std::fill(output.begin(), output.end(), 0u);
    return;
  }
  // Rows up to the next multiple of 8 are read one by one; from there on
  // every 32-row block starts on a byte boundary.
  const std::uint64_t head = (8 - start_idx % 8) % 8;
  if (n < head + 32) {
    for (std::uint64_t i = 0; i < n; ++i) {
      output[i] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start_idx + i), data));
    }
    return;
  }
  for (std::uint64_t i = 0; i < head; ++i) {
    output[i] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start_idx + i), data));
  }
  const BlockUnpacker unpack = BLOCK_UNPACKERS[num_bits_];
  std::uint64_t pos = head;
#if defined(TESSARY_HAVE_AVX2_FILTER)
  if (use_avx2) {
    // The vector decoder loads 32 bytes per 8 values, past the end of its
    // blocks: only blocks followed by enough bytes of `data` go through it.
    const std::uint64_t byte_offset = (start_idx + pos) * num_bits_ / 8;
    const std::uint64_t available = data.size() - byte_offset;
    const std::uint64_t block_bytes = 4 * std::uint64_t{num_bits_};
    std::uint64_t blocks = (n - pos) / 32;
    if (available + num_bits_ < 32) {
      blocks = 0;
    } else {
      blocks = std::min(blocks, (available + num_bits_ - 32) / block_bytes);
    }
    if (blocks > 0) {
      bitpacker_detail::unpack_blocks32_avx2(num_bits_, data.data() + byte_offset, blocks, output.data() + pos);
      pos += 32 * blocks;
    }
  }
#else
  (void)use_avx2;
#endif
  for (; n - pos >= 32; pos += 32) {
    const std::uint64_t byte_offset = (start_idx + pos) * num_bits_ / 8;
    unpack(data.data() + byte_offset, output.data() + pos);
  }
  for (; pos < n; ++pos) {
    output[pos] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start_idx + pos), data));
  }
}

void BitUnpacker::get_ids_for_value_range(ValueRange values, RowRange rows, std::span<const std::uint8_t> data,
                                          std::vector<std::uint32_t>& positions) const {
  get_ids_for_value_range_with(chosen_filter_impl(), values, rows, data, positions);
}

void BitUnpacker::get_ids_for_value_range_with(FilterImplPerInstructionSet impl, ValueRange values, RowRange rows,
                                               std::span<const std::uint8_t> data,
                                               std::vector<std::uint32_t>& positions) const {
  positions.clear();
  if (num_bits_ > 32) {
    for (std::uint32_t r = rows.start; r < rows.end; ++r) {
      const std::uint64_t v = get(r, data);
      if (values.start <= v && v <= values.end) positions.push_back(r);
    }
    return;
  }
  // No 32-bit value can match: done without touching data.
  if (values.start > U32_MAX) return;
  const auto lower = static_cast<std::uint32_t>(values.start);
  const auto upper = static_cast<std::uint32_t>(std::min(values.end, U32_MAX));
  // No row to decode means nothing to read, wherever the empty range lies.
  if (rows.end <= rows.start) return;
  const std::uint64_t end_byte = (static_cast<std::uint64_t>(rows.end) * num_bits_ + 7) / 8;
  quorvex::check_invariant(end_byte <= data.size(), "Requested index is out of bounds.");

  auto filter = &bitpacker_detail::filter_vec_scalar;
  bool use_avx2 = false;
#if defined(TESSARY_HAVE_AVX2_FILTER)
  if (impl == FilterImplPerInstructionSet::AVX2 && chosen_filter_impl() == FilterImplPerInstructionSet::AVX2) {
    filter = &bitpacker_detail::filter_vec_avx2;
    use_avx2 = true;
  }
#else
  (void)impl;
#endif
  // Decoding and filtering go chunk by chunk through a buffer that stays in
  // the first-level cache; the result is the same as decoding every row into
  // `positions` and filtering it in place, without zero-filling `positions`
  // for every row and sending all decoded values through memory.
  constexpr std::uint32_t CHUNK = 2048;
  std::uint32_t buffer[CHUNK];
  std::uint32_t chunk_start = rows.start;
  while (chunk_start < rows.end) {
    // After the first chunk every chunk starts at a multiple of CHUNK.
    const std::uint64_t aligned_end = (static_cast<std::uint64_t>(chunk_start) / CHUNK + 1) * CHUNK;
    const auto chunk_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(aligned_end, rows.end));
    const std::size_t n = chunk_end - chunk_start;
    get_batch_u32s(chunk_start, data, std::span<std::uint32_t>(buffer, n), use_avx2);
    const std::size_t k = filter(lower, upper, chunk_start, buffer, n);
    positions.insert(positions.end(), buffer, buffer + k);
    chunk_start = chunk_end;
  }
}

FilterImplPerInstructionSet chosen_filter_impl() noexcept {
  std::uint8_t b = INSTRUCTION_SET_BYTE.load(std::memory_order_relaxed);
  if (b == 255) {
    b = detect_filter_impl();
    INSTRUCTION_SET_BYTE.store(b, std::memory_order_relaxed);
  }
  return static_cast<FilterImplPerInstructionSet>(b);
}

namespace bitpacker_detail {

std::size_t filter_vec_scalar(std::uint32_t lower, std::uint32_t upper, std::uint32_t row_start,
                              std::uint32_t* values, std::size_t n) noexcept {
  if (lower > upper) return 0;
  // lower <= v <= upper as one unsigned comparison: v - lower wraps above
  // the width for every v below lower.
  const std::uint32_t width = upper - lower;
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = values[i];
    values[out] = row_start + static_cast<std::uint32_t>(i);
    out += (v - lower) <= width ? 1 : 0;
  }
  return out;
}

}  // namespace bitpacker_detail
}  // namespace tessary
