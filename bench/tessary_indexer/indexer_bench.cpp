// Indexing throughput of one segment writer: N synthetic documents (an id
// and about 30 tokens from a skewed 100,000-word vocabulary) into one
// segment on the RAM directory, finalize included, against
//   - a plain builder, std::unordered_map<std::string, std::vector<uint32_t>>
//     over the same tokens (documents per second and peak memory growth);
//   - SQLite's FTS5 in memory, in one transaction (documents per second);
// and the writer's own `mem_usage` against the measured memory growth.
// Each contender runs once, in this process, one after the other; memory is
// the resident set sampled every 10,000 documents, from a base taken after
// freed heap memory went back to the system. Usage:
//   tessary_indexer_bench [num_docs]   (default 1,000,000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#if defined(QUORVEX_BENCH_HAVE_SQLITE)
#include <sqlite3.h>
#endif

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_writer.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr std::size_t VOCABULARY = 100'000;
constexpr std::size_t SAMPLE_EVERY = 10'000;

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Gives freed heap memory back to the system first, so that one
// contender's growth is not hidden by memory an earlier one freed.
std::size_t settled_rss_bytes() {
  malloc_trim(0);
  return rss_bytes();
}

struct Corpus {
  std::vector<std::string> words;
  // Per document: the id and the token ids.
  std::vector<std::vector<std::uint32_t>> docs;

  explicit Corpus(std::size_t num_docs) {
    std::mt19937_64 rng(7);
    const char* const letters = "abcdefghijklmnopqrstuvwxyz";
    words.reserve(VOCABULARY);
    for (std::size_t i = 0; i < VOCABULARY; ++i) {
      std::string w;
      for (std::size_t n = i; ; n /= 26) {
        w.push_back(letters[n % 26]);
        if (n < 26) break;
      }
      w += "x";  // never a number, so every tokenizer keeps it whole
      words.push_back(std::move(w));
    }
    // Zipf-like skew: rank r drawn with weight 1 / (r + 1).
    std::vector<double> cumulative(VOCABULARY);
    double sum = 0;
    for (std::size_t r = 0; r < VOCABULARY; ++r) cumulative[r] = (sum += 1.0 / static_cast<double>(r + 1));
    std::uniform_real_distribution<double> unit(0, sum);
    std::uniform_int_distribution<int> length(25, 35);
    docs.resize(num_docs);
    for (auto& doc : docs) {
      doc.resize(static_cast<std::size_t>(length(rng)));
      for (auto& t : doc) {
        t = static_cast<std::uint32_t>(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                                       cumulative.begin());
        if (t >= VOCABULARY) t = VOCABULARY - 1;
      }
    }
  }

  std::string text(std::size_t d) const {
    std::string out;
    for (const std::uint32_t t : docs[d]) {
      if (!out.empty()) out.push_back(' ');
      out += words[t];
    }
    return out;
  }
};

struct Run {
  double seconds = 0;
  std::size_t peak_growth = 0;
  std::size_t final_growth = 0;
  std::size_t mem_usage = 0;
};

Run run_segment_writer(const Corpus& corpus) {
  SchemaBuilder builder;
  const Field id = builder.add_text_field(
      "id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  const Field text = builder.add_text_field(
      "text", TextOptions().set_indexing_options(
                  TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  const Index index = Index::create_in_ram(std::move(builder).build());
  Run run;
  const std::size_t base = settled_rss_bytes();
  const auto start = Clock::now();
  auto writer = indexer::SegmentWriter::for_segment(std::size_t{1} << 31, index.new_segment());
  if (!writer) std::abort();
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    document::CompactDoc doc;
    const std::string id_text = "doc" + std::to_string(d);
    doc.add_field_value(id, std::string_view(id_text));
    const std::string body = corpus.text(d);
    doc.add_field_value(text, std::string_view(body));
    if (!writer->add_document(indexer::AddOperation{d, std::move(doc)})) std::abort();
    if (d % SAMPLE_EVERY == 0) run.peak_growth = std::max(run.peak_growth, rss_bytes() - base);
  }
  run.mem_usage = writer->mem_usage();
  run.final_growth = rss_bytes() - base;
  run.peak_growth = std::max(run.peak_growth, run.final_growth);
  if (!std::move(*writer).finalize()) std::abort();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_growth = std::max(run.peak_growth, rss_bytes() - base);
  return run;
}

Run run_plain_map(const Corpus& corpus) {
  Run run;
  const std::size_t base = settled_rss_bytes();
  const auto start = Clock::now();
  std::unordered_map<std::string, std::vector<std::uint32_t>> index;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    index["doc" + std::to_string(d)].push_back(static_cast<std::uint32_t>(d));
    for (const std::uint32_t t : corpus.docs[d]) {
      auto& list = index[corpus.words[t]];
      if (list.empty() || list.back() != d) list.push_back(static_cast<std::uint32_t>(d));
    }
    if (d % SAMPLE_EVERY == 0) run.peak_growth = std::max(run.peak_growth, rss_bytes() - base);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_growth = std::max(run.peak_growth, rss_bytes() - base);
  if (index.size() < 2) std::abort();  // keeps the work observable
  return run;
}

#if defined(QUORVEX_BENCH_HAVE_SQLITE)
Run run_sqlite_fts5(const Corpus& corpus) {
  Run run;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(id, body)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "FTS5 unavailable: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return run;
  }
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, body) VALUES (?, ?)", -1, &insert, nullptr);
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const std::string id = "doc" + std::to_string(d);
    const std::string body = corpus.text(d);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return run;
}
#endif

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t num_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const Corpus corpus(num_docs);
  const double n = static_cast<double>(num_docs);

  const Run plain = run_plain_map(corpus);
  const Run writer = run_segment_writer(corpus);
  std::printf("documents: %zu\n", num_docs);
  std::printf("segment writer:  %10.0f docs/s, peak growth %8.1f MiB\n", n / writer.seconds, mib(writer.peak_growth));
  std::printf("plain map:       %10.0f docs/s, peak growth %8.1f MiB\n", n / plain.seconds, mib(plain.peak_growth));
  std::printf("writer / plain map: speed %.2fx (target >= 1.0), peak memory %.2fx (target <= 0.5)\n",
              plain.seconds / writer.seconds,
              static_cast<double>(writer.peak_growth) / static_cast<double>(std::max<std::size_t>(plain.peak_growth, 1)));
#if defined(QUORVEX_BENCH_HAVE_SQLITE)
  const Run fts5 = run_sqlite_fts5(corpus);
  if (fts5.seconds > 0) {
    std::printf("sqlite fts5:     %10.0f docs/s\n", n / fts5.seconds);
    std::printf("writer / fts5: speed %.2fx (target >= 3)\n", fts5.seconds / writer.seconds);
  }
#else
  std::printf("sqlite fts5: not built (no SQLite library)\n");
#endif
  std::printf("mem_usage before finalize %.1f MiB, measured growth %.1f MiB: ratio %.2f (expect within 10%%)\n",
              mib(writer.mem_usage), mib(writer.final_growth),
              static_cast<double>(writer.mem_usage) / static_cast<double>(std::max<std::size_t>(writer.final_growth, 1)));
  return 0;
}
