// What the postings of an indexed text or JSON field record.
//
// The values are ordered by strength (Basic < WithFreqs <
// WithFreqsAndPositions) and are part of the schema's JSON form through
// their names "basic", "freq", "position".
//
// Plain values; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "tessary/common/json.h"

namespace tessary {

enum class IndexRecordOption : std::uint8_t {
  Basic = 0,
  WithFreqs = 1,
  WithFreqsAndPositions = 2,
};

[[nodiscard]] constexpr bool has_freq(IndexRecordOption option) noexcept {
  return option != IndexRecordOption::Basic;
}
[[nodiscard]] constexpr bool has_positions(IndexRecordOption option) noexcept {
  return option == IndexRecordOption::WithFreqsAndPositions;
}
// The weaker of the two: how a reader asks for less than a field holds.
[[nodiscard]] constexpr IndexRecordOption downgrade(IndexRecordOption option, IndexRecordOption other) noexcept {
  return std::min(option, other);
}

// "basic", "freq", "position".
[[nodiscard]] std::string_view json_name(IndexRecordOption option) noexcept;
// "Basic", "WithFreqs", "WithFreqsAndPositions".
[[nodiscard]] std::string_view debug_name(IndexRecordOption option) noexcept;
// One of the three names; another string gives an unknown-variant error.
[[nodiscard]] json::Result<IndexRecordOption> index_record_option_from_json(const json::Value& value);

}  // namespace tessary
