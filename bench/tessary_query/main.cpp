// Runs the query benchmarks, then prints every registered ratio with its
// target.
#include <cstdio>

#include "bench/tessary_query/bench_ratios.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::query_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nRatios (targets in brackets):\n");
  for (const auto printer : tessary::query_bench::ratio_printers()) printer(reporter.seconds);
  return 0;
}
