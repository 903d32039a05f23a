// RFC 3339 date-times, as JSON strings are recognised as dates.
//
// Accepts exactly "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", 'T' and
// 'Z' also in lower case, with a valid calendar date, hours below 24,
// minutes and seconds below 60 and an offset below 24:00. Digits of the
// fraction beyond nanoseconds are dropped. The instant is converted to UTC.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "tessary/common/datetime.h"

namespace tessary::document {

// The instant, or none when `text` is not such a date-time or its UTC
// instant lies outside the span of `DateTime`.
[[nodiscard]] std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept;

}  // namespace tessary::document
