// Distance-kernel benchmark: every kernel at d = 16, 128, 768 and 1536 under
// every instruction-set variant this processor supports, against the plain
// default variant forced in the same run; then the SQ8 code distance against
// the float squared L2 distance at d = 768. After the usual table it prints
// each variant's speed-up over the default and the SQ8 speed-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/distance/random_floats.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/node_storage.h"

namespace {

using quorvex::distance::KernelVariant;
namespace distance = quorvex::distance;

constexpr std::size_t DIMENSIONS[] = {16, 128, 768, 1536};
constexpr KernelVariant VARIANTS[] = {KernelVariant::Default, KernelVariant::Sse41,
                                      KernelVariant::Avx2, KernelVariant::Avx512};
// Enough vectors that a pass reads well beyond the first-level cache at the
// larger dimensions, as a search does, without measuring main memory only.
constexpr std::size_t VECTOR_COUNT = 64;

enum class Kernel { Dot, L2, Norm };

const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::Dot:
      return "dot_product";
    case Kernel::L2:
      return "l2_distance_squared";
    case Kernel::Norm:
      break;
  }
  return "norm_squared";
}

void run_kernel(benchmark::State& state, Kernel kernel, KernelVariant variant, std::size_t d) {
  if (!distance::force_kernel_variant_for_testing(variant)) {
    state.SkipWithError("variant not supported");
    return;
  }
  const std::vector<float> query = random_floats(d, 1);
  const std::vector<float> data = random_floats(d * VECTOR_COUNT, 2);
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < VECTOR_COUNT; ++i) {
      const std::span<const float> v(data.data() + i * d, d);
      switch (kernel) {
        case Kernel::Dot:
          sum += distance::dot_product(query, v);
          break;
        case Kernel::L2:
          sum += distance::l2_distance_squared(query, v);
          break;
        case Kernel::Norm:
          sum += distance::norm_squared(v);
          break;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * VECTOR_COUNT));
}

constexpr std::size_t SQ8_DIMENSIONS = 768;
// A graph far larger than the caches, and one that fits the second level.
constexpr std::size_t SQ8_NODES_LARGE = 8192;
constexpr std::size_t SQ8_NODES_SMALL = 512;

// Both sides measure the same nodes of one graph: the float side reads the
// records of a full-precision storage, the SQ8 side the codes of a trained
// SQ8 storage, each through the interface the graph search uses, visiting
// the nodes in one fixed shuffled order as a graph search does (so the
// smaller SQ8 records count, as they do in a search over a large graph).
void run_sq8(benchmark::State& state, bool quantized, std::size_t nodes) {
  distance::force_kernel_variant_for_testing(distance::select_kernel_variant());
  using quorvex::hnsw::NodeStorage;
  NodeStorage storage = quantized ? NodeStorage::new_sq8(SQ8_DIMENSIONS, 16, 8)
                                  : NodeStorage::create(SQ8_DIMENSIONS, 16, 8);
  const std::vector<float> data = random_floats(SQ8_DIMENSIONS * nodes, 3);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    storage.allocate_node();
    if (!storage.set_vector(i, {data.data() + i * SQ8_DIMENSIONS, SQ8_DIMENSIONS})) {
      state.SkipWithError("set_vector failed");
      return;
    }
  }
  const std::vector<float> query = random_floats(SQ8_DIMENSIONS, 4);
  std::vector<std::uint32_t> order(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  const auto prep = storage.prepare_query(query);
  if (quantized && !prep) {
    state.SkipWithError("SQ8 storage did not train");
    return;
  }
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::uint32_t i : order) {
      sum += quantized ? storage.distance_sq8(*prep, i).value_or(0.0f)
                       : distance::l2_distance_squared(query, storage.vector(i));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
}

// Keeps the processor time per iteration of every run, keyed by benchmark
// name. Processor time rather than wall time, so that the ratios stay
// meaningful on a machine other jobs share.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Drop the "/min_time:..." suffix the library appends to the name.
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      times_[name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

std::string kernel_bench_name(Kernel k, KernelVariant v, std::size_t d) {
  return std::string(kernel_name(k)) + "/" + distance::kernel_variant_name(v) + "/" +
         std::to_string(d);
}

}  // namespace

int main(int argc, char** argv) {
  const KernelVariant selected = distance::select_kernel_variant();
  for (Kernel k : {Kernel::Dot, Kernel::L2, Kernel::Norm}) {
    for (KernelVariant v : VARIANTS) {
      if (!distance::kernel_variant_supported(v)) continue;
      for (std::size_t d : DIMENSIONS) {
        benchmark::RegisterBenchmark(kernel_bench_name(k, v, d).c_str(),
                                     [=](benchmark::State& s) { run_kernel(s, k, v, d); })
            ->MinTime(0.2);
      }
    }
  }
  for (std::size_t nodes : {SQ8_NODES_SMALL, SQ8_NODES_LARGE}) {
    const std::string suffix = "/768/" + std::to_string(nodes);
    benchmark::RegisterBenchmark(("float_l2" + suffix).c_str(),
                                 [=](benchmark::State& s) { run_sq8(s, false, nodes); })
        ->MinTime(0.2);
    benchmark::RegisterBenchmark(("distance_sq8" + suffix).c_str(),
                                 [=](benchmark::State& s) { run_sq8(s, true, nodes); })
        ->MinTime(0.2);
  }

  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  distance::force_kernel_variant_for_testing(selected);

  const auto& times = reporter.times();
  std::printf("\nSpeed-up over the default (plain) variant; selected variant here: %s\n",
              distance::kernel_variant_name(selected));
  std::printf("%-22s %-8s %8s %8s %8s %8s\n", "kernel", "variant", "d=16", "d=128", "d=768",
              "d=1536");
  for (Kernel k : {Kernel::Dot, Kernel::L2, Kernel::Norm}) {
    for (KernelVariant v : VARIANTS) {
      if (!distance::kernel_variant_supported(v)) continue;
      std::printf("%-22s %-8s", kernel_name(k), distance::kernel_variant_name(v));
      for (std::size_t d : DIMENSIONS) {
        const auto base = times.find(kernel_bench_name(k, KernelVariant::Default, d));
        const auto mine = times.find(kernel_bench_name(k, v, d));
        if (base == times.end() || mine == times.end() || mine->second <= 0.0) {
          std::printf(" %8s", "-");
        } else {
          std::printf(" %7.2fx", base->second / mine->second);
        }
      }
      std::printf("\n");
    }
  }
  std::printf("\ndistance_sq8 vs float L2 at d=768 (%s kernels), nodes visited in shuffled order:\n",
              distance::kernel_variant_name(selected));
  for (std::size_t nodes : {SQ8_NODES_SMALL, SQ8_NODES_LARGE}) {
    const std::string suffix = "/768/" + std::to_string(nodes);
    const auto l2 = times.find("float_l2" + suffix);
    const auto sq8 = times.find("distance_sq8" + suffix);
    if (l2 != times.end() && sq8 != times.end() && sq8->second > 0.0) {
      std::printf("  %5zu nodes: %.2fx\n", nodes, l2->second / sq8->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
