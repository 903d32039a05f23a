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
      keep_fastest(seconds, run.benchmark_name(), run.real_accumulated_time / static_cast<double>(run.iterations));
      keep_fastest(cpu_seconds, run.benchmark_name(),
                   run.cpu_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  // Wall time, and the benchmark thread's CPU time (which leaves out the
  // time it waited for its CPU on a loaded machine).
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpu_seconds;

 private:
  static void keep_fastest(std::map<std::string, double>& fastest, const std::string& name, double t) {
    auto [slot, fresh] = fastest.try_emplace(name, t);
    if (!fresh && t < slot->second) slot->second = t;
  }
};

// a's time over b's, from a reporter's `seconds`; 0 when either is missing.
inline double ratio(const std::map<std::string, double>& m, const std::string& a, const std::string& b) {
  const auto ia = m.find(a);
  const auto ib = m.find(b);
  if (ia == m.end() || ib == m.end() || ib->second == 0) return 0;
  return ia->second / ib->second;
}

}  // namespace quorvex::bench
