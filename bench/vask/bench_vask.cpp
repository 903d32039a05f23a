// Storage-file benchmarks, each measured against its peer in the same run:
//   BM_LoggedWrite       one logged write (append + fsync), p50 and p99, against
//                        Python's sqlite3 in WAL mode with synchronous=FULL, one
//                        INSERT of the same payload per transaction, in the same
//                        directory, the two run in alternating rounds.
//   BM_Checkpoint1M      a vectors-only checkpoint of 10k dirty rows (the
//                        newest slots) in a 1M x 128 store against a full
//                        checkpoint of it.
//   BM_Rewrite1M         a rewrite of 1M records with ~100-byte metadata
//                        against opening the result and reading its snapshot.
// Each reports its figures and the ratio as counters.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/vask/vask_file.h"
#include "src/vector/store/record_store.h"

extern char** environ;

namespace {

using namespace quorvex;
using namespace quorvex::vask;
using Clock = std::chrono::steady_clock;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vask-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

std::vector<float> vector_of(std::size_t dims, std::size_t seed) {
  std::vector<float> v(dims);
  for (std::size_t i = 0; i < dims; ++i) v[i] = static_cast<float>((seed * 31 + i * 7) % 1000) / 1000.0f;
  return v;
}

// ~100 bytes of compact JSON.
Json metadata_of(std::size_t i) {
  return Json{{"category", fmt::format("cat-{}", i % 17)},
              {"price", i % 1000},
              {"title", fmt::format("item number {:08} of the catalogue", i)},
              {"tags", Json::array({"a", "b"})}};
}

// Runs Python's sqlite3 over `count` single-INSERT transactions of a
// `payload_bytes` blob in `dir`, appending each transaction's latency in
// seconds to `out`; false when Python is not available. The database file
// is kept between calls, so later rounds continue the same WAL.
bool sqlite_latencies(const std::filesystem::path& dir, std::size_t payload_bytes, std::size_t count,
                      std::vector<double>& out) {
  const std::string script = R"PY(
import os, sqlite3, sys, time
path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS t (id TEXT, payload BLOB)")
payload = os.urandom(size)
lat = []
for i in range(count):
    t = time.perf_counter()
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (?, ?)", ("id-%d" % i, payload))
    db.execute("COMMIT")
    lat.append(time.perf_counter() - t)
print(" ".join(repr(x) for x in lat))
)PY";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = {"python3",          "-c", script, (dir / "peer.sqlite").string(),
                                   std::to_string(payload_bytes), std::to_string(count)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::size_t parsed = 0;
  const char* p = text.c_str();
  char* end = nullptr;
  for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
    out.push_back(v);
    ++parsed;
    p = end;
  }
  return parsed == count;
}

// Our writes and the peer's run in alternating rounds, so that both see the
// same disk: on a shared machine fsync latency drifts by an order of
// magnitude within seconds, and two back-to-back runs compare the drift.
void BM_LoggedWrite(benchmark::State& state) {
  constexpr std::size_t kWrites = 2000;
  constexpr std::size_t kRounds = 8;
  constexpr std::size_t kPerRound = kWrites / kRounds;
  BenchDir dir;
  auto vf = VaskFile::create(dir.path() / "db", 128);
  if (!vf) {
    state.SkipWithError(vf.error().to_string().c_str());
    return;
  }
  const std::vector<float> vector = vector_of(128, 1);
  const Json meta = metadata_of(1);
  const std::size_t payload = wal::insert_payload("id-0000", vector, meta.dump()).size();
  std::vector<double> latencies;
  std::vector<double> peer;
  latencies.reserve(kWrites);
  peer.reserve(kWrites);
  bool have_peer = true;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string id = fmt::format("id-{:04}", i++ % 10000);
    if (!vf->log_insert(id, vector, meta) || !vf->sync()) {
      state.SkipWithError("logged write failed");
      return;
    }
    latencies.push_back(seconds_since(start));
    if (have_peer && i % kPerRound == 0) {
      state.PauseTiming();
      have_peer = sqlite_latencies(dir.path(), payload, kPerRound, peer);
      state.ResumeTiming();
    }
  }
  const double p50 = percentile(latencies, 0.5);
  const double p99 = percentile(latencies, 0.99);
  state.counters["p50_us"] = p50 * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["payload_bytes"] = static_cast<double>(payload);
  if (have_peer && !peer.empty()) {
    const double peer_p50 = percentile(peer, 0.5);
    const double peer_p99 = percentile(peer, 0.99);
    state.counters["sqlite_p50_us"] = peer_p50 * 1e6;
    state.counters["sqlite_p99_us"] = peer_p99 * 1e6;
    state.counters["ratio_p50"] = p50 / peer_p50;
    state.counters["ratio_p99"] = p99 / peer_p99;
  }
}
BENCHMARK(BM_LoggedWrite)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Checkpoint1M(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kDims = 128;
  constexpr std::size_t kDirty = 10000;
  BenchDir dir;
  store::RecordStore records(kDims);
  for (std::size_t i = 0; i < count; ++i) {
    if (!records.set(fmt::format("id-{}", i), vector_of(kDims, i), std::nullopt)) {
      state.SkipWithError("record set failed");
      return;
    }
  }
  (void)records.take_dirty_slots();
  RecordSourceRef<store::RecordStore> source(records);
  auto vf = VaskFile::create(dir.path() / "db", kDims);
  if (!vf || !vf->checkpoint_full(source, {})) {
    state.SkipWithError("initial checkpoint failed");
    return;
  }
  // Writes always take new slots, so the rows a checkpoint patches are the
  // newest ones.
  RoaringBitmap dirty;
  dirty.add_range_closed(static_cast<std::uint32_t>(count - kDirty), static_cast<std::uint32_t>(count - 1));
  std::vector<double> full;
  std::vector<double> vectors_only;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!vf->checkpoint_full(source, {})) {
      state.SkipWithError("full checkpoint failed");
      return;
    }
    full.push_back(seconds_since(start));
    start = Clock::now();
    if (!vf->checkpoint_vectors_only(source, dirty)) {
      state.SkipWithError("vectors-only checkpoint failed");
      return;
    }
    vectors_only.push_back(seconds_since(start));
  }
  const double f = percentile(full, 0.5);
  const double v = percentile(vectors_only, 0.5);
  state.counters["full_ms"] = f * 1e3;
  state.counters["vectors_only_ms"] = v * 1e3;
  state.counters["speedup"] = f / v;
}
BENCHMARK(BM_Checkpoint1M)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Rewrite1M(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kDims = 16;
  BenchDir dir;
  store::RecordStore records(kDims);
  for (std::size_t i = 0; i < count; ++i) {
    if (!records.set(fmt::format("id-{}", i), vector_of(kDims, i), metadata_of(i))) {
      state.SkipWithError("record set failed");
      return;
    }
  }
  RecordSourceRef<store::RecordStore> source(records);
  std::vector<double> rewrite;
  std::vector<double> reopen;
  for (auto _ : state) {
    std::optional<VaskFile> vf;
    {
      auto created = VaskFile::create(dir.path() / "db", kDims);
      if (!created) {
        state.SkipWithError("create failed");
        return;
      }
      vf.emplace(std::move(*created));
    }
    auto start = Clock::now();
    if (!vf->write_vask_manifest(source, {})) {
      state.SkipWithError("rewrite failed");
      return;
    }
    rewrite.push_back(seconds_since(start));
    vf.reset();
    start = Clock::now();
    auto opened = VaskFile::open(dir.path() / "db");
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    const VaskSnapshot snap = opened->load_persisted_snapshot_with_live_slots(std::nullopt);
    benchmark::DoNotOptimize(snap.metadata.size());
    reopen.push_back(seconds_since(start));
  }
  const double w = percentile(rewrite, 0.5);
  const double o = percentile(reopen, 0.5);
  state.counters["rewrite_ms"] = w * 1e3;
  state.counters["open_snapshot_ms"] = o * 1e3;
  state.counters["open_over_rewrite"] = o / w;
}
BENCHMARK(BM_Rewrite1M)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
