// The ratio printing shared by the query benchmarks: a console reporter
// that remembers each benchmark's fastest time per iteration, and a list of
// printers, one registered by each benchmark file, that main runs after
// every benchmark has run.
#pragma once

#include "bench/common/fastest_run_reporter.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::query_bench {

using RatioReporter = quorvex::bench::FastestRunReporter;

// Time of `a` over time of `b`; none when either did not run.
inline std::optional<double> ratio(const std::map<std::string, double>& seconds, const std::string& a,
                                   const std::string& b) {
  const auto ia = seconds.find(a);
  const auto ib = seconds.find(b);
  if (ia == seconds.end() || ib == seconds.end() || ib->second == 0) return std::nullopt;
  return ia->second / ib->second;
}

using RatioPrinter = void (*)(const std::map<std::string, double>& seconds);

inline std::vector<RatioPrinter>& ratio_printers() {
  static std::vector<RatioPrinter> printers;
  return printers;
}

// A file-scope `const RegisterRatios registered(print_...)` adds a printer.
struct RegisterRatios {
  explicit RegisterRatios(RatioPrinter printer) { ratio_printers().push_back(printer); }
};

}  // namespace tessary::query_bench
