// tessary_search <corpus file> <query file> [docs per segment]
//
// Indexes the corpus (one document per line, field "body" with frequencies
// and norms) into an in-memory index, commits it and opens a reader; then,
// for each query (one term per line), takes the top 10 by BM25 through the
// searcher's pruned path and through the exhaustive path (every match
// scored, kept by the same top-n buffer). The query set is run once to warm
// up and once timed. Output, one line per query:
//   q <term> <document frequency> <pruned microseconds> <exhaustive microseconds> <same 0|1>
// then summary lines starting with '#': indexing time, commit + reload time,
// queries per second of both paths, and the ratio of the two on terms found
// in at least 5% of the documents.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/reader/index_reader.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;
using Hits = std::vector<collector::ScoredAddress>;

constexpr std::size_t TOP_K = 10;
const Field BODY = Field::from_field_id(0);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tessary_search: %s\n", message.c_str());
  std::exit(1);
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) die(fmt::format("cannot read {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

Schema body_schema() {
  SchemaBuilder b;
  b.add_text_field("body", TextOptions().set_indexing_options(
                               TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  return std::move(b).build();
}

SegmentMeta write_segment(const Index& index, const std::vector<std::string>& lines, std::size_t begin,
                          std::size_t end) {
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(MEMORY_BUDGET_NUM_BYTES_MAX, fresh);
  if (!writer) die(writer.error().to_string());
  for (std::size_t i = begin; i < end; ++i) {
    document::CompactDoc doc;
    doc.add_field_value(BODY, std::string_view(lines[i]));
    if (auto added = writer->add_document(indexer::AddOperation{i + 1, std::move(doc)}); !added) {
      die(added.error().to_string());
    }
  }
  if (auto done = std::move(*writer).finalize(); !done) die(done.error().to_string());
  return fresh.with_max_doc(static_cast<std::uint32_t>(end - begin)).meta();
}

Hits pruned(const Searcher& searcher, const query::TermQuery& query) {
  auto hits = searcher.search(query, collector::TopDocs::with_limit(TOP_K).order_by_score());
  if (!hits) die(hits.error().to_string());
  return std::move(*hits);
}

// Every match scored by the weight's plain walk, kept by the same buffer.
Hits exhaustive(const Searcher& searcher, const query::TermQuery& query) {
  auto weight =
      query.weight(query::EnableScoring::enabled_from_statistics_provider(searcher, &searcher, searcher.schema()));
  if (!weight) die(weight.error().to_string());
  collector::TopNComputer<DocAddress> merged(TOP_K);
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& reader = searcher.segment_reader(ord);
    collector::TopNComputer<DocId> top(TOP_K, reader.max_doc());
    const auto& alive = reader.alive_bitset();
    auto walked = (*weight)->for_each(reader, [&](DocId doc, query::Score score) {
      if (!alive || alive->is_alive(doc)) top.push(score, doc);
    });
    if (!walked) die(walked.error().to_string());
    for (const auto& d : std::move(top).into_vec()) merged.push(d.sort_key, DocAddress{ord, d.doc});
  }
  Hits hits;
  for (const auto& d : std::move(merged).into_sorted_vec()) hits.emplace_back(d.sort_key, d.doc);
  return hits;
}

template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: tessary_search <corpus file> <query file> [docs per segment]");
  const std::vector<std::string> corpus = read_lines(argv[1]);
  const std::vector<std::string> terms = read_lines(argv[2]);
  const std::size_t per_segment = argc > 3 ? std::stoul(argv[3]) : 1'000'000;

  const Index index = Index::create_in_ram(body_schema());
  auto start = Clock::now();
  std::vector<SegmentMeta> segments;
  for (std::size_t begin = 0; begin < corpus.size(); begin += per_segment) {
    segments.push_back(write_segment(index, corpus, begin, std::min(corpus.size(), begin + per_segment)));
  }
  const double index_seconds = seconds_since(start);

  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  if (!reader) die(reader.error().to_string());
  start = Clock::now();
  IndexMeta meta = IndexMeta::with_schema(index.schema());
  meta.segments = segments;
  meta.opstamp = corpus.size();
  if (auto saved = save_metas(meta, index.directory()); !saved) die(saved.error().to_string());
  if (auto reloaded = reader->reload(); !reloaded) die(reloaded.error().to_string());
  const double commit_reload_ms = seconds_since(start) * 1e3;
  const Searcher searcher = reader->searcher();

  std::vector<query::TermQuery> queries;
  std::vector<std::uint64_t> doc_freqs;
  for (const std::string& term : terms) {
    queries.emplace_back(Term::from_field_text(BODY, term), IndexRecordOption::WithFreqs);
    auto df = searcher.doc_freq(queries.back().term());
    if (!df) die(df.error().to_string());
    doc_freqs.push_back(*df);
  }
  for (const auto& q : queries) {  // warm-up
    static_cast<void>(pruned(searcher, q));
    static_cast<void>(exhaustive(searcher, q));
  }
  double pruned_total = 0, exhaustive_total = 0, pruned_frequent = 0, exhaustive_frequent = 0;
  std::size_t frequent = 0, different = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    Hits a, b;
    const double tp = time_us([&] { a = pruned(searcher, queries[i]); });
    const double te = time_us([&] { b = exhaustive(searcher, queries[i]); });
    const bool same = a == b;
    different += same ? 0 : 1;
    pruned_total += tp;
    exhaustive_total += te;
    if (doc_freqs[i] * 20 >= corpus.size()) {
      ++frequent;
      pruned_frequent += tp;
      exhaustive_frequent += te;
    }
    std::printf("q %s %llu %.2f %.2f %d\n", terms[i].c_str(), static_cast<unsigned long long>(doc_freqs[i]), tp, te,
                same ? 1 : 0);
  }
  std::printf("# documents %zu, segments %zu, indexed in %.2f s\n", corpus.size(), segments.size(), index_seconds);
  std::printf("# commit + reload %.2f ms\n", commit_reload_ms);
  std::printf("# pruned QPS %.0f, exhaustive QPS %.0f, results differing %zu of %zu\n",
              1e6 * static_cast<double>(queries.size()) / pruned_total,
              1e6 * static_cast<double>(queries.size()) / exhaustive_total, different, queries.size());
  if (frequent > 0) {
    std::printf("# terms in >= 5%% of documents: %zu, pruned %.1fx the exhaustive path [target >= 3x]\n", frequent,
                exhaustive_frequent / pruned_frequent);
  }
  return different == 0 ? 0 : 1;
}
