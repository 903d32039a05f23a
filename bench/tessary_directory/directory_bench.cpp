// Costs of the on-disk engine directory.
//
// get_file_handle: a hit (the file is still mapped by a live handle) against
// a miss (open, fstat, mmap). Managed files: 2,000 files of 1 KB written
// through the managed directory (registry rewrite with a folder sync per
// file, footer, fdatasync) against raw open/write/fdatasync/close, and the
// registry rewrites alone, to show their share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tessary/src/directory/managed_directory.h"
#include "tessary/src/directory/mmap_directory.h"

namespace tessary {
namespace {

// Times directory operations against cheaper or simpler counterparts and turns the results into
// ratios. Each benchmark works in its own ScratchDir, so no files carry over from one to another.
// The batch benchmarks do NUM_FILES operations per iteration, which lets one time be divided by
// another directly. RatioReporter collects times by benchmark name during the runs, and main looks
// them up by those names afterwards.
constexpr int NUM_FILES = 2000;
constexpr std::size_t FILE_SIZE = 1024;

// Owns one temporary folder for the lifetime of the object. The benchmarks declare it ahead of
// their directory objects, so reverse destruction order drops those before the folder is deleted.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so it needs a writable
    // buffer. The copied range carries no terminator, hence the extra '\0'.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_GetFileHandleHit(benchmark::State& state) {
  ScratchDir dir;
  auto directory = MmapDirectory::open(dir.path());
  std::vector<std::uint8_t> content(64 * 1024, 7);
  (void)directory->atomic_write("seg.idx", content);
  // Keeps the file mapped for the whole loop. Without it, dropping `handle` at the end of each
  // pass would leave no live handle, and this would measure the miss instead.
  auto pinned = directory->get_file_handle("seg.idx");
  for (auto _ : state) {
    auto handle = directory->get_file_handle("seg.idx");
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_GetFileHandleHit);

void BM_GetFileHandleMiss(benchmark::State& state) {
  ScratchDir dir;
  auto directory = MmapDirectory::open(dir.path());
  std::vector<std::uint8_t> content(64 * 1024, 7);
  (void)directory->atomic_write("seg.idx", content);
  for (auto _ : state) {
    // Dropped at once, so the next lookup finds a dead entry and maps again.
    auto handle = directory->get_file_handle("seg.idx");
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_GetFileHandleMiss);

void BM_ManagedWrite2000Files(benchmark::State& state) {
  const std::vector<std::uint8_t> content(FILE_SIZE, 'x');
  // One iteration: the folder is set up before the timed loop.
  ScratchDir dir;
  auto inner = MmapDirectory::open(dir.path());
  auto managed = ManagedDirectory::wrap(inner->box_clone());
  for (auto _ : state) {
    for (int i = 0; i < NUM_FILES; ++i) {
      auto writer = managed->open_write("seg" + std::to_string(i) + ".idx");
      (void)writer->write_all(content);
      (void)TerminatingWrite::terminate(std::move(*writer));
    }
  }
}
BENCHMARK(BM_ManagedWrite2000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RawWrite2000Files(benchmark::State& state) {
  const std::vector<std::uint8_t> content(FILE_SIZE, 'x');
  ScratchDir dir;
  for (auto _ : state) {
    for (int i = 0; i < NUM_FILES; ++i) {
      const std::string path = dir.path() + "/seg" + std::to_string(i) + ".idx";
      // O_EXCL refuses a name that already exists, so the loop body can run only once per folder;
      // the registration below fixes the count at one iteration.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      benchmark::DoNotOptimize(::write(fd, content.data(), content.size()));
      ::fdatasync(fd);
      ::close(fd);
    }
  }
}
BENCHMARK(BM_RawWrite2000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

// Registers the names that BM_ManagedWrite2000Files uses but writes no file contents, which
// isolates the registry's part of that cost.
void BM_RegistryRewritesFor2000Files(benchmark::State& state) {
  ScratchDir dir;
  auto inner = MmapDirectory::open(dir.path());
  auto managed = ManagedDirectory::wrap(inner->box_clone());
  for (auto _ : state) {
    for (int i = 0; i < NUM_FILES; ++i) {
      (void)managed->register_file_as_managed("seg" + std::to_string(i) + ".idx");
    }
  }
}
BENCHMARK(BM_RegistryRewritesFor2000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FolderSyncs2000(benchmark::State& state) {
  ScratchDir dir;
  auto directory = MmapDirectory::open(dir.path());
  for (auto _ : state) {
    for (int i = 0; i < NUM_FILES; ++i) (void)directory->sync_directory();
  }
}
BENCHMARK(BM_FolderSyncs2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the console output and the fastest real time per iteration of each
// benchmark (over --benchmark_repetitions), to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and stddev as runs;
      // these are not timings of a single repetition and must not enter the minimum. The zero
      // check protects the division below.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // The accumulated time is in seconds whatever display unit a benchmark chose, so results
      // stay comparable: 2 s over 1,000 iterations gives 0.002.
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto [slot, fresh] = seconds.try_emplace(run.benchmark_name(), t);
      // try_emplace stores t only for a new name; a repetition then replaces it only when faster.
      // Times of 3.1, 2.8 and 3.0 leave 2.8.
      if (!fresh && t < slot->second) slot->second = t;
    }
  }
  // Returns 0 when either benchmark has no recorded time, for instance because --benchmark_filter
  // left it out, so a printed zero can mean "not run".
  [[nodiscard]] double ratio(const std::string& a, const std::string& b) const {
    const auto ia = seconds.find(a);
    const auto ib = seconds.find(b);
    if (ia == seconds.end() || ib == seconds.end() || ib->second == 0) return 0;
    return ia->second / ib->second;
  }

  std::map<std::string, double> seconds;
};

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Iterations(1) makes the library append "/iterations:1" to the reported name. The lookup is by
  // exact string, so a changed registration needs the same change here.
  const std::string managed = "BM_ManagedWrite2000Files/iterations:1";
  std::printf("\nRatios (targets in brackets):\n");
  std::printf("  get_file_handle hit / miss            %.3f  [<= 0.05]\n",
              reporter.ratio("BM_GetFileHandleHit", "BM_GetFileHandleMiss"));
  std::printf("  managed / raw, 2000 files of 1 KB     %.2f  [expected <= 4]\n",
              reporter.ratio(managed, "BM_RawWrite2000Files/iterations:1"));
  // The managed time is the denominator here: 1.2 s of registry rewrites against 3 s of managed
  // writes prints 0.40.
  std::printf("  share of registry rewrites in managed %.2f\n",
              reporter.ratio("BM_RegistryRewritesFor2000Files/iterations:1", managed));
  std::printf("  share of folder syncs in managed      %.2f\n", reporter.ratio("BM_FolderSyncs2000/iterations:1", managed));
  return 0;
}
