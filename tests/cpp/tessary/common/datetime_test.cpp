/*
 * Pins down how a DateTime, read back here as signed 64-bit nanoseconds since the Unix epoch, is
 * built, truncated and printed. Instants before the epoch get most of the attention, because
 * truncation and text treat their fractions differently. The limits of the 64-bit span are covered
 * as well.
 */
#include "tessary/common/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessary {
namespace {

using namespace std::chrono;

// -999'999'999 ns becomes 0 and not -1 s, since the fraction is dropped toward zero. This also
// keeps the smallest value in range: rounding it down to a whole second would give -9'223'372'037
// s, which does not fit in 64 bits of nanoseconds.
TEST(DateTime, TruncateDividesTowardZero) {
  const struct {
    std::int64_t nanos;
    DateTimePrecision precision;
    // Still in nanoseconds, whatever the precision.
    std::int64_t want;
  } cases[] = {
      {1'500'000'000, DateTimePrecision::Seconds, 1'000'000'000},
      {-1'500'000'000, DateTimePrecision::Seconds, -1'000'000'000},
      {-999'999'999, DateTimePrecision::Seconds, 0},
      {1'234'567'891, DateTimePrecision::Milliseconds, 1'234'000'000},
      {-1'234'567'891, DateTimePrecision::Milliseconds, -1'234'000'000},
      {1'234'567'891, DateTimePrecision::Microseconds, 1'234'567'000},
      {-1'234'567'891, DateTimePrecision::Nanoseconds, -1'234'567'891},
      {std::numeric_limits<std::int64_t>::min(), DateTimePrecision::Seconds, -9'223'372'036'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.precision).into_timestamp_nanos(), c.want)
        << c.nanos << " at precision " << static_cast<int>(c.precision);
  }
}

TEST(DateTime, Constructors) {
  EXPECT_EQ(DateTime::from_timestamp_micros(-3).into_timestamp_nanos(), -3000);
  // Beyond the span the product wraps instead of being undefined.
  EXPECT_EQ(DateTime::from_timestamp_micros(std::numeric_limits<std::int64_t>::max()).into_timestamp_nanos(),
            static_cast<std::int64_t>(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) * 1000u));
  const auto utc = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + nanoseconds{89};
  EXPECT_EQ(DateTime::from_utc(utc).into_timestamp_nanos(), 1'614'834'367'000'000'089);
  EXPECT_EQ(DateTime().into_timestamp_nanos(), 0);
  // A default DateTime is the epoch, so one nanosecond earlier must sort before it.
  EXPECT_LT(DateTime::from_timestamp_nanos(-1), DateTime());
}

// Trailing zeros of the fraction are dropped, and a whole second has no fraction. Before the epoch
// the fraction counts forward from the earlier second: -1.5 s is -2 s plus 0.5 s, hence
// 23:59:58.5.
TEST(DateTime, DebugTextIsRfc3339InUtc) {
  const struct {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {1'614'834'367'120'000'000, "2021-03-04T05:06:07.12Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug_string(), c.want);
}

}  // namespace
}  // namespace tessary
