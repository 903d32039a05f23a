#include "tessary/common/datetime.h"

#include <fmt/format.h>

namespace tessary {

std::string DateTime::debug_string() const {
  // Split into whole seconds and a non-negative nanosecond part without ever
  // forming a product that could leave the i64 range at the ends of the span.
  std::int64_t secs = timestamp_nanos_ / 1'000'000'000;
  std::int64_t nanos = timestamp_nanos_ % 1'000'000'000;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  std::int64_t day = secs / 86'400;
  std::int64_t second_of_day = secs % 86'400;
  if (second_of_day < 0) {
    day -= 1;
    second_of_day += 86'400;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos != 0) {
    int digits = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    out += fmt::format(".{:0{}}", nanos, digits);
  }
  out += 'Z';
  return out;
}

}  // namespace tessary
