// Segment files and the segment set on disk.
//
// Data: N × 128 seeded clustered vectors (N = 1,000,000; `--segfiles_n=K`
// sets another count), generated in memory, saved under the system's
// temporary directory and removed at the end.
//
// Open against rebuild: the vectors as 10 frozen segments, saved once; then
// `SegmentManager::load_mmap` of the set (the open) against a parallel build
// of the same vectors (what a store does without usable segment files), in
// the same run. The resident set size is read before and after the open:
// node areas are mapped, not copied, so it grows far less than their size.
//
// Incremental save: after the set is saved, one more frozen segment of
// N / 10 vectors is added and the set saved again; the bytes of the files
// that save wrote (new inodes) are compared with the set's total size.
//
// Insert latency: single inserts into the mutable segment while a background
// merge of 8 frozen segments of 10,000 vectors runs, against the same
// inserts with no merge; the p99 of both.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/segment_manager.h"

namespace {

using namespace quorvex::hnsw;
using Clock = std::chrono::steady_clock;

constexpr std::size_t D = 128;
// Must be final before the first benchmark runs: `vectors()` and `ensure_saved_set()` read it once
// and keep what they made from it.
std::size_t N = 1'000'000;
// Filled while the benchmarks run and read by `main` for the summary. Holds both the short keys
// the benchmarks set themselves and the full benchmark names that Recorder adds.
std::map<std::string, double> RESULTS;

// The generator is seeded and drawn from in a fixed order, so equal arguments give equal rows
// within a run; the callers pass different seeds to get different data.
std::vector<std::vector<float>> make_vectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.15f);
  std::vector<std::vector<float>> centres(64, std::vector<float>(D));
  for (auto& c : centres) {
    for (float& x : c) x = centre(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(D));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (std::size_t i = 0; i < D; ++i) v[i] = c[i] + spread(rng);
  }
  return out;
}

// Generated on the first call and shared, so the saved set and the rebuild hold the same rows.
// Both callers fetch it before their timed work starts.
const std::vector<std::vector<float>>& vectors() {
  static const auto v = make_vectors(N, 1);
  return v;
}

// The process id keeps concurrent runs apart. Every save, load and the final removal goes through
// this one path.
std::filesystem::path work_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvex_bench_segfiles_" + std::to_string(::getpid()));
  return dir;
}

// Keeps merging out of the saved set, so that the ten batches are not folded together before the
// save.
MergePolicy no_merges() {
  MergePolicy p;
  p.enabled = false;
  return p;
}

// Inserts rows first … first+count−1 of `data`, using the row number as the slot: first 20,000 and
// count 10,000 fill slots 20,000 to 29,999. `data` needs at least first+count rows, and the spans
// only point into it, so it must stay unchanged during the call.
void add_batch(SegmentManager& m, std::size_t first, std::size_t count,
               const std::vector<std::vector<float>>& data) {
  std::vector<std::span<const float>> refs(data.begin() + first, data.begin() + first + count);
  std::vector<std::uint32_t> slots(count);
  for (std::size_t i = 0; i < count; ++i) slots[i] = static_cast<std::uint32_t>(first + i);
  if (!m.insert_batch_parallel_from_refs(refs, slots)) std::abort();
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  // The second field of statm is the resident size in pages, hence the multiplication by the page
  // size: 1,000 pages of 4,096 bytes are 4,096,000 bytes. If the file can't be read the result is
  // 0.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Maps each file name to its inode and size. Comparing two such listings shows which files a save
// replaced, even where the name stayed the same.
std::map<std::string, std::pair<ino_t, std::uintmax_t>> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::pair<ino_t, std::uintmax_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().filename().string()] = {st.st_ino, static_cast<std::uintmax_t>(st.st_size)};
  }
  return out;
}

// Saves the set of N vectors in 10 segments once.
void ensure_saved_set() {
  // Several benchmarks call this, and any of them may be filtered out on the command line, so
  // whichever runs first does the work.
  static bool done = false;
  if (done) return;
  done = true;
  const auto& data = vectors();
  SegmentManager m = SegmentManager::with_merge_policy(SegmentConfig::create(D), no_merges()).value();
  // With N = 1,000,000, batch s = 3 covers rows 300,000 to 399,999.
  for (std::size_t s = 0; s < 10; ++s) add_batch(m, s * (N / 10), N / 10, data);
  if (!m.save(work_dir())) std::abort();
}

void BM_OpenSavedSet(benchmark::State& state) {
  ensure_saved_set();
  double rss_growth = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    auto loaded = SegmentManager::load_mmap(work_dir());
    if (!loaded) std::abort();
    // Both readings become doubles before the subtraction, so a resident set that shrank gives a
    // negative number instead of wrapping round. Each iteration overwrites the last, and the final
    // one is reported.
    rss_growth = static_cast<double>(resident_bytes()) - static_cast<double>(before);
    benchmark::DoNotOptimize(loaded->len());
  }
  std::size_t node_area = 0;
  {
    // A second open, after the timed loop, only to add up the size of the node areas; the block
    // releases it before the counters are set.
    auto loaded = SegmentManager::load_mmap(work_dir());
    for (const auto& s : loaded->published_frozen_snapshot().segments) {
      node_area += s->index().storage().record_bytes().size();
    }
  }
  state.counters["rss_growth_MiB"] = rss_growth / (1 << 20);
  state.counters["node_area_MiB"] = static_cast<double>(node_area) / (1 << 20);
  RESULTS["rss_growth"] = rss_growth;
  RESULTS["node_area"] = static_cast<double>(node_area);
}

void BM_ParallelRebuild(benchmark::State& state) {
  const auto& data = vectors();
  // The spans and slots are prepared outside the loop, so the time covers the build and not the
  // set-up.
  const std::vector<std::span<const float>> refs(data.begin(), data.end());
  std::vector<std::uint32_t> slots(N);
  for (std::size_t i = 0; i < N; ++i) slots[i] = static_cast<std::uint32_t>(i);
  for (auto _ : state) {
    auto m = SegmentManager::build_parallel_with_slots_from_refs(SegmentConfig::create(D), refs,
                                                                 slots);
    if (!m) std::abort();
    benchmark::DoNotOptimize(m->len());
  }
}

void BM_IncrementalSave(benchmark::State& state) {
  ensure_saved_set();
  for (auto _ : state) {
    // Only the save itself is timed; loading the set, making and inserting the extra batch and
    // listing the directory all happen with the timer paused.
    state.PauseTiming();
    auto loaded = SegmentManager::load_mmap(work_dir());
    if (!loaded) std::abort();
    const auto extra = make_vectors(N / 10, 2);
    add_batch(*loaded, 0, N / 10, extra);
    // Has to be taken after the batch is added and before the save, as the baseline for what the
    // save writes.
    const auto before = files_of(work_dir());
    state.ResumeTiming();
    if (!loaded->save(work_dir())) std::abort();
    state.PauseTiming();
    const auto after = files_of(work_dir());
    std::uintmax_t written = 0;
    std::uintmax_t total = 0;
    std::size_t files = 0;
    for (const auto& [name, info] : after) {
      total += info.second;
      const auto it = before.find(name);
      // A file counts as written if its name is new or its inode changed. If `a` keeps its inode
      // and `b` appears, only the size of `b` is added to `written`, while `total` gets both.
      if (it == before.end() || it->second.first != info.first) {
        written += info.second;
        ++files;
      }
    }
    RESULTS["save_written"] = static_cast<double>(written);
    RESULTS["save_total"] = static_cast<double>(total);
    RESULTS["save_files"] = static_cast<double>(files);
    state.counters["files_written"] = static_cast<double>(files);
    state.counters["bytes_ratio"] = static_cast<double>(written) / static_cast<double>(total);
    // The library stops the timer itself when the loop ends, so it must be running again by then.
    state.ResumeTiming();
  }
}

// Returns the 99th percentile, in microseconds, of 2,000 single inserts made after eight segments
// of 10,000 rows are in place. The policy is the only difference between the two cases.
double insert_p99(bool with_merge) {
  constexpr std::size_t SEGMENT = 10'000;
  // Static, so the idle and the merging run insert identical rows.
  static const auto data = make_vectors(8 * SEGMENT + 2000, 3);
  MergePolicy policy;
  policy.enabled = with_merge;
  SegmentManager m = SegmentManager::with_merge_policy(SegmentConfig::create(D), policy).value();
  for (std::size_t s = 0; s < 8; ++s) add_batch(m, s * SEGMENT, SEGMENT, data);
  // Without a merge under way the run would measure the idle case under the wrong name, so it
  // stops here.
  if (with_merge && !m.has_pending_merge()) std::abort();
  std::vector<double> latencies;
  for (std::size_t i = 8 * SEGMENT; i < data.size(); ++i) {
    const auto start = Clock::now();
    if (!m.insert_with_slot(data[i], static_cast<std::uint32_t>(i))) std::abort();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (void)m.complete_pending_merge(true);
  std::sort(latencies.begin(), latencies.end());
  // For 2,000 latencies this is index 1,980 of the sorted list, which leaves 19 slower inserts
  // above it.
  return latencies[latencies.size() * 99 / 100];
}

// The benchmark's own time also includes building the eight segments, so the figure to read is the
// `p99_us` counter.
void BM_InsertP99(benchmark::State& state, bool with_merge) {
  double p99 = 0;
  for (auto _ : state) p99 = insert_p99(with_merge);
  state.counters["p99_us"] = p99;
  RESULTS[with_merge ? "p99_merge" : "p99_idle"] = p99;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The adjusted time is per iteration and in the unit the benchmark was registered with.
      // `main` prints it as milliseconds, so the registrations there must keep that unit.
      RESULTS[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Matches by prefix because the library appends the run settings to the registered name, as in
// `BM_OpenSavedSet/iterations:3/real_time`. Returns 0 for a benchmark that was filtered out, which
// the ratios in `main` check for.
double find(const std::string& prefix) {
  for (const auto& [name, value] : RESULTS) {
    if (name.rfind(prefix, 0) == 0) return value;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--segfiles_n=", 13) == 0) {
      N = std::stoul(argv[i] + 13);
      // Closes the gap left by the flag, moving the terminating null pointer too: with argc 3 and
      // i 1, two pointers move, argv[2] and the null.
      std::memmove(argv + i, argv + i + 1, sizeof(char*) * static_cast<std::size_t>(argc - i));
      --argc;
      // The next argument now sits at this index, so it must be looked at again.
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_OpenSavedSet", BM_OpenSavedSet)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ParallelRebuild", BM_ParallelRebuild)
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  // Registered after the open benchmark because it saves an additional segment into the shared
  // directory; run earlier, it would change the set whose opening is measured.
  benchmark::RegisterBenchmark("BM_IncrementalSave", BM_IncrementalSave)
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("BM_InsertP99/idle", [](benchmark::State& s) {
    BM_InsertP99(s, false);
  })->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("BM_InsertP99/during_merge", [](benchmark::State& s) {
    BM_InsertP99(s, true);
  })->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  Recorder reporter;
  // Fills RESULTS; everything printed below depends on it having finished.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double open = find("BM_OpenSavedSet");
  const double rebuild = find("BM_ParallelRebuild");
  std::printf("N = %zu x %zu\n", N, D);
  std::printf("open %.1f ms, parallel rebuild %.1f ms: open %.1fx faster\n", open, rebuild,
              open > 0 ? rebuild / open : 0.0);
  std::printf("resident set growth at open %.1f MiB for a node area of %.1f MiB\n",
              RESULTS["rss_growth"] / (1 << 20), RESULTS["node_area"] / (1 << 20));
  std::printf("incremental save wrote %.0f files, %.1f MiB of %.1f MiB (ratio %.3f)\n",
              RESULTS["save_files"], RESULTS["save_written"] / (1 << 20),
              RESULTS["save_total"] / (1 << 20),
              RESULTS["save_total"] > 0 ? RESULTS["save_written"] / RESULTS["save_total"] : 0.0);
  std::printf("insert p99: %.1f us idle, %.1f us during a merge (ratio %.2f)\n",
              RESULTS["p99_idle"], RESULTS["p99_merge"],
              RESULTS["p99_idle"] > 0 ? RESULTS["p99_merge"] / RESULTS["p99_idle"] : 0.0);
  // With an error code the removal does not throw, so a failed clean-up does not change the
  // outcome of the run.
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  benchmark::Shutdown();
  return 0;
}
