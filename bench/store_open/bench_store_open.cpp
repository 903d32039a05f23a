// Reopening a store.
//
// Data: seeded clustered vectors of 128 values, written under the system's
// temporary directory and removed at the end. `--open_n=K` sets the size of
// the saved store (default 200,000), `--replay_n=K` the number of logged
// writes (default 100,000).
//
// Open against rebuild: a store of open_n records is built with one batch
// and flushed; then `VectorStore::open` maps the saved segment set, against
// the same open with the segment directory moved away, which rebuilds the
// index from the records in parallel. Target: the mapped open at least 20×
// faster.
//
// Replay against rebuild: replay_n InsertNode entries are appended to a new
// store's log (synced once). The replay of the open (records from the
// storage file, then the log applied) is timed on its own, against a
// parallel index build over the replayed records. Target: at most 0.2×.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/vask/vask_file.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"

namespace {

using namespace quorvex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t D = 128;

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(std::string_view what, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(message.size()), message.data());
  std::exit(1);
}

// Seconds of one open of `path`; the store is dropped outside the timing.
double time_open(const fs::path& path, bool expect_frozen) {
  const auto start = Clock::now();
  auto store = store::VectorStore::open(path);
  const double elapsed = seconds_since(start);
  if (!store) fail("open", store.error().message());
  const auto view = (*store)->published_view();
  if (view == nullptr || (view->frozen_count() > 0) != expect_frozen) {
    fail("open", expect_frozen ? "the saved set was not loaded" : "the index was not rebuilt");
  }
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double open_against_rebuild(const fs::path& dir, std::size_t n) {
  const fs::path path = dir / "saved";
  {
    const auto vectors = make_vectors(n, 1);
    auto store = store::VectorStore::open(path);
    if (!store) fail("create", store.error().message());
    std::vector<store::BatchItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back({fmt::format("v{}", i), store::Vector{vectors[i]}, Json::object()});
    const auto start = Clock::now();
    if (auto r = (*store)->set_batch(items); !r) fail("set_batch", r.error().message());
    if (auto r = (*store)->flush(); !r) fail("flush", r.error().message());
    std::printf("saved store: %zu x %zu built and flushed in %.2f s\n", n, D, seconds_since(start));
  }
  std::vector<double> mapped;
  for (int i = 0; i < 5; ++i) mapped.push_back(time_open(path, true));
  const fs::path segments = store::segments_dir_for(path);
  const fs::path aside = dir / "segments.aside";
  fs::rename(segments, aside);
  std::vector<double> rebuilt;
  for (int i = 0; i < 2; ++i) rebuilt.push_back(time_open(path, false));
  fs::rename(aside, segments);
  const double m = median(mapped);
  const double r = median(rebuilt);
  std::printf("open, segments mapped:  %.4f s (median of 5)\n", m);
  std::printf("open, index rebuilt:    %.4f s (median of 2)\n", r);
  return r / m;
}

double replay_against_rebuild(const fs::path& dir, std::size_t n) {
  const fs::path path = dir / "logged";
  const auto vectors = make_vectors(n, 2);
  {
    auto file = vask::VaskFile::create(path, static_cast<std::uint32_t>(D));
    if (!file) fail("create", file.error().to_string());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = file->log_insert(fmt::format("w{}", i), vectors[i], Json{{"i", i}}); !r) {
        fail("log_insert", r.error().message);
      }
    }
    if (auto r = file->sync(); !r) fail("sync", r.error().message);
  }

  auto file = vask::VaskFile::open(path);
  if (!file) fail("open", file.error().to_string());
  const auto start = Clock::now();
  auto context = store::load_recovery_context(*file);
  if (!context) fail("recovery context", context.error().message());
  store::RecordStore records(store::build_initial_records(context->snapshot, context->dimensions));
  auto replay = store::replay_wal_into_records(records, *file, context->slim_wal_epoch, context->slim_snapshot_loaded);
  const double replay_seconds = seconds_since(start);
  if (!replay) fail("replay", replay.error().message());
  if (records.len() != n) fail("replay", "not every logged write came back");

  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = 0; s < records.slot_count(); ++s) slots.push_back(s);
  hnsw::SegmentConfig config = hnsw::SegmentConfig::create(D);
  const auto build_start = Clock::now();
  auto built = records.with_vectors_by_slots(
      slots, [&](std::span<const std::uint32_t> gathered, std::span<const std::span<const float>> refs) {
        return hnsw::SegmentManager::build_parallel_with_slots_from_refs(config, refs, gathered);
      });
  const double build_seconds = seconds_since(build_start);
  if (!built) fail("build", built.error().to_string());

  std::printf("replay of %zu logged writes: %.4f s\n", n, replay_seconds);
  std::printf("parallel build of those records: %.4f s\n", build_seconds);
  return replay_seconds / build_seconds;
}

std::size_t flag(int argc, char** argv, std::string_view name, std::size_t fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::strtoull(arg.data() + name.size() + 1, nullptr, 10);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t open_n = flag(argc, argv, "--open_n", 200'000);
  const std::size_t replay_n = flag(argc, argv, "--replay_n", 100'000);
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvex_bench_store_open_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double open_ratio = open_against_rebuild(dir, open_n);
  const double replay_ratio = replay_against_rebuild(dir, replay_n);
  fs::remove_all(dir);
  std::printf("\nratio rebuild / mapped open: %.1fx (target >= 20x)\n", open_ratio);
  std::printf("ratio replay / rebuild:      %.3fx (target <= 0.2x)\n", replay_ratio);
  return 0;
}
