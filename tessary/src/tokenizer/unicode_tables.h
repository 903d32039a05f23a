// The character data the built-in tokenizers and the lower caser run on.
//
// UTF-8 decoding follows the standard's well-formedness table exactly (no
// over-long forms, no surrogates, nothing above U+10FFFF); a byte where no
// well-formed sequence starts is reported as such and never read past.
//
// The two tables answer from ICU's Unicode data, copied once into compact
// two-level tables on first use (thread-safe static initialisation) so that
// the hot loops make no ICU call:
// - alphanumeric: ASCII letters and digits, and above U+007F the Alphabetic
//   property or the general categories Nd, Nl and No. Deliberately not
//   `u_isalnum` nor <cwctype>, whose sets differ.
// - lowercase: each code point's full lowercase mapping without context
//   (`u_strToLower` of that code point alone, root locale), stored as UTF-8
//   for the code points whose mapping is not the identity.
// The tables are immutable once built and shared by all threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::tokenizer {

// Length (1 to 4) of the well-formed UTF-8 sequence at `p`, its code point
// stored in `cp`; 0 when none starts there (cp untouched). Reads no byte at
// or past `end`. Precondition: p < end.
[[nodiscard]] inline std::size_t decode_utf8(const unsigned char* p, const unsigned char* end,
                                             char32_t& cp) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t avail = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
         (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

inline constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

class AlphanumericTable {
 public:
  // Precondition: cp <= MAX_CODE_POINT.
  [[nodiscard]] bool contains(char32_t cp) const noexcept {
    const auto& block = blocks_[index_[cp >> 8]];
    return ((block[(cp & 0xFF) >> 6] >> (cp & 63)) & 1) != 0;
  }

 private:
  friend const AlphanumericTable& alphanumeric_table();
  AlphanumericTable();

  // Blocks of 256 code points, identical blocks stored once.
  std::array<std::uint16_t, (MAX_CODE_POINT >> 8) + 1> index_{};
  std::vector<std::array<std::uint64_t, 4>> blocks_;
};

// The shared table, built on first call.
[[nodiscard]] const AlphanumericTable& alphanumeric_table();

class LowercaseTable {
 public:
  // The UTF-8 lowercase mapping of `cp`, or an empty view when the mapping
  // is `cp` itself. Precondition: cp <= MAX_CODE_POINT.
  [[nodiscard]] std::string_view lookup(char32_t cp) const noexcept {
    const std::uint16_t page = index_[cp >> 8];
    if (page == 0) return {};
    const std::uint32_t entry = pages_[page - 1][cp & 0xFF];
    return std::string_view(pool_).substr(entry >> 8, entry & 0xFF);
  }

 private:
  friend const LowercaseTable& lowercase_table();
  LowercaseTable();

  // 0: no code point of the 256-block changes; else 1 + page number.
  std::array<std::uint16_t, (MAX_CODE_POINT >> 8) + 1> index_{};
  // Per code point: offset into `pool_` << 8 | byte length (0: unchanged).
  std::vector<std::array<std::uint32_t, 256>> pages_;
  std::string pool_;
};

// The shared table, built on first call.
[[nodiscard]] const LowercaseTable& lowercase_table();

// Direct ICU answers, the reference the tables are built from (and tested
// against). Precondition: cp <= MAX_CODE_POINT.
[[nodiscard]] bool icu_is_alphanumeric(char32_t cp);
// The UTF-8 full lowercase mapping of `cp` alone (never empty).
[[nodiscard]] std::string icu_lowercase(char32_t cp);

}  // namespace tessary::tokenizer
