// tessary_query_parser_search <corpus file> <query file>
//
// Indexes the corpus (one document per line) under the text index's schema:
// "id" (raw tokenizer, the line number, stored) and "text" (default
// tokenizer with positions), commits it and opens a reader. Then, over the
// query file (one user query per line, parsed with "text" as the default
// field), in five interleaved rounds after a warm-up:
//   - parse + convert: `QueryParser::parse_query` of every query;
//   - search: top 10 by BM25 of every parsed query;
//   - both: parse, convert and search each query in turn.
// Output: summary lines starting with '#' (the fastest round of each), with
// the parse share of the search time beside its target; the line
//   qps <parse + convert + search queries per second>
// is what the peer script compares against SQLite FTS5. Fails when a query
// does not parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/driver_io.h"
#include "src/common/debug_format.h"
#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/reader/index_reader.h"

namespace {

using namespace tessary;
using quorvex::bench::Clock;

constexpr std::size_t TOP_K = 10;
constexpr int ROUNDS = 5;
const Field ID = Field::from_field_id(0);
const Field TEXT = Field::from_field_id(1);

using quorvex::bench::seconds_since;

constexpr const char* PROGRAM = "tessary_query_parser_search";

[[noreturn]] void die(const std::string& message) { quorvex::bench::die(PROGRAM, message); }

std::vector<std::string> read_lines(const char* path) { return quorvex::bench::read_lines(PROGRAM, path); }

Schema text_index_schema() {
  SchemaBuilder b;
  b.add_text_field("id", TextOptions()
                             .set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_index_option(
                                 IndexRecordOption::Basic))
                             .set_stored());
  b.add_text_field("text", TextOptions().set_indexing_options(
                               TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  return std::move(b).build();
}

SegmentMeta write_segment(const Index& index, const std::vector<std::string>& lines) {
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(MEMORY_BUDGET_NUM_BYTES_MAX, fresh);
  if (!writer) die(writer.error().to_string());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    document::CompactDoc doc;
    const std::string id = std::to_string(i);
    doc.add_field_value(ID, std::string_view(id));
    doc.add_field_value(TEXT, std::string_view(lines[i]));
    if (auto added = writer->add_document(indexer::AddOperation{i + 1, std::move(doc)}); !added) {
      die(added.error().to_string());
    }
  }
  if (auto done = std::move(*writer).finalize(); !done) die(done.error().to_string());
  return fresh.with_max_doc(static_cast<std::uint32_t>(lines.size())).meta();
}

std::unique_ptr<query::Query> parse(const query::QueryParser& parser, const std::string& text) {
  auto query = parser.parse_query(text);
  if (!query) die(fmt::format("query {}: {}", quorvex::debug_str(text), query.error().to_string()));
  return std::move(*query);
}

std::size_t search(const Searcher& searcher, const query::Query& query) {
  auto hits = searcher.search(query, collector::TopDocs::with_limit(TOP_K).order_by_score());
  if (!hits) die(hits.error().to_string());
  return hits->size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: tessary_query_parser_search <corpus file> <query file>");
  const std::vector<std::string> corpus = read_lines(argv[1]);
  const std::vector<std::string> texts = read_lines(argv[2]);
  if (texts.empty()) die("no query");

  const Index index = Index::create_in_ram(text_index_schema());
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  if (!reader) die(reader.error().to_string());
  IndexMeta meta = IndexMeta::with_schema(index.schema());
  meta.segments = {write_segment(index, corpus)};
  meta.opstamp = corpus.size();
  if (auto saved = save_metas(meta, index.directory()); !saved) die(saved.error().to_string());
  if (auto reloaded = reader->reload(); !reloaded) die(reloaded.error().to_string());
  const Searcher searcher = reader->searcher();
  const query::QueryParser parser = query::QueryParser::for_index(index, {TEXT});

  std::vector<std::unique_ptr<query::Query>> queries;
  std::size_t hits = 0;
  for (const std::string& text : texts) queries.push_back(parse(parser, text));
  for (const auto& q : queries) hits += search(searcher, *q);  // warm-up

  double parse_s = std::numeric_limits<double>::infinity();
  double search_s = parse_s;
  double both_s = parse_s;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) queries[i] = parse(parser, texts[i]);
    parse_s = std::min(parse_s, seconds_since(start));
    start = Clock::now();
    for (const auto& q : queries) hits += search(searcher, *q);
    search_s = std::min(search_s, seconds_since(start));
    start = Clock::now();
    for (const std::string& text : texts) hits += search(searcher, *parse(parser, text));
    both_s = std::min(both_s, seconds_since(start));
  }
  const double n = static_cast<double>(texts.size());
  std::printf("# documents %zu, queries %zu, hits seen %zu\n", corpus.size(), texts.size(), hits);
  std::printf("# parse + convert: %.2f us per query, %.0f queries per second\n", 1e6 * parse_s / n, n / parse_s);
  std::printf("# search top %zu of the parsed queries: %.2f us per query, %.0f queries per second\n", TOP_K,
              1e6 * search_s / n, n / search_s);
  std::printf("# parse + convert / search = %.4f [target <= 0.05]\n", parse_s / search_s);
  std::printf("# parse + convert + search: %.0f queries per second\n", n / both_s);
  std::printf("qps %.1f\n", n / both_s);
  return 0;
}
