// The row-batched kernels (`l2_distance_squared_rows`, `dot_product_rows`)
// of the selected variant, measured the way a graph build calls them: short
// lists of 1 to 16 rows from a pool that fits the second-level cache, at
// d = 128 and 384. Each row count runs twice: "independent", where calls do
// not wait for each other, and "chained", where the next call's rows depend
// on the previous call's first result, as a search's next list depends on
// the distances just measured. Items are rows, so the figures compare per
// row across counts; run it before and after a kernel change and compare.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/distance/random_floats.h"
#include "src/distance/ops.h"

namespace {

namespace distance = quorvex::distance;

constexpr std::size_t POOL = 512;
constexpr std::size_t CALLS = 256;

void run_rows(benchmark::State& state, bool squared, bool chained, std::size_t d,
              std::size_t count) {
  const std::vector<float> query = random_floats(d, 1);
  const std::vector<float> pool = random_floats(d * POOL, 2);
  std::vector<std::uint32_t> order(CALLS * count);
  std::mt19937 rng(3);
  for (auto& i : order) i = rng() % POOL;
  // Zero at run time, so a chained call's rows really depend on a result.
  const std::uint32_t mask = static_cast<std::uint32_t>(state.range(0));
  std::vector<const float*> rows(count);
  std::vector<float> out(count);
  for (auto _ : state) {
    std::uint32_t carry = 0;
    float sum = 0.0f;
    for (std::size_t c = 0; c < CALLS; ++c) {
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t row = (order[c * count + j] + carry) % POOL;
        rows[j] = pool.data() + row * d;
      }
      if (squared) {
        distance::l2_distance_squared_rows(query, rows, out);
      } else {
        distance::dot_product_rows(query, rows, out);
      }
      if (chained) carry = std::bit_cast<std::uint32_t>(out[0]) & mask;
      sum += out[count - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CALLS * count));
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool squared : {true, false}) {
    for (const bool chained : {false, true}) {
      for (const std::size_t d : {std::size_t{128}, std::size_t{384}}) {
        for (const std::size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16}) {
          const std::string name = std::string(squared ? "l2_rows" : "dot_rows") + "/" +
                                   (chained ? "chained" : "independent") + "/d" +
                                   std::to_string(d) + "/rows:" + std::to_string(count);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& s) {
                                         run_rows(s, squared, chained, d, count);
                                       })
              ->Arg(0)
              ->MinTime(0.1);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
