// Benchmarks of the store's text paths. Corpus: the WordNet glosses of
// Debian's wordnet-base (/usr/share/wordnet; QUORVEX_BENCH_DOCS cuts it),
// each record with a 16-dimensional random vector (fixed seed) and a
// metadata field "cat" in 0..9.
//   - search_hybrid at k 10 against its parts called one after the other
//     (knn_search_ef, search_text, weighted_reciprocal_rank_fusion), without
//     and with a filter the metadata index answers as a bitmap;
//   - a flush with nothing pending on 5,000 × 16 records (and whether it
//     touched a file), and a flush after one write.
// The text parts are skipped, and say so, when the store cannot open a text
// index. After the runs the ratios are printed, by wall time and by the
// benchmark thread's CPU time: both searches run on the calling thread, and
// on a shared machine a pinned thread's wall time is mostly its wait for the
// CPU. Run pinned, with interleaved repetitions (the fastest counts):
//   taskset -c <cpu> store_text_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/fastest_run_reporter.h"
#include "src/text/engine/engine_text_index_factory.h"
#include "src/text/fusion.h"
#include "src/vector/store/vector_store.h"

namespace {

namespace fs = std::filesystem;
using quorvex::Json;
using quorvex::store::BatchItem;
using quorvex::store::MetadataFilter;
using quorvex::store::Vector;
using quorvex::store::VectorStore;
using quorvex::store::VectorStoreOptions;

constexpr std::size_t DIMS = 16;
constexpr std::size_t K = 10;

std::vector<std::string> glosses() {
  std::vector<std::string> docs;
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + part);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  ")) continue;
      const auto bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      docs.push_back(line.substr(bar + 3));
    }
  }
  if (const char* limit = std::getenv("QUORVEX_BENCH_DOCS"); limit != nullptr) {
    docs.resize(std::min<std::size_t>(docs.size(), std::strtoull(limit, nullptr, 10)));
  }
  return docs;
}

Vector random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
  Vector v;
  for (std::size_t d = 0; d < DIMS; ++d) v.data.push_back(unit(rng));
  return v;
}

struct Corpus {
  std::unique_ptr<VectorStore> store;
  std::vector<Vector> query_vectors;
  std::vector<std::string> query_texts;
  bool has_text = false;
  std::string skipped;
};

// The in-memory store with every gloss, and 1,000 queries of one to three
// gloss words with random vectors.
Corpus& corpus() {
  static Corpus made = [] {
    Corpus c;
    VectorStoreOptions options;
    options.text_index_factory = quorvex::text::engine_text_index_factory();
    auto built = options.build();
    c.store = std::move(*built);
    if (auto enabled = c.store->enable_text_search(); !enabled) {
      c.skipped = enabled.error().message();
      return c;
    }
    const std::vector<std::string> docs = glosses();
    if (docs.empty()) {
      c.skipped = "no WordNet glosses under /usr/share/wordnet";
      return c;
    }
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::string id = fmt::format("g{}", i);
      (void)c.store->set_with_text(id, random_vector(rng), docs[i], Json{{"cat", i % 10}});
    }
    (void)c.store->flush();
    // One graph and no merge left running: a merge still building on the
    // pool would slow whichever benchmark it overlaps, and a merge finished
    // between two benchmarks would give them different graphs.
    (void)c.store->optimize();
    for (int q = 0; q < 1000; ++q) {
      const std::string& doc = docs[rng() % docs.size()];
      std::vector<std::string> words;
      std::string word;
      for (const char ch : doc) {
        if (std::isalpha(static_cast<unsigned char>(ch)) != 0) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!word.empty()) {
          words.push_back(std::move(word));
          word.clear();
        }
      }
      if (!word.empty()) words.push_back(word);
      if (words.empty()) words.push_back("entity");
      std::string text;
      const std::size_t n = 1 + rng() % 3;
      for (std::size_t w = 0; w < n; ++w) {
        if (w != 0) text.push_back(' ');
        text.append(words[rng() % words.size()]);
      }
      c.query_texts.push_back(text);
      c.query_vectors.push_back(random_vector(rng));
    }
    c.has_text = true;
    return c;
  }();
  return made;
}

const MetadataFilter& filter() {
  static const MetadataFilter f(MetadataFilter::Eq{"cat", 3U});
  return f;
}

void BM_SearchHybrid(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.has_text) return state.SkipWithError(c.skipped.c_str());
  const bool filtered = state.range(0) != 0;
  std::size_t q = 0;
  for (auto _ : state) {
    auto results = c.store->search_hybrid(c.query_vectors[q], c.query_texts[q], K,
                                          filtered ? std::optional(filter()) : std::nullopt, std::nullopt,
                                          std::nullopt);
    benchmark::DoNotOptimize(results);
    q = (q + 1) % c.query_texts.size();
  }
}
BENCHMARK(BM_SearchHybrid)->ArgName("filtered")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same work through the store's public steps.
void BM_SearchParts(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.has_text) return state.SkipWithError(c.skipped.c_str());
  const bool filtered = state.range(0) != 0;
  const std::size_t fetch = filtered ? 4 * K : 2 * K;
  std::size_t q = 0;
  for (auto _ : state) {
    std::vector<quorvex::text::VectorHit> vector_hits;
    if (filtered) {
      auto found = c.store->knn_search_with_filter_ef(c.query_vectors[q], fetch, filter(), 2 * fetch);
      for (auto& hit : *found) vector_hits.emplace_back(std::move(hit.id), hit.distance);
    } else {
      auto found = c.store->knn_search_ef(c.query_vectors[q], fetch, 2 * fetch);
      for (const auto& [slot, distance] : *found) {
        vector_hits.emplace_back(*c.store->records().get_id(static_cast<std::uint32_t>(slot)), distance);
      }
    }
    auto text_hits = c.store->search_text(c.query_texts[q], fetch);
    if (filtered) quorvex::store::filter_text_hits(c.store->records(), filter(), *text_hits);
    auto fused = quorvex::text::weighted_reciprocal_rank_fusion(std::move(vector_hits), std::move(*text_hits), K,
                                                                60, 0.5F);
    benchmark::DoNotOptimize(fused);
    q = (q + 1) % c.query_texts.size();
  }
}
BENCHMARK(BM_SearchParts)->ArgName("filtered")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Sizes and modification times of every file under a folder.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                  std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

struct DiskStore {
  fs::path dir;
  std::unique_ptr<VectorStore> store;
  DiskStore() {
    char pattern[] = "/tmp/quorvex-store-text-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    store = std::move(*VectorStore::open(dir / "db", quorvex::text::engine_text_index_factory()));
    std::mt19937 rng(11);
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < 5000; ++i) {
      items.push_back({fmt::format("r{}", i), random_vector(rng), Json{{"cat", i % 10}}});
    }
    (void)store->set_batch(items);
    (void)store->enable_text_search();
    (void)store->flush();
  }
  ~DiskStore() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

std::size_t files_touched = 0;

void BM_FlushNothingPending(benchmark::State& state) {
  DiskStore disk;
  const auto before = snapshot(disk.dir);
  for (auto _ : state) benchmark::DoNotOptimize(disk.store->flush());
  const auto after = snapshot(disk.dir);
  files_touched = 0;
  for (const auto& [path, stamp] : after) {
    const auto it = before.find(path);
    if (it == before.end() || it->second != stamp) ++files_touched;
  }
  files_touched += before.size() > after.size() ? before.size() - after.size() : 0;
}
BENCHMARK(BM_FlushNothingPending)->Unit(benchmark::kMicrosecond);

void BM_FlushAfterOneWrite(benchmark::State& state) {
  DiskStore disk;
  std::mt19937 rng(5);
  const bool with_text = disk.store->has_text_search();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("w{}", i++ % 100);
    if (with_text) {
      (void)disk.store->set_with_text(id, random_vector(rng), "a written gloss", Json::object());
    } else {
      (void)disk.store->set(id, random_vector(rng), Json::object());
    }
    benchmark::DoNotOptimize(disk.store->flush());
  }
  state.SetLabel(with_text ? "set_with_text + flush" : "set + flush (no text index)");
}
BENCHMARK(BM_FlushAfterOneWrite)->Unit(benchmark::kMillisecond)->Iterations(50);

using quorvex::bench::ratio;


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvex::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  const auto& cpu = reporter.cpu_seconds;
  std::printf("\nRatios and figures (targets in brackets):\n");
  if (corpus().has_text) {
    std::printf("  search_hybrid / its parts called separately, k 10    wall %.3f  CPU %.3f  [<= 1.05]\n",
                ratio(s, "BM_SearchHybrid/filtered:0", "BM_SearchParts/filtered:0"),
                ratio(cpu, "BM_SearchHybrid/filtered:0", "BM_SearchParts/filtered:0"));
    std::printf("  the same with a filter answered as a bitmap           wall %.3f  CPU %.3f  [<= 1.1]\n",
                ratio(s, "BM_SearchHybrid/filtered:1", "BM_SearchParts/filtered:1"),
                ratio(cpu, "BM_SearchHybrid/filtered:1", "BM_SearchParts/filtered:1"));
  } else {
    std::printf("  hybrid search: skipped (%s)\n", corpus().skipped.c_str());
  }
  const auto noop = s.find("BM_FlushNothingPending");
  if (noop != s.end()) {
    std::printf("  flush with nothing pending, 5,000 x 16                     %.2f us  [<= 20 us]\n",
                noop->second * 1e6);
    std::printf("  files touched by those flushes                             %zu  [0]\n", files_touched);
  }
  const auto one = s.find("BM_FlushAfterOneWrite/iterations:50");
  if (one != s.end()) {
    std::printf("  flush after one write                                      %.2f ms  [reported]\n",
                one->second * 1e3);
  }
  return 0;
}
