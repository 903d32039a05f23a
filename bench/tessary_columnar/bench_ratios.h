// The ratio printing shared by the column benchmarks: a console reporter
// that remembers each run's fastest time per iteration.
#pragma once

#include "bench/common/fastest_run_reporter.h"

#include <map>
#include <string>
#include <vector>

namespace tessary::columnar::bench {

using RatioReporter = quorvex::bench::FastestRunReporter;

using quorvex::bench::ratio;

// Prints the column index and IP column ratios (column_index_bench.cpp).
void print_column_index_ratios(const std::map<std::string, double>& seconds);
// Prints the columnar file ratios (columnar_file_bench.cpp).
void print_columnar_file_ratios(const std::map<std::string, double>& seconds);

}  // namespace tessary::columnar::bench
