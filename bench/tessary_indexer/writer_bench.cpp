// The index writer end to end, the driver of bench/text_index_peers.py:
//   - indexes a corpus file (one document a line: id, a tab, the text)
//     through `IndexWriter` into a fresh on-disk index, once per run given
//     as workers@megabytes per worker, final commit included, and prints
//     the segments that commit holds. The default runs are 1@50, 2@50 and
//     2@25: the scaling is read at an equal budget per worker (a user who
//     adds a worker gives it its own arena), while 2@25 is the text index's
//     own 50,000,000 bytes split over two workers, whose segments close at
//     half the size and so leave merges running beside the indexing;
//   - counts the fsync/fdatasync calls of that final commit and of small
//     commits afterwards (100 documents each: segment files, meta.json and
//     the ".managed.json" rewrites of garbage collection), wrapped at link
//     time;
//   - times uncontended `add_document` (one caller, 5,000 documents, less
//     than the channel holds, one worker indexing meanwhile) against a bare
//     push of the same batches into a mutex-guarded deque, best of 20
//     rounds each (target: add_document <= 2x the push).
// Lines starting with "result " are read by the script. Usage:
//   tessary_writer_bench <corpus file> [parent folder (default .)] [runs (default 1@50,2@50,2@25)]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/writer_status.h"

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

constexpr int SMALL_COMMITS = 20;
constexpr int DOCS_PER_SMALL_COMMIT = 100;
constexpr std::size_t PUSHES_PER_ROUND = 5'000;
constexpr int PUSH_ROUNDS = 20;

// User and system time of every thread of the process so far, in seconds:
// on a shared machine, wall time over CPU time shows how much of a run
// waited for a core.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Doc {
  std::string id;
  std::string text;
};

std::vector<Doc> read_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<Doc> docs;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    docs.push_back(Doc{line.substr(0, tab), line.substr(tab + 1)});
  }
  return docs;
}

Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id",
                         TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  builder.add_text_field("text", TextOptions().set_indexing_options(
                                     TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(builder).build();
}

// Sized as the text index sizes its documents.
document::CompactDoc to_document(const Doc& doc) {
  document::CompactDoc out = document::CompactDoc::with_capacity(2, doc.id.size() + doc.text.size() + 10);
  out.add_field_value(Field(0), std::string_view(doc.id));
  out.add_field_value(Field(1), std::string_view(doc.text));
  return out;
}

std::string fresh_folder(const std::string& parent) {
  std::string pattern = parent + "/writer_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed under " + parent);
  return pattern;
}

struct Run {
  std::size_t workers = 1;
  std::size_t budget_per_worker = 50'000'000;
};

IndexWriter open_writer(const Index& index, const Run& run) {
  auto writer = index.writer_with_num_threads(run.workers, run.budget_per_worker);
  if (!writer) fail("writer: " + writer.error().to_string());
  return std::move(*writer);
}

void add(const IndexWriter& writer, const Doc& doc) {
  if (!writer.add_document(to_document(doc))) fail("add_document failed");
}

void commit(IndexWriter& writer) {
  auto committed = writer.commit();
  if (!committed) fail("commit: " + committed.error().to_string());
}

void index_corpus(const std::vector<Doc>& docs, const std::string& parent, const Run& run) {
  const std::size_t workers = run.workers;
  const std::size_t megabytes = run.budget_per_worker / 1'000'000;
  const std::string folder = fresh_folder(parent);
  auto index = Index::create_in_dir(folder, text_schema());
  if (!index) fail("index: " + index.error().to_string());
  double seconds = 0;
  double cpu_seconds = 0;
  long final_commit_syncs = 0;
  long small_commit_syncs = 0;
  {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    IndexWriter writer = open_writer(*index, run);
    for (const Doc& doc : docs) add(writer, doc);
    const long before = g_syncs.load();
    commit(writer);
    final_commit_syncs = g_syncs.load() - before;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
    if (auto metas = index->searchable_segment_metas()) {
      std::string sizes;
      for (const SegmentMeta& meta : *metas) {
        sizes.push_back(' ');
        sizes += std::to_string(meta.max_doc());
      }
      std::printf("workers %zu, %zu MB each: %zu segments after the final commit, documents:%s\n", workers,
                  megabytes, metas->size(), sizes.c_str());
    }

    const long small_before = g_syncs.load();
    for (int c = 0; c < SMALL_COMMITS; ++c) {
      for (int i = 0; i < DOCS_PER_SMALL_COMMIT; ++i) add(writer, docs[static_cast<std::size_t>(i)]);
      commit(writer);
    }
    small_commit_syncs = g_syncs.load() - small_before;
  }
  std::filesystem::remove_all(folder);
  std::printf("workers %zu, %zu MB each: %zu documents in %.2f s (%.2f s of CPU), %.0f documents/s; the final "
              "commit made %ld fsyncs, a commit of %d documents %.1f\n",
              workers, megabytes, docs.size(), seconds, cpu_seconds, static_cast<double>(docs.size()) / seconds,
              final_commit_syncs, DOCS_PER_SMALL_COMMIT, static_cast<double>(small_commit_syncs) / SMALL_COMMITS);
  std::printf("result run=%zu@%zu docs_per_second=%.1f\n", workers, megabytes,
              static_cast<double>(docs.size()) / seconds);
}

// Nanoseconds per call, best of the rounds: `add_document` of prebuilt
// documents, then the same batches pushed into a mutex-guarded deque.
std::pair<double, double> time_add_against_push(const std::vector<Doc>& docs) {
  const Index index = Index::create_in_ram(text_schema());
  IndexWriter writer = open_writer(index, Run{});
  const std::size_t n = std::min(PUSHES_PER_ROUND, docs.size());
  double best_add = 1e30, best_push = 1e30;
  for (int round = 0; round < PUSH_ROUNDS; ++round) {
    std::vector<document::CompactDoc> prebuilt;
    for (std::size_t i = 0; i < n; ++i) prebuilt.push_back(to_document(docs[i]));
    auto start = Clock::now();
    for (document::CompactDoc& doc : prebuilt) {
      if (!writer.add_document(std::move(doc))) fail("add_document failed");
    }
    best_add = std::min(best_add, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n);
    commit(writer);

    prebuilt.clear();
    for (std::size_t i = 0; i < n; ++i) prebuilt.push_back(to_document(docs[i]));
    std::mutex mutex;
    std::deque<indexer::OperationBatch> queue;
    Opstamp opstamp = 0;
    start = Clock::now();
    for (document::CompactDoc& doc : prebuilt) {
      indexer::OperationBatch batch;
      batch.push_back(indexer::AddOperation{opstamp++, std::move(doc)});
      std::lock_guard lock(mutex);
      queue.push_back(std::move(batch));
    }
    best_push = std::min(best_push, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n);
  }
  return {best_add, best_push};
}

// "1@50,2@50": workers, then megabytes of budget per worker.
std::vector<Run> parse_runs(const std::string& list) {
  std::vector<Run> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::size_t at = item.find('@');
    if (at == std::string::npos) fail("a run is workers@megabytes per worker, not " + item);
    out.push_back(Run{static_cast<std::size_t>(std::stoul(item.substr(0, at))),
                      static_cast<std::size_t>(std::stoul(item.substr(at + 1))) * 1'000'000});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: tessary_writer_bench <corpus file> [parent folder] [runs, e.g. 1@50,2@50]");
  const std::vector<Doc> docs = read_corpus(argv[1]);
  if (docs.empty()) fail("empty corpus");
  const std::string parent = argc > 2 ? argv[2] : ".";
  const std::vector<Run> runs = parse_runs(argc > 3 ? argv[3] : "1@50,2@50,2@25");
  for (const Run& run : runs) index_corpus(docs, parent, run);
  const auto [add_ns, push_ns] = time_add_against_push(docs);
  std::printf("uncontended add_document %.0f ns, mutex-and-deque push %.0f ns: %.2fx (target <= 2)\n", add_ns,
              push_ns, add_ns / push_ns);
  std::printf("result add_ns=%.1f push_ns=%.1f\n", add_ns, push_ns);
  return 0;
}
