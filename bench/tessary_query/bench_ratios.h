// The ratio printing shared by the query benchmarks: a console reporter
// that remembers each benchmark's fastest time per iteration, and a list of
// printers, one registered by each benchmark file, that main runs after
// every benchmark has run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::query_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a
      // shared machine the slower ones measure the neighbours.
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto [slot, fresh] = seconds.try_emplace(run.benchmark_name(), t);
      if (!fresh && t < slot->second) slot->second = t;
    }
  }
  std::map<std::string, double> seconds;
};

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
