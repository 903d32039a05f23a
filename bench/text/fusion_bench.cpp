// Benchmark of weighted reciprocal rank fusion at the size a hybrid search
// with a large k hands it: 4,000 vector candidates and 4,000 text candidates,
// half of the ids in both lists, against a stable sort of 8,000 floats, the
// least any ranking of that many candidates costs. Copying the inputs is
// left out of both timings. After the runs the ratio is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/common/fastest_run_reporter.h"
#include "src/text/fusion.h"

namespace {

using quorvex::text::TextHit;
using quorvex::text::VectorHit;

constexpr std::size_t LIST_LEN = 4000;

struct Inputs {
  std::vector<VectorHit> vector_list;
  std::vector<TextHit> text_list;
  std::vector<float> scores;
};

const Inputs& inputs() {
  static const Inputs made = [] {
    Inputs in;
    std::mt19937_64 rng(42);
    // 6,000 distinct ids: the first 2,000 of a shuffled order come from both
    // lists, the rest from one each.
    std::vector<std::size_t> order(LIST_LEN * 3 / 2);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    const auto id_of = [](std::size_t n) { return "doc-" + std::to_string(100000 + n); };
    std::vector<std::size_t> vec_ids(order.begin(), order.begin() + LIST_LEN);
    std::vector<std::size_t> txt_ids(order.begin(), order.begin() + LIST_LEN / 2);
    txt_ids.insert(txt_ids.end(), order.begin() + LIST_LEN, order.end());
    std::shuffle(vec_ids.begin(), vec_ids.end(), rng);
    std::shuffle(txt_ids.begin(), txt_ids.end(), rng);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (std::size_t i = 0; i < LIST_LEN; ++i) {
      in.vector_list.emplace_back(id_of(vec_ids[i]), 0.1F + 0.001F * static_cast<float>(i));
      in.text_list.push_back({id_of(txt_ids[i]), 20.0F - 0.004F * static_cast<float>(i)});
    }
    for (std::size_t i = 0; i < 2 * LIST_LEN; ++i) in.scores.push_back(unit(rng));
    return in;
  }();
  return made;
}

void BM_Fusion(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<VectorHit> vector_list = in.vector_list;
    std::vector<TextHit> text_list = in.text_list;
    state.ResumeTiming();
    auto fused =
        quorvex::text::weighted_reciprocal_rank_fusion(std::move(vector_list), std::move(text_list), 10, 60, 0.5F);
    benchmark::DoNotOptimize(fused.data());
  }
}
BENCHMARK(BM_Fusion)->Unit(benchmark::kMicrosecond);

void BM_FusionWithSubscores(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<VectorHit> vector_list = in.vector_list;
    std::vector<TextHit> text_list = in.text_list;
    state.ResumeTiming();
    auto fused = quorvex::text::weighted_reciprocal_rank_fusion_with_subscores(std::move(vector_list),
                                                                               std::move(text_list), 10, 60, 0.5F);
    benchmark::DoNotOptimize(fused.data());
  }
}
BENCHMARK(BM_FusionWithSubscores)->Unit(benchmark::kMicrosecond);

void BM_StableSortFloats(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> scores = in.scores;
    state.ResumeTiming();
    std::stable_sort(scores.begin(), scores.end(), std::greater<>());
    benchmark::DoNotOptimize(scores.data());
  }
}
BENCHMARK(BM_StableSortFloats)->Unit(benchmark::kMicrosecond);

using quorvex::bench::ratio;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvex::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  std::printf("\nRatios (targets in brackets):\n");
  std::printf("  fusion of 2 x 4,000 candidates / stable sort of 8,000 floats  %.2f  [<= 5]\n",
              ratio(s, "BM_Fusion", "BM_StableSortFloats"));
  std::printf("  the same with sub-scores / stable sort of 8,000 floats       %.2f  [reported]\n",
              ratio(s, "BM_FusionWithSubscores", "BM_StableSortFloats"));
  return 0;
}
