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

constexpr int PER_LANE = 32;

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
    }(std::make_index_sequence<PER_LANE>());
  }
}

// Unpacks the 32 vectors of four values and hands each to `emit` in order.
template <unsigned W, class Emit>
inline void unpack_w(const std::uint8_t* in, Emit&& emit) noexcept {
  if constexpr (W == 0) {
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < PER_LANE; ++k) emit(k, zero);
  } else {
    const __m128i* src = reinterpret_cast<const __m128i*>(in);
    const __m128i mask = mask_vector<W>();
    __m128i cur = _mm_loadu_si128(src);
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (
          [&] {
            constexpr unsigned bit = K * W;
            constexpr unsigned shift = bit % 32;
            __m128i v = shift == 0 ? cur : _mm_srli_epi32(cur, shift);
            if constexpr (shift + W > 32) {
              cur = _mm_loadu_si128(src + (bit / 32) + 1);
              v = _mm_or_si128(v, _mm_slli_epi32(cur, 32 - shift));
            } else if constexpr (shift + W == 32 && K + 1 < PER_LANE) {
              cur = _mm_loadu_si128(src + (bit / 32) + 1);
            }
            if constexpr (W < 32) v = _mm_and_si128(v, mask);
            emit(static_cast<int>(K), v);
          }(),
          ...);
    }(std::make_index_sequence<PER_LANE>());
  }
}

// Inclusive prefix sum of the four values plus the carry from the previous
// vector, whose last value is broadcast into `carry` afterwards.
inline __m128i integrate(__m128i v, __m128i& carry) noexcept {
  v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
  v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
  v = _mm_add_epi32(v, carry);
  carry = _mm_shuffle_epi32(v, 0xFF);
  return v;
}

template <unsigned W>
void unpack_plain(const std::uint8_t* in, std::uint32_t* out) noexcept {
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  unpack_w<W>(in, [dst](int k, __m128i v) { _mm_storeu_si128(dst + k, v); });
}

template <unsigned W>
void unpack_strict(const std::uint8_t* in, std::uint32_t base, std::uint32_t* out) noexcept {
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  const __m128i one = _mm_set1_epi32(1);
  unpack_w<W>(in, [&](int k, __m128i v) { _mm_storeu_si128(dst + k, integrate(_mm_add_epi32(v, one), carry)); });
}

template <unsigned W>
void unpack_nonstrict(const std::uint8_t* in, std::uint32_t base, std::uint32_t* out) noexcept {
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  unpack_w<W>(in, [&](int k, __m128i v) { _mm_storeu_si128(dst + k, integrate(v, carry)); });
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
