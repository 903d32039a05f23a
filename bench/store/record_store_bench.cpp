// Id lookups (`RecordStore::get_slot`) from search threads: total throughput
// of two readers running beside one writer, against one reader alone. The
// id map is sharded with one reader-writer lock per shard, so readers should
// scale and a writer should hardly slow them. Prints the ratio after the
// table.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/store/record_store.h"

namespace {

using quorvex::Json;
using quorvex::store::RecordStore;

constexpr uint32_t IDS = 100'000;
constexpr uint32_t LOOKUPS_PER_READER = 2'000'000;

// "prefix" followed by the decimal number (built by appending, which also
// sidesteps a false -Wrestrict of GCC 12 on literal + std::string).
std::string numbered(const char* prefix, uint64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::string> make_ids() {
  std::vector<std::string> ids;
  ids.reserve(IDS);
  for (uint32_t i = 0; i < IDS; ++i) ids.push_back(numbered("record-", i));
  return ids;
}

// Arguments: number of readers, whether a writer runs beside them.
void BM_GetSlot(benchmark::State& state) {
  const auto readers = static_cast<int>(state.range(0));
  const bool with_writer = state.range(1) != 0;
  const std::vector<std::string> ids = make_ids();
  std::vector<std::vector<uint32_t>> orders(readers);
  for (int r = 0; r < readers; ++r) {
    std::mt19937 rng(r + 1);
    for (uint32_t i = 0; i < LOOKUPS_PER_READER; ++i) orders[r].push_back(rng() % IDS);
  }
  double cpu_rate_sum = 0;
  int cpu_rate_samples = 0;
  for (auto _ : state) {
    RecordStore store(4);
    const float v[4] = {1, 2, 3, 4};
    for (const std::string& id : ids) (void)store.set(id, v, Json::object());

    std::atomic<bool> stop{false};
    std::thread writer;
    if (with_writer) {
      writer = std::thread([&] {
        uint32_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          (void)store.set(ids[i], v, Json::object());  // overwrite: tombstone + append
          i = (i + 7) % IDS;
        }
      });
    }
    std::atomic<uint64_t> found{0};
    std::vector<double> reader_cpu_seconds(readers, 0.0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        const double cpu_start = thread_cpu_seconds();
        uint64_t hits = 0;
        for (const uint32_t i : orders[r]) hits += store.get_slot(ids[i]).has_value();
        found += hits;
        reader_cpu_seconds[r] = thread_cpu_seconds() - cpu_start;
      });
    }
    for (auto& t : threads) t.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    if (writer.joinable()) writer.join();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    for (const double cpu : reader_cpu_seconds) cpu_rate_sum += LOOKUPS_PER_READER / cpu;
    ++cpu_rate_samples;
    benchmark::DoNotOptimize(found.load());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * readers * LOOKUPS_PER_READER);
  // Lookups per second of reader CPU time, summed over the readers: the
  // throughput the readers would reach with a core each, which stays
  // meaningful when the machine is busy with other work.
  state.counters["per_cpu_rate"] = cpu_rate_sum / std::max(cpu_rate_samples, 1);
}

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const char* counter : {"items_per_second", "per_cpu_rate"}) {
        const auto it = run.counters.find(counter);
        if (it != run.counters.end()) rates_[run.benchmark_name() + "|" + counter] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("get_slot", BM_GetSlot)
      ->ArgNames({"readers", "writer"})
      ->Args({1, 0})
      ->Args({2, 1})
      ->Args({2, 0})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string alone = "get_slot/readers:1/writer:0/manual_time|";
  const std::string shared = "get_slot/readers:2/writer:1/manual_time|";
  std::printf("\nRatios (target >= 1.6)\n");
  for (const char* counter : {"items_per_second", "per_cpu_rate"}) {
    const double a = reporter.rate(alone + counter);
    const double b = reporter.rate(shared + counter);
    if (a > 0 && b > 0) {
      std::printf("get_slot, 2 readers beside 1 writer / 1 reader alone (%s): %.2fx\n", counter, b / a);
    }
  }
  return 0;
}
