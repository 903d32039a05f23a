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

}  // namespace quorvex::vask
