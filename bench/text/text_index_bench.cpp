// text_index_bench <corpus file> <query file> <work folder> <results file>
// text_index_bench --index-only <corpus file> <work folder> [runs]
//
// The store's text index end to end, driven by bench/text_search_peers.py:
//   - indexing: every corpus line (one document; id = its line number) through
//     `index_document`, then one `commit`, into a new index in
//     <work folder>/index (with the time of the calls and of the commit
//     apart);
//   - search: every query line through `search` with k = 10 (trim, parse,
//     collect, id loading), against the searcher's own search of the same
//     queries parsed beforehand, without id loading, over the same segments;
//     three interleaved timed passes of each after a warm-up, the fastest
//     kept;
//   - commit + reload after one document, 20 times.
// The top 10 of every query go to the results file, one line per query:
//   <query number>\t<id> <score as a float's 9 digits>...
// With --index-only, only the indexing runs, `runs` times (default 1), each
// into a new index, and prints its "# index" lines (with the number of
// segments the commit published).
// The writer starts as many indexing threads as its budget and this
// program's processor set allow ("# index_threads"): run it under taskset to
// choose.
// Summary lines on standard output start with '#'. The program fails when a
// search fails or the two paths disagree on a query's top 10.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench/common/driver_io.h"
#include "src/text/engine/engine_text_index.h"
#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/reader/index_reader.h"

namespace {

using quorvex::bench::Clock;
using quorvex::text::EngineTextIndex;
using quorvex::text::TextHit;

constexpr std::uint64_t TOP_K = 10;
constexpr int TIMED_PASSES = 3;

using quorvex::bench::seconds_since;

constexpr const char* PROGRAM = "text_index_bench";

[[noreturn]] void die(const std::string& message) { quorvex::bench::die(PROGRAM, message); }

std::vector<std::string> read_lines(const char* path) { return quorvex::bench::read_lines(PROGRAM, path); }

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The writer's indexing threads alive now, counted by their names (Linux
// keeps the first 15 bytes): the figure the writer chose from its budget and
// the processors this program may run on.
std::size_t indexing_threads() {
  const std::string prefix = std::string(tessary::indexer::WORKER_THREAD_NAME_PREFIX).substr(0, 15);
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

// The segments the commit published: one per indexing thread when each
// thread's share of the budget holds its documents, more when the threads
// closed segments early (fewer when merges joined them meanwhile).
std::size_t committed_segments(const std::filesystem::path& dir) {
  auto index = tessary::Index::open_in_dir(dir.string());
  if (!index) die(index.error().to_string());
  auto metas = index->searchable_segment_metas();
  if (!metas) die(metas.error().to_string());
  return metas->size();
}

std::unique_ptr<EngineTextIndex> build_index(const std::filesystem::path& dir, const std::vector<std::string>& docs) {
  std::filesystem::remove_all(dir);
  auto opened = EngineTextIndex::open(dir);
  if (!opened) die(opened.error().message());
  std::unique_ptr<EngineTextIndex> index = std::move(*opened);
  const double cpu_start = process_cpu_seconds();
  const double caller_cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (auto added = index->index_document(std::to_string(i), docs[i]); !added) die(added.error().message());
  }
  const double queued = seconds_since(start);
  const double caller_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller_cpu_start;
  if (auto committed = index->commit(); !committed) die(committed.error().message());
  const double seconds = seconds_since(start);
  std::printf("# index %zu %.6f\n", docs.size(), seconds);
  // Where the time went: the calls themselves, then the commit (which waits
  // for the workers to finish what is queued, then writes the segment).
  std::printf("# index_calls_commit %.6f %.6f\n", queued, seconds - queued);
  // The processor time of every thread of the process meanwhile: on a
  // shared machine, what other programs take of the wall time is not ours.
  std::printf("# index_cpu %.6f\n", process_cpu_seconds() - cpu_start);
  // The calling thread's share of it, up to the commit: with the workers on
  // other processors, what bounds the rate of the calls.
  std::printf("# index_caller_cpu %.6f\n", caller_cpu);
  std::printf("# index_threads %zu\n", indexing_threads());
  std::printf("# index_segments %zu\n", committed_segments(dir));
  return index;
}

std::vector<std::vector<TextHit>> search_all(const EngineTextIndex& index, const std::vector<std::string>& queries) {
  std::vector<std::vector<TextHit>> results;
  results.reserve(queries.size());
  for (const std::string& q : queries) {
    auto hits = index.search(q, TOP_K);
    if (!hits) die(fmt::format("{}: {}", q, hits.error().message()));
    results.push_back(std::move(*hits));
  }
  return results;
}

using Scored = std::vector<tessary::collector::ScoredAddress>;

std::vector<Scored> search_parsed(const tessary::Searcher& searcher,
                                  const std::vector<std::unique_ptr<tessary::query::Query>>& parsed) {
  std::vector<Scored> results;
  results.reserve(parsed.size());
  const auto collector = tessary::collector::TopDocs::with_limit(TOP_K).order_by_score();
  for (const auto& query : parsed) {
    auto top = searcher.search(*query, collector);
    if (!top) die(top.error().to_string());
    results.push_back(std::move(*top));
  }
  return results;
}

void write_results(const char* path, const std::vector<std::vector<TextHit>>& results) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) die(fmt::format("cannot write {}", path));
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::fprintf(out, "%zu\t", i);
    for (const TextHit& hit : results[i]) std::fprintf(out, "%s %.9g ", hit.id.c_str(), static_cast<double>(hit.score));
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

}  // namespace

int index_only(int argc, char** argv) {
  if (argc < 4 || argc > 5) die("usage: text_index_bench --index-only <corpus file> <work folder> [runs]");
  const std::vector<std::string> docs = read_lines(argv[2]);
  const std::filesystem::path dir = std::filesystem::path(argv[3]) / "index";
  const int runs = argc == 5 ? std::atoi(argv[4]) : 1;
  for (int run = 0; run < runs; ++run) {
    build_index(dir, docs).reset();
    std::filesystem::remove_all(dir);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--index-only") return index_only(argc, argv);
  if (argc != 5) die("usage: text_index_bench <corpus file> <query file> <work folder> <results file>");
  const std::vector<std::string> docs = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const std::filesystem::path dir = std::filesystem::path(argv[3]) / "index";
  std::unique_ptr<EngineTextIndex> index = build_index(dir, docs);

  // The same committed segments, read by a plain engine reader.
  auto engine_index = tessary::Index::open_in_dir(dir.string());
  if (!engine_index) die(engine_index.error().to_string());
  auto reader = engine_index->reader_builder().reload_policy(tessary::ReloadPolicy::Manual).try_into();
  if (!reader) die(reader.error().to_string());
  const tessary::Searcher searcher = reader->searcher();
  const auto parser = tessary::query::QueryParser::for_index(*engine_index, {tessary::Field::from_field_id(1)});
  std::vector<std::unique_ptr<tessary::query::Query>> parsed;
  for (const std::string& q : queries) {
    auto query = parser.parse_query(q);
    if (!query) die(fmt::format("{}: {}", q, query.error().to_string()));
    parsed.push_back(std::move(*query));
  }

  const std::vector<std::vector<TextHit>> results = search_all(*index, queries);
  const std::vector<Scored> engine_results = search_parsed(searcher, parsed);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    bool same = results[i].size() == engine_results[i].size();
    for (std::size_t j = 0; same && j < results[i].size(); ++j) {
      same = results[i][j].score == engine_results[i][j].first;
    }
    if (!same) die(fmt::format("the two paths disagree on query {}: {}", i, queries[i]));
  }
  write_results(argv[4], results);

  double end_to_end = 1e300;
  double preparsed = 1e300;
  for (int pass = 0; pass < TIMED_PASSES; ++pass) {
    auto start = Clock::now();
    (void)search_all(*index, queries);
    end_to_end = std::min(end_to_end, seconds_since(start));
    start = Clock::now();
    (void)search_parsed(searcher, parsed);
    preparsed = std::min(preparsed, seconds_since(start));
  }
  std::printf("# search_qps %.1f\n", static_cast<double>(queries.size()) / end_to_end);
  std::printf("# preparsed_qps %.1f\n", static_cast<double>(queries.size()) / preparsed);
  std::printf("# search_over_preparsed %.3f\n", end_to_end / preparsed);

  std::vector<double> commit_ms;
  for (int i = 0; i < 20; ++i) {
    if (auto added = index->index_document(fmt::format("extra{}", i), "one more document"); !added) {
      die(added.error().message());
    }
    const auto start = Clock::now();
    if (auto committed = index->commit(); !committed) die(committed.error().message());
    commit_ms.push_back(seconds_since(start) * 1e3);
  }
  std::sort(commit_ms.begin(), commit_ms.end());
  std::printf("# commit_reload_ms %.3f %.3f %.3f\n", commit_ms.front(), commit_ms[commit_ms.size() / 2],
              commit_ms.back());
  index.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
