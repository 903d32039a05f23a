// Stored metadata texts parsed on the pool. Opening a database with metadata
// parses one JSON text per record, which was most of the open's time when
// done one after another; the texts are independent of each other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/json_value.h"

namespace quorvex::vask {

// One outcome per text, in order: the parsed value, or nothing where the
// text is not JSON (the caller decides whether that is damage). The region
// runs isolated, so callers may hold locks.
[[nodiscard]] std::vector<std::optional<Json>> parse_metadata_texts(
    std::span<const std::span<const std::uint8_t>> texts);

// The same outcomes, each put straight where it is kept: that of text `i`
// at `out[places[i]]` (left as it was for a text that is not JSON).
// Precondition: `places` is as long as `texts`, its entries distinct and
// below `out.size()`.
void parse_metadata_texts_into(std::span<const std::span<const std::uint8_t>> texts,
                               std::span<const std::uint32_t> places, std::span<std::optional<Json>> out);

}  // namespace quorvex::vask
