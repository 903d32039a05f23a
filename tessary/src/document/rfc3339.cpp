/*
 * Parses an RFC 3339 timestamp into a UTC `DateTime`, or returns none. Date and time are read at
 * fixed positions; `pos` then walks the variable tail, an optional fraction and a mandatory zone,
 * and the parts are combined into one nanosecond count.
 */
#include "tessary/src/document/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessary::document {
namespace {

// Reads `n` digits at `pos`; false when any is missing or not a digit.
bool read_digits(std::string_view text, std::size_t pos, std::size_t n, int& out) noexcept {
  if (pos + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test precedes the first direct index, so the separators at 4 to 16 are in range;
  // `read_digits` checks its own bounds and may run before it.
  if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // `ok()` refuses days the month lacks, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
      // digits `scale` is 0: further digits are accepted but add nothing, which truncates.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    int off_h = 0, off_m = 0;
    if (!read_digits(text, pos + 1, 2, off_h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, off_m) || off_h > 23 || off_m > 59) {
      return std::nullopt;
    }
    // Subtracted from the local time below: 12:00:00+02:00 gives 7200 and becomes 10:00:00 UTC.
    offset_seconds = (off_h * 3600 + off_m * 60) * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Every value here is small: days since the epoch for years 0..9999 fit
  // easily, so the seconds cannot overflow; only the nanosecond count can, so it is
  // formed in 128 bits and checked.
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  // Signed 64-bit nanoseconds span roughly the years 1677 to 2262, so a well-formed date in the
  // year 3000 yields none, and `from_json` then keeps it as text.
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(total));
}

}  // namespace tessary::document
