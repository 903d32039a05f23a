// Metadata filtering: the index path (`evaluate_bitmap`) against a `matches`
// scan of the same records, and the cost of `MetadataIndex::remove` per
// overwrite as the index grows, against the walk over every term that the
// reverse map replaces. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"

namespace {

using quorvex::Json;
using quorvex::RoaringBitmap;
using quorvex::metadata::KeywordIndex;
using quorvex::metadata::MetadataFilter;
using quorvex::metadata::MetadataIndex;
using F = MetadataFilter;

constexpr uint32_t RECORDS = 1'000'000;

// "prefix" followed by the decimal number (built by appending, which also
// sidesteps a false -Wrestrict of GCC 12 on literal + std::string).
std::string numbered(const char* prefix, uint64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

struct Corpus {
  std::vector<Json> metadata;
  MetadataIndex index;
};

// 100 categories (1 % each) and 10,000 prices spread evenly (a range of 500
// selects 5 %).
const Corpus& corpus() {
  static const std::unique_ptr<Corpus> c = [] {
    auto out = std::make_unique<Corpus>();
    out->metadata.reserve(RECORDS);
    for (uint32_t i = 0; i < RECORDS; ++i) {
      Json m = {{"category", numbered("c", i % 100)},
                {"price", static_cast<uint64_t>((i * 7919ull) % 10000)},
                {"in_stock", i % 3 != 0}};
      out->index.index_json(i, m);
      out->metadata.push_back(std::move(m));
    }
    return out;
  }();
  return *c;
}

const F& keyword_filter() {
  static const F f = F::Eq{"category", "c42"};
  return f;
}
const F& range_filter() {
  static const F f = F::And{{F::Gte{"price", 1000}, F::Lt{"price", 1500}}};
  return f;
}

void scan(benchmark::State& state, const F& filter) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    RoaringBitmap hits;
    for (uint32_t slot = 0; slot < RECORDS; ++slot) {
      if (filter.matches(c.metadata[slot])) hits.add(slot);
    }
    benchmark::DoNotOptimize(hits);
  }
}

void bitmap(benchmark::State& state, const F& filter) {
  const Corpus& c = corpus();
  uint64_t selected = 0;
  for (auto _ : state) {
    std::optional<RoaringBitmap> hits = filter.evaluate_bitmap(c.index);
    selected = hits ? hits->cardinality() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["selected"] = static_cast<double>(selected);
}

void BM_KeywordEqScan(benchmark::State& state) { scan(state, keyword_filter()); }
void BM_KeywordEqBitmap(benchmark::State& state) { bitmap(state, keyword_filter()); }
void BM_RangeScan(benchmark::State& state) { scan(state, range_filter()); }
void BM_RangeBitmap(benchmark::State& state) { bitmap(state, range_filter()); }

// An index of n records with a unique keyword each; every iteration
// overwrites one record: its old slot is removed and the next slot indexed.
void BM_OverwriteRemove(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  MetadataIndex index;
  std::vector<uint32_t> slot_of(n);
  for (uint32_t k = 0; k < n; ++k) {
    index.index_json(k, Json{{"uid", numbered("u", k)}});
    slot_of[k] = k;
  }
  uint32_t next = n;
  uint32_t k = 0;
  for (auto _ : state) {
    index.remove(slot_of[k]);
    slot_of[k] = next;
    index.index_json(next++, Json{{"uid", numbered("u", k)}});
    k = (k + 1) % n;
  }
}

// The walk over every term that `remove` would do without the reverse map.
void BM_OverwriteWalkEveryTerm(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  KeywordIndex index;
  std::vector<uint32_t> slot_of(n);
  for (uint32_t k = 0; k < n; ++k) {
    index.insert(numbered("u", k), k);
    slot_of[k] = k;
  }
  uint32_t next = n;
  uint32_t k = 0;
  for (auto _ : state) {
    index.remove(slot_of[k]);
    slot_of[k] = next;
    index.insert(numbered("u", k), next++);
    k = (k + 1) % n;
  }
}

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      seconds_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

void print_ratio(const CapturingReporter& r, const char* label, const std::string& num,
                 const std::string& den, const char* target) {
  const double a = r.seconds(num);
  const double b = r.seconds(den);
  if (a > 0 && b > 0) std::printf("%-52s %8.1fx   (%s)\n", label, a / b, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corpus();
  benchmark::RegisterBenchmark("eq_keyword_1pct/matches_scan", BM_KeywordEqScan)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eq_keyword_1pct/evaluate_bitmap", BM_KeywordEqBitmap)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("range_5pct/matches_scan", BM_RangeScan)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("range_5pct/evaluate_bitmap", BM_RangeBitmap)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("overwrite/remove", BM_OverwriteRemove)->Arg(10'000)->Arg(1'000'000);
  benchmark::RegisterBenchmark("overwrite/walk_every_term", BM_OverwriteWalkEveryTerm)
      ->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nRatios\n");
  print_ratio(reporter, "Eq keyword (1%): scan / bitmap", "eq_keyword_1pct/matches_scan",
              "eq_keyword_1pct/evaluate_bitmap", "target >= 50");
  print_ratio(reporter, "range (5%): scan / bitmap", "range_5pct/matches_scan",
              "range_5pct/evaluate_bitmap", "target >= 50");
  print_ratio(reporter, "remove per overwrite: 1M / 10k", "overwrite/remove/1000000",
              "overwrite/remove/10000", "target <= 2");
  print_ratio(reporter, "walk every term per overwrite: 1M / 10k", "overwrite/walk_every_term/1000000",
              "overwrite/walk_every_term/10000", "baseline");
  print_ratio(reporter, "at 1M: walk every term / remove", "overwrite/walk_every_term/1000000",
              "overwrite/remove/1000000", "speed-up of the reverse map");
  return 0;
}
