// The coded scan of a kept filter's matches (`CodedRows::scan`) against the
// plain exact scans it stands in for (the records where they lie, and the
// same rows copied into one block): 100, 300, 1,000, 10,000 and 50,000 rows of 128
// clustered values (200 Gaussian clusters, like the filtered search
// benchmark's data), k 10, one thread; and a grouped scan of the half of
// 100,000 such rows lying on one side of a plane, for the queries lying
// farthest on the other side, whose nearest rows all lie in other clusters
// (BM_GroupedScanApart: what a filter on an attribute that follows the
// vectors leaves to the scan). The answers are equal by
// construction (the tests check it bit for bit); the ratios of the coded
// scan, plain and grouped, to the block scan are printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "src/vector/store/coded_rows.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"

namespace {

using quorvex::store::Candidates;
using quorvex::store::CodedRows;
using quorvex::store::Metric;
using quorvex::store::Record;
using quorvex::store::RecordStore;

constexpr std::uint32_t DIMS = 128;
constexpr std::size_t CLUSTERS = 200;
constexpr std::size_t QUERIES = 64;
constexpr std::size_t K = 10;

struct Data {
  Data(std::vector<std::optional<Record>> rows, std::vector<std::uint32_t> row_slots,
       std::vector<std::vector<float>> query_list)
      : records(RecordStore::from_snapshot(std::move(rows), quorvex::RoaringBitmap{}, DIMS)),
        slots(std::move(row_slots)),
        queries(std::move(query_list)) {}
  RecordStore records;
  std::vector<std::uint32_t> slots;
  std::vector<std::vector<float>> queries;
};

const Data& data_of(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<Data>> cache;
  auto found = cache.find(rows);
  if (found != cache.end()) return *found->second;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(CLUSTERS, std::vector<float>(DIMS));
  for (auto& c : centres) {
    for (float& v : c) v = normal(rng) * 3.0f;
  }
  const auto draw = [&] {
    std::vector<float> v = centres[rng() % CLUSTERS];
    for (float& x : v) x += normal(rng);
    return v;
  };
  std::vector<std::optional<Record>> records;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < rows; ++i) {
    // Appended rather than "r" + ..., which trips a false -Wrestrict of GCC 12.
    std::string id("r");
    id += std::to_string(i);
    records.push_back(Record{std::move(id), draw(), std::nullopt});
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < QUERIES; ++i) queries.push_back(draw());
  auto data = std::make_unique<Data>(std::move(records), std::move(slots), std::move(queries));
  return *cache.emplace(rows, std::move(data)).first->second;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CodedScan(benchmark::State& state) {
  const Data& d = data_of(static_cast<std::size_t>(state.range(0)));
  const std::optional<CodedRows> coded = CodedRows::build(d.records, DIMS, d.slots);
  std::size_t q = 0;
  for (auto _ : state) {
    Candidates hits = coded->scan(d.records, d.queries[q++ % QUERIES], K);
    benchmark::DoNotOptimize(hits);
  }
  report(state);
}

// The block grouped as a kept filter's block is after its first searches.
void BM_GroupedScan(benchmark::State& state) {
  const Data& d = data_of(static_cast<std::size_t>(state.range(0)));
  const std::optional<CodedRows> coded = CodedRows::build(d.records, DIMS, d.slots);
  const CodedRows grouped = coded->grouped(quorvex::store::FilterMatches::groups_for(d.slots.size()));
  std::size_t q = 0;
  for (auto _ : state) {
    Candidates hits = grouped.scan(d.records, d.queries[q++ % QUERIES], K);
    benchmark::DoNotOptimize(hits);
  }
  report(state);
}

// Rows on one side of a plane through the data's centre and queries from
// the far side of it (the tenth of them farthest from it).
struct ApartData {
  const Data& data;
  std::vector<std::uint32_t> slots;
  std::vector<std::vector<float>> queries;
};

const ApartData& apart_data() {
  static const std::unique_ptr<ApartData> made = [] {
    const Data& d = data_of(100'000);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> direction(DIMS);
    for (float& v : direction) v = normal(rng);
    const auto along = [&](std::span<const float> v) {
      double sum = 0.0;
      for (std::size_t j = 0; j < DIMS; ++j) sum += static_cast<double>(v[j]) * direction[j];
      return sum;
    };
    std::vector<std::pair<double, std::uint32_t>> order;
    d.records.with_vectors_by_slots(d.slots, [&](std::span<const std::uint32_t> slots,
                                                 std::span<const std::span<const float>> vectors) {
      for (std::size_t i = 0; i < slots.size(); ++i) order.emplace_back(along(vectors[i]), slots[i]);
    });
    std::sort(order.begin(), order.end());
    auto out = std::make_unique<ApartData>(ApartData{d, {}, {}});
    for (std::size_t i = 0; i < order.size() / 2; ++i) out->slots.push_back(order[i].second);
    std::sort(out->slots.begin(), out->slots.end());
    for (std::size_t i = order.size() - order.size() / 10; i < order.size() && out->queries.size() < QUERIES; i += 97) {
      d.records.with_vector_by_slot(order[i].second, [&](std::optional<std::span<const float>> v) {
        out->queries.emplace_back(v->begin(), v->end());
      });
    }
    return out;
  }();
  return *made;
}

void BM_GroupedScanApart(benchmark::State& state) {
  const ApartData& a = apart_data();
  const std::optional<CodedRows> coded = CodedRows::build(a.data.records, DIMS, a.slots);
  const CodedRows grouped = coded->grouped(quorvex::store::FilterMatches::groups_for(a.slots.size()));
  std::size_t q = 0;
  for (auto _ : state) {
    Candidates hits = grouped.scan(a.data.records, a.queries[q++ % a.queries.size()], K);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * a.slots.size()));
}

void BM_BlockScan(benchmark::State& state) {
  const Data& d = data_of(static_cast<std::size_t>(state.range(0)));
  const quorvex::store::GatheredRows rows = quorvex::store::gather_rows(d.records, DIMS, d.slots);
  std::size_t q = 0;
  for (auto _ : state) {
    Candidates hits = quorvex::store::exact_scan_rows(rows, d.queries[q++ % QUERIES], K, Metric::L2);
    benchmark::DoNotOptimize(hits);
  }
  report(state);
}

void BM_RecordScan(benchmark::State& state) {
  const Data& d = data_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    Candidates hits =
        quorvex::store::exact_scan_slots(d.records, d.queries[q++ % QUERIES], K, Metric::L2, d.slots);
    benchmark::DoNotOptimize(hits);
  }
  report(state);
}

BENCHMARK(BM_CodedScan)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupedScan)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupedScanApart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockScan)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordScan)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per scan for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    for (const char* rows : {"100", "300", "1000", "10000", "50000"}) {
      const auto coded = times_.find(std::string("BM_CodedScan/") + rows);
      const auto grouped = times_.find(std::string("BM_GroupedScan/") + rows);
      const auto block = times_.find(std::string("BM_BlockScan/") + rows);
      if (coded == times_.end() || grouped == times_.end() || block == times_.end() || block->second <= 0.0) {
        continue;
      }
      std::printf("%s rows: coded scan %.2fx, grouped %.2fx the block scan\n", rows,
                  coded->second / block->second, grouped->second / block->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
