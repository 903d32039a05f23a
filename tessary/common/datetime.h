// The engine's instant in time.
//
// `DateTime` is a count of nanoseconds since 1970-01-01T00:00:00 UTC, negative
// before it; it carries no time zone. The representable span is that of a
// signed 64-bit nanosecond count (September 1677 to April 2262).
//
// Thread safety: plain values. Errors: none.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace tessary {

// The precision to which a date field stores its instants. The numbers are
// part of the schema's form.
enum class DateTimePrecision : std::uint8_t {
  Seconds = 0,
  Milliseconds = 1,
  Microseconds = 2,
  Nanoseconds = 3,
};

class DateTime {
 public:
  // The epoch, 1970-01-01T00:00:00Z.
  constexpr DateTime() noexcept = default;

  [[nodiscard]] static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) noexcept {
    return DateTime(nanos);
  }
  // `micros` times 1,000. Like every count outside the span, a product that
  // does not fit wraps around (computed unsigned, never undefined).
  [[nodiscard]] static constexpr DateTime from_timestamp_micros(std::int64_t micros) noexcept {
    return DateTime(static_cast<std::int64_t>(static_cast<std::uint64_t>(micros) * 1000u));
  }
  // The instant's Unix time in nanoseconds. Only instants inside the span
  // above are meaningful.
  [[nodiscard]] static constexpr DateTime from_utc(std::chrono::sys_time<std::chrono::nanoseconds> utc) noexcept {
    return DateTime(utc.time_since_epoch().count());
  }

  [[nodiscard]] constexpr std::int64_t into_timestamp_nanos() const noexcept { return timestamp_nanos_; }

  // Cuts the instant to `precision`, dividing toward zero: a negative instant
  // moves up toward 1970 (-1.5 s at Seconds gives -1 s).
  [[nodiscard]] constexpr DateTime truncate(DateTimePrecision precision) const noexcept {
    std::int64_t unit = 1;
    switch (precision) {
      case DateTimePrecision::Seconds:
        unit = 1'000'000'000;
        break;
      case DateTimePrecision::Milliseconds:
        unit = 1'000'000;
        break;
      case DateTimePrecision::Microseconds:
        unit = 1'000;
        break;
      case DateTimePrecision::Nanoseconds:
        unit = 1;
        break;
    }
    return DateTime((timestamp_nanos_ / unit) * unit);
  }

  // RFC 3339 in UTC: "1970-01-01T00:00:00Z", with '.' and the nanoseconds
  // (trailing zeros dropped) before the 'Z' when they are not zero:
  // "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:00.000000001Z".
  [[nodiscard]] std::string debug_string() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) noexcept = default;

 private:
  constexpr explicit DateTime(std::int64_t nanos) noexcept : timestamp_nanos_(nanos) {}

  std::int64_t timestamp_nanos_ = 0;
};

}  // namespace tessary
