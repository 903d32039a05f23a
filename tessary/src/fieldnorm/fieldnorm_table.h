// The one-byte encoding of field lengths.
//
// A field norm id indexes `FIELDNORM_TABLE`, 256 strictly increasing
// lengths: exact from 0 to 40, then each run of 8 ids doubles the step, up
// to 2,013,265,944 for id 255. BM25 keeps one precomputed factor per id.
// Pure functions over a constant table; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace tessary::fieldnorm {

namespace detail {
constexpr std::array<std::uint32_t, 256> make_fieldnorm_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t id = 0; id < 256; ++id) {
    if (id < 32) {
      table[id] = id;
    } else {
      const std::uint32_t j = id - 24;
      table[id] = 24 + (8 + (j % 8)) * (std::uint32_t{1} << ((j / 8) - 1));
    }
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<std::uint32_t, 256> FIELDNORM_TABLE = detail::make_fieldnorm_table();

// The field length of an id.
[[nodiscard]] constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) noexcept { return FIELDNORM_TABLE[id]; }

// The largest id whose length is at most `fieldnorm`: a branch-free search
// over the table with a first step at id 128.
[[nodiscard]] std::uint8_t fieldnorm_to_id(std::uint32_t fieldnorm) noexcept;

}  // namespace tessary::fieldnorm
