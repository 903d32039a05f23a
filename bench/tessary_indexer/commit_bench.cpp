// The cost of an empty commit on disk: the segment updater's commit task
// (deletions applied to nothing, one folder sync, meta.json replaced
// atomically, a garbage collection, the merge search), against
//   - the bare durable write it is built on: one `sync_directory` plus one
//     `atomic_write` of the same meta.json bytes (target: commit <= 1.5x);
//   - a one-row SQLite transaction with synchronous=FULL in the same folder
//     (target: commit <= 1.0x).
// Text and hybrid searches commit first, so this sits on the search path.
// Also prints the fsync/fdatasync calls one commit makes (expect 3: the
// folder before, the temporary file, the folder after the rename), counted
// by wrapping both calls at link time. Each contender runs in turn, in this
// process, on a fresh folder under the given parent. Usage:
//   tessary_commit_bench [parent folder (default: .)] [commits (default 200)]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if defined(QUORVEX_BENCH_HAVE_SQLITE)
#include <sqlite3.h>
#endif

#include "tessary/src/directory/mmap_directory.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/segment_updater.h"

namespace {

std::atomic<long> g_syncs{0};

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __wrap_fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return __real_fsync(fd);
}
int __wrap_fdatasync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return __real_fdatasync(fd);
}
}

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

std::string fresh_folder(const std::string& parent, const char* name) {
  std::string pattern = parent + "/" + name + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

struct Timing {
  double seconds_per_op = 0;
  double syncs_per_op = 0;
};

Timing time_commits(const std::string& parent, int commits) {
  const std::string folder = fresh_folder(parent, "commit_bench_");
  auto index = Index::create_in_dir(folder, text_schema());
  if (!index) {
    std::fprintf(stderr, "index: %s\n", index.error().to_string().c_str());
    std::exit(1);
  }
  indexer::DeleteQueue queue;
  indexer::Stamper stamper(1);
  auto updater = indexer::SegmentUpdater::create(*index, stamper, queue.cursor());
  if (!updater) std::exit(1);
  const long syncs_before = g_syncs.load();
  const auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    auto committed = std::move(updater->schedule_commit(stamper.stamp(), std::nullopt)).wait();
    if (!committed) {
      std::fprintf(stderr, "commit: %s\n", committed.error().to_string().c_str());
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long syncs = g_syncs.load() - syncs_before;
  updater->kill();
  updater->shutdown();
  std::filesystem::remove_all(folder);
  return Timing{seconds / commits, static_cast<double>(syncs) / commits};
}

Timing time_bare_writes(const std::string& parent, int commits) {
  const std::string folder = fresh_folder(parent, "commit_bench_bare_");
  auto directory = MmapDirectory::open(folder);
  if (!directory) std::exit(1);
  IndexMeta meta = IndexMeta::with_schema(text_schema());
  auto text = serialize_index_meta(meta);
  if (!text) std::exit(1);
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  const long syncs_before = g_syncs.load();
  const auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    if (!directory->sync_directory() || !directory->atomic_write("meta.json", bytes)) std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long syncs = g_syncs.load() - syncs_before;
  std::filesystem::remove_all(folder);
  return Timing{seconds / commits, static_cast<double>(syncs) / commits};
}

#if defined(QUORVEX_BENCH_HAVE_SQLITE)
double time_sqlite(const std::string& parent, int commits) {
  const std::string folder = fresh_folder(parent, "commit_bench_sqlite_");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/bench.db").c_str(), &db) != SQLITE_OK) std::exit(1);
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES (?, 'row')", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    exec("BEGIN");
    sqlite3_bind_int(insert, 1, i);
    if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(insert);
    exec("COMMIT");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
  return seconds / commits;
}
#endif

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : ".";
  const int commits = argc > 2 ? std::atoi(argv[2]) : 200;
  constexpr int ROUNDS = 5;
  if (commits < ROUNDS) return 1;
  // The disk is shared and its latency drifts: the contenders take turns
  // in rounds, and each reports the median of its rounds.
  std::vector<double> bare, commit, sqlite;
  double commit_syncs = 0, bare_syncs = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const Timing b = time_bare_writes(parent, commits / ROUNDS);
    const Timing c = time_commits(parent, commits / ROUNDS);
    bare.push_back(b.seconds_per_op);
    commit.push_back(c.seconds_per_op);
    bare_syncs = b.syncs_per_op;
    commit_syncs = c.syncs_per_op;
#if defined(QUORVEX_BENCH_HAVE_SQLITE)
    sqlite.push_back(time_sqlite(parent, commits / ROUNDS));
#endif
  }
  const double commit_s = median(commit), bare_s = median(bare);
  std::printf("commits: %d in %d rounds, folder: %s\n", commits, ROUNDS, parent.c_str());
  std::printf("empty commit:                %8.3f ms, %.2f fsyncs per commit (expect 3)\n", commit_s * 1e3,
              commit_syncs);
  std::printf("sync_directory+atomic_write: %8.3f ms, %.2f fsyncs\n", bare_s * 1e3, bare_syncs);
  std::printf("commit / bare write: %.2fx (target <= 1.5)\n", commit_s / bare_s);
#if defined(QUORVEX_BENCH_HAVE_SQLITE)
  const double sqlite_s = median(sqlite);
  std::printf("sqlite one-row transaction (synchronous=FULL): %8.3f ms\n", sqlite_s * 1e3);
  std::printf("commit / sqlite transaction: %.2fx (target <= 1.0)\n", commit_s / sqlite_s);
#else
  std::printf("sqlite: not built (no SQLite library)\n");
#endif
  return 0;
}
