// Id lookups (`RecordStore::get_slot`) from search threads: total throughput
// of two readers running beside one writer, against one reader alone. The
// id map is sharded with one reader-writer lock per shard, so readers should
// scale and a writer should hardly slow them. Prints the ratio after the
// table.
#include <benchmark/benchmark.h>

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
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        uint64_t hits = 0;
        for (const uint32_t i : orders[r]) hits += store.get_slot(ids[i]).has_value();
        found += hits;
      });
    }
    for (auto& t : threads) t.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    if (writer.joinable()) writer.join();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    benchmark::DoNotOptimize(found.load());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * readers * LOOKUPS_PER_READER);
}

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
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

  const double alone = reporter.rate("get_slot/readers:1/writer:0/manual_time");
  const double shared = reporter.rate("get_slot/readers:2/writer:1/manual_time");
  if (alone > 0 && shared > 0) {
    std::printf("\nRatio\n%-52s %8.2fx   (target >= 1.6)\n",
                "get_slot: 2 readers beside 1 writer / 1 reader alone", shared / alone);
  }
  return 0;
}
