// SSE2 kernels of the 4-lane block packer. SSE2 is part of the x86-64
// baseline, so this unit needs no -m flag and no run-time dispatch. Each
// width has its own fully unrolled instance, so every shift is a constant.
#include "tessary/bitpacker/bp128.h"

#if defined(TESSARY_HAVE_BP128_SSE2)

#include <emmintrin.h>

#include <array>
#include <tuple>
#include <cstring>
#include <utility>

namespace tessary::bp128::sse2 {

namespace {

constexpr int VALUES_PER_LANE = 32;

template <unsigned W>
inline __m128i mask_vector() noexcept {
  if constexpr (W >= 32) {
    return _mm_set1_epi32(-1);
  } else {
    return _mm_set1_epi32(static_cast<int>((1u << W) - 1));
  }
}

template <unsigned W>
void pack_w(const std::uint32_t* in, std::uint8_t* out) noexcept {
  if constexpr (W == 0) {
    return;
  } else {
    const __m128i* src = reinterpret_cast<const __m128i*>(in);
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    const __m128i mask = mask_vector<W>();
    __m128i acc = _mm_setzero_si128();
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (
          [&] {
            constexpr unsigned shift = (K * W) % 32;
            const __m128i v = _mm_and_si128(_mm_loadu_si128(src + K), mask);
            if constexpr (shift == 0) {
              acc = v;
            } else {
              acc = _mm_or_si128(acc, _mm_slli_epi32(v, shift));
            }
            if constexpr (shift + W >= 32) {
              _mm_storeu_si128(dst++, acc);
              if constexpr (shift + W > 32) acc = _mm_srli_epi32(v, 32 - shift);
            }
          }(),
          ...);
    }(std::make_index_sequence<VALUES_PER_LANE>());
  }
}

// Inclusive prefix sum of the four values plus the carry (the running
// total, broadcast), which then grows by the vector's sum. The carry's own
// chain is one addition per vector; the prefix sums hang off it.
inline __m128i integrate(__m128i v, __m128i& carry) noexcept {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
  const __m128i out = _mm_add_epi32(v, carry);
  carry = _mm_add_epi32(carry, _mm_shuffle_epi32(v, 0xFF));
  return out;
}

enum class Integration { None, Strict, Plain };

// Unpacks the 32 vectors of four values (values 4k..4k+3 in vector k) and
// integrates them as asked. The loop is fully unrolled, so every shift and
// every load offset is a constant.
template <unsigned W, Integration I>
__attribute__((always_inline)) inline void unpack_block(const std::uint8_t* in, std::uint32_t base,
                                                        std::uint32_t* out) noexcept {
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  const __m128i one = _mm_set1_epi32(1);
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  const __m128i mask = mask_vector<W>();
  __m128i cur = W == 0 ? _mm_setzero_si128() : _mm_loadu_si128(src);
#pragma GCC unroll 32
  for (unsigned k = 0; k < static_cast<unsigned>(VALUES_PER_LANE); ++k) {
    __m128i v;
    if constexpr (W == 0) {
      v = _mm_setzero_si128();
    } else {
      const unsigned bit = k * W;
      const unsigned shift = bit % 32;
      v = shift == 0 ? cur : _mm_srli_epi32(cur, static_cast<int>(shift));
      if (shift + W > 32) {
        cur = _mm_loadu_si128(src + (bit / 32) + 1);
        v = _mm_or_si128(v, _mm_slli_epi32(cur, static_cast<int>(32 - shift)));
      } else if (shift + W == 32 && k + 1 < static_cast<unsigned>(VALUES_PER_LANE)) {
        cur = _mm_loadu_si128(src + (bit / 32) + 1);
      }
      if constexpr (W < 32) v = _mm_and_si128(v, mask);
    }
    if constexpr (I == Integration::Strict) {
      v = integrate(_mm_add_epi32(v, one), carry);
    } else if constexpr (I == Integration::Plain) {
      v = integrate(v, carry);
    }
    _mm_storeu_si128(dst + k, v);
  }
}

template <unsigned W>
void unpack_plain(const std::uint8_t* in, std::uint32_t* out) noexcept {
  unpack_block<W, Integration::None>(in, 0, out);
}

template <unsigned W>
void unpack_strict(const std::uint8_t* in, std::uint32_t base, std::uint32_t* out) noexcept {
  unpack_block<W, Integration::Strict>(in, base, out);
}

template <unsigned W>
void unpack_nonstrict(const std::uint8_t* in, std::uint32_t base, std::uint32_t* out) noexcept {
  unpack_block<W, Integration::Plain>(in, base, out);
}

using PackFn = void (*)(const std::uint32_t*, std::uint8_t*) noexcept;
using UnpackFn = void (*)(const std::uint8_t*, std::uint32_t*) noexcept;
using DeltaFn = void (*)(const std::uint8_t*, std::uint32_t, std::uint32_t*) noexcept;

template <std::size_t... W>
constexpr auto make_tables(std::index_sequence<W...>) {
  return std::make_tuple(std::array<PackFn, 33>{&pack_w<W>...}, std::array<UnpackFn, 33>{&unpack_plain<W>...},
                         std::array<DeltaFn, 33>{&unpack_strict<W>...},
                         std::array<DeltaFn, 33>{&unpack_nonstrict<W>...});
}

constexpr auto TABLES = make_tables(std::make_index_sequence<33>());

}  // namespace

void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept {
  std::get<0>(TABLES)[num_bits](in, out);
}
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept {
  std::get<1>(TABLES)[num_bits](in, out);
}
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept {
  std::get<2>(TABLES)[num_bits](in, base, out);
}
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept {
  std::get<3>(TABLES)[num_bits](in, base, out);
}

}  // namespace tessary::bp128::sse2

#endif
