// Benchmarks of term building and meta.json loading, each against a plain
// baseline; after the runs the ratios are printed.
//
//   10M short text terms by reusing one Term vs building a std::string of the
//   same bytes (ours / baseline, want <= 1.2)
//   load_metas of a 1,000-segment meta.json vs nlohmann::json::parse of the
//   same text (ours / baseline, want <= 2.0)
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tessary/src/directory/ram_directory.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/schema/term.h"

namespace {

using namespace tessary;

constexpr std::size_t NUM_TERMS = 10'000'000;

// Short words of 3 to 12 bytes, as a tokenizer hands them out.
const std::vector<std::string>& words() {
  static const std::vector<std::string> pool = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out(4096);
    for (auto& w : out) {
      const std::size_t len = 3 + rng() % 10;
      for (std::size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    }
    return out;
  }();
  return pool;
}

void BM_TermReuse(benchmark::State& state) {
  const auto& pool = words();
  Term term = Term::with_type_and_field(Type::Str, Field(1));
  for (auto _ : state) {
    for (std::size_t i = 0; i < NUM_TERMS; ++i) {
      const std::string& w = pool[i & 4095];
      term.clear_with_type(Type::Str);
      term.append_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
      benchmark::DoNotOptimize(term.serialized_term().data());
    }
  }
}
BENCHMARK(BM_TermReuse)->Unit(benchmark::kMillisecond);

void BM_StringBuild(benchmark::State& state) {
  const auto& pool = words();
  for (auto _ : state) {
    for (std::size_t i = 0; i < NUM_TERMS; ++i) {
      const std::string& w = pool[i & 4095];
      std::string s(1, 's');
      s.append(w);
      benchmark::DoNotOptimize(s.data());
    }
  }
}
BENCHMARK(BM_StringBuild)->Unit(benchmark::kMillisecond);

Schema bench_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | STORED);
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

const RamDirectory& meta_directory() {
  static const RamDirectory directory = [] {
    RamDirectory dir;
    const SegmentMetaInventory inventory;
    IndexMeta meta = IndexMeta::with_schema(bench_schema());
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; ++i) {
      SegmentMeta segment = inventory.new_segment_meta(SegmentId::generate_random(), 1000 + rng() % 100000);
      if (i % 3 == 0) segment = segment.with_delete_meta(rng() % 1000, 5000 + i);
      meta.segments.push_back(segment);
    }
    meta.opstamp = 123456789;
    (void)save_metas(meta, dir);
    return dir;
  }();
  return directory;
}

std::string meta_text() {
  const auto bytes = meta_directory().atomic_read(META_FILEPATH);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void BM_LoadMetas(benchmark::State& state) {
  const RamDirectory& dir = meta_directory();
  for (auto _ : state) {
    const SegmentMetaInventory inventory;
    auto meta = load_metas(dir, inventory);
    if (!meta || meta->segments.size() != 1000) state.SkipWithError("load_metas failed");
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_LoadMetas)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseMeta(benchmark::State& state) {
  const std::string text = meta_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_NlohmannParseMeta)->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration real time of every run so the ratios can be
// printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a
      // shared machine the slower ones measure the neighbours.
      const double t = run.GetAdjustedRealTime();
      auto [it, fresh] = times_.try_emplace(run.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    ratio("Term reuse / std::string build (want <= 1.2)", "BM_TermReuse", "BM_StringBuild");
    ratio("load_metas / nlohmann parse (want <= 2.0)", "BM_LoadMetas", "BM_NlohmannParseMeta");
  }

 private:
  void ratio(const char* label, const char* numerator, const char* denominator) const {
    const auto n = times_.find(numerator);
    const auto d = times_.find(denominator);
    if (n == times_.end() || d == times_.end() || d->second == 0) return;
    std::printf("%s: %.3f\n", label, n->second / d->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
