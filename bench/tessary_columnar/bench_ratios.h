// The ratio printing shared by the column benchmarks: a console reporter
// that remembers each run's fastest time per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tessary::columnar::bench {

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

inline double ratio(const std::map<std::string, double>& m, const std::string& a, const std::string& b) {
  const auto ia = m.find(a);
  const auto ib = m.find(b);
  if (ia == m.end() || ib == m.end() || ib->second == 0) return 0;
  return ia->second / ib->second;
}

// Prints the column index and IP column ratios (column_index_bench.cpp).
void print_column_index_ratios(const std::map<std::string, double>& seconds);
// Prints the columnar file ratios (columnar_file_bench.cpp).
void print_columnar_file_ratios(const std::map<std::string, double>& seconds);

}  // namespace tessary::columnar::bench
