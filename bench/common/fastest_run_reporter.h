// A console reporter that also remembers each benchmark's fastest time per
// iteration, so a benchmark program can print ratios after its runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorvex::bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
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

// a's time over b's, from a reporter's `seconds`; 0 when either is missing.
inline double ratio(const std::map<std::string, double>& m, const std::string& a, const std::string& b) {
  const auto ia = m.find(a);
  const auto ib = m.find(b);
  if (ia == m.end() || ib == m.end() || ib->second == 0) return 0;
  return ia->second / ib->second;
}

}  // namespace quorvex::bench
