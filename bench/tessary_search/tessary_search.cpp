// tessary_search [--or | --and | --phrase] [--rounds N] <corpus file> <query file> [docs per segment]
//
// Indexes the corpus (one document per line, field "body" with frequencies
// and norms, and positions with --phrase) into an in-memory index, commits it
// and opens a reader; then, for each query, takes the top 10 by BM25 through
// the searcher's pruned path and through the exhaustive path (every match
// scored by the weight's plain walk, kept by the same top-n buffer). A query
// line is one term, or with --or / --and several terms joined as `Should` /
// `Must` clauses of a boolean query, or with --phrase a phrase as a user
// types it (`"a b"` or `"a b"~2`), converted once by the query parser before
// the timing. The query set is run once to warm up, then timed in three
// rounds (or N, for a profile that should see the searches rather than the
// indexing), each path a pass over the whole set; a query's time is its
// median.
// Output, one line per query:
//   q <terms joined by '+', then ~slop for a phrase> <largest document frequency> <pruned microseconds>
//     <exhaustive microseconds> <same 0|1|2> <top 10>
// (2: the same documents with scores a few float roundings apart, the two
// paths adding a document's term scores in a different order). The program
// fails when any top-10 differs beyond that. <top 10> is the pruned path's
// result as <line number from 0>:<score> pairs joined by ',' ('-' when
// empty), scores with the 9 digits that give back the exact float, so that
// a reference scorer can check them.
// then summary lines starting with '#': indexing time, commit + reload time,
// queries per second of both paths, and the ratio of the two (single terms:
// on terms found in at least 5% of the documents; boolean queries: the
// median of the per-query ratios, over all queries and per number of terms,
// and for phrases per slop too). With --or, a third timed pass runs the
// pruned walk with its threshold starting at the exhaustive path's tenth
// score (less a few roundings) instead of rising from the lowest: no
// collector can know more, so that row is the most any threshold policy
// can win; it is printed as "final threshold known" with its own medians.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/common/driver_io.h"
#include "tessary/query-grammar/occur.h"
#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/reader/index_reader.h"

namespace {

using namespace tessary;
using quorvex::bench::Clock;
using Hits = std::vector<collector::ScoredAddress>;

constexpr std::size_t TOP_K = 10;
constexpr int DEFAULT_ROUNDS = 3;
const Field BODY = Field::from_field_id(0);

using quorvex::bench::seconds_since;

constexpr const char* PROGRAM = "tessary_search";

[[noreturn]] void die(const std::string& message) { quorvex::bench::die(PROGRAM, message); }

std::vector<std::string> read_lines(const char* path) { return quorvex::bench::read_lines(PROGRAM, path); }

// Positions only where phrases need them, so the other modes index and
// search the same index as before.
Schema body_schema(bool with_positions) {
  SchemaBuilder b;
  const IndexRecordOption record =
      with_positions ? IndexRecordOption::WithFreqsAndPositions : IndexRecordOption::WithFreqs;
  b.add_text_field("body", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(record)));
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

// The words of a query line: for a phrase, what lies between the quotes.
std::vector<std::string> split_terms(std::string line) {
  if (const auto close = line.rfind('"'); close != std::string::npos) line.resize(close);
  std::replace(line.begin(), line.end(), '"', ' ');
  std::istringstream in(line);
  std::vector<std::string> terms;
  for (std::string term; in >> term;) terms.push_back(std::move(term));
  return terms;
}

// The slop a phrase line asks for ("~N" after the closing quote), 0 without.
std::string slop_suffix(const std::string& line) {
  const auto close = line.rfind('"');
  const auto tilde = line.find('~', close == std::string::npos ? 0 : close);
  return tilde == std::string::npos ? "~0" : line.substr(tilde);
}

bool is_phrase_mode(const char* mode) { return mode != nullptr && std::strcmp(mode, "--phrase") == 0; }

std::unique_ptr<query::Query> parse_phrase(const query::QueryParser& parser, const std::string& line) {
  auto parsed = parser.parse_query(line);
  if (!parsed) die(fmt::format("query {}: {}", line, parsed.error().to_string()));
  return std::move(*parsed);
}

// One term alone, or the terms as clauses of one boolean query.
std::unique_ptr<query::Query> make_query(const std::vector<std::string>& terms, const char* mode) {
  const auto term_query = [](const std::string& term) {
    return std::make_unique<query::TermQuery>(Term::from_field_text(BODY, term), IndexRecordOption::WithFreqs);
  };
  if (mode == nullptr) return term_query(terms.front());
  const auto occur = std::strcmp(mode, "--and") == 0 ? query_grammar::Occur::Must : query_grammar::Occur::Should;
  std::vector<query::BooleanQuery::Clause> clauses;
  for (const std::string& term : terms) clauses.emplace_back(occur, term_query(term));
  return std::make_unique<query::BooleanQuery>(std::move(clauses));
}

Hits pruned(const Searcher& searcher, const query::Query& query) {
  auto hits = searcher.search(query, collector::TopDocs::with_limit(TOP_K).order_by_score());
  if (!hits) die(hits.error().to_string());
  return std::move(*hits);
}

// The top ten of every segment walked by `walk(weight, reader, keep)`, where
// `keep(doc, score)` files a report and returns the segment's threshold so
// far; the segments' tops merged as the searcher merges them.
template <class Walk>
Hits top_of_each_segment(const Searcher& searcher, const query::Query& query, Walk&& walk) {
  auto weight =
      query.weight(query::EnableScoring::enabled_from_statistics_provider(searcher, &searcher, searcher.schema()));
  if (!weight) die(weight.error().to_string());
  collector::TopNComputer<DocAddress> merged(TOP_K);
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& reader = searcher.segment_reader(ord);
    collector::TopNComputer<DocId> top(TOP_K, reader.max_doc());
    const auto& alive = reader.alive_bitset();
    const auto keep = [&](DocId doc, query::Score score) {
      if (!alive || alive->is_alive(doc)) top.push(score, doc);
      return top.threshold();
    };
    auto walked = walk(**weight, reader, keep);
    if (!walked) die(walked.error().to_string());
    for (const auto& d : std::move(top).into_vec()) merged.push(d.sort_key, DocAddress{ord, d.doc});
  }
  Hits hits;
  for (const auto& d : std::move(merged).into_sorted_vec()) hits.emplace_back(d.sort_key, d.doc);
  return hits;
}

// Every match scored by the weight's plain walk, kept by the same buffer.
Hits exhaustive(const Searcher& searcher, const query::Query& query) {
  return top_of_each_segment(searcher, query, [](const auto& weight, const SegmentReader& reader, const auto& keep) {
    return weight.for_each(reader, [&](DocId doc, query::Score score) { (void)keep(doc, score); });
  });
}

// The pruned walk of every segment started at `threshold` and never below
// it, its reports kept by the same buffer as the exhaustive path's.
Hits pruned_from(const Searcher& searcher, const query::Query& query, query::Score threshold) {
  return top_of_each_segment(
      searcher, query, [threshold](const auto& weight, const SegmentReader& reader, const auto& keep) {
        return weight.for_each_pruning(threshold, reader, [&](DocId doc, query::Score score) {
          return std::max(threshold, keep(doc, score).value_or(threshold));
        });
      });
}

// A threshold a few float roundings below the tenth score of `hits`: the
// two paths may add a document's term scores in another order. The lowest
// finite value when fewer than ten documents match.
query::Score known_threshold(const Hits& hits) {
  if (hits.size() < TOP_K) return std::numeric_limits<query::Score>::lowest();
  const query::Score tenth = hits.back().first;
  return tenth - 8 * std::numeric_limits<query::Score>::epsilon() * std::abs(tenth);
}

// Scores position by position within a few float roundings, and every
// document placed differently (or only in one list) scored within roundings
// of what the other list holds there or at its cut-off: what two paths give
// when they add a document's term scores in a different order, near ties
// then swapping places or crossing the cut-off.
bool same_up_to_rounding(const Hits& a, const Hits& b) {
  if (a.size() != b.size()) return false;
  const auto close = [](query::Score x, query::Score y) {
    return std::abs(x - y) <= 4 * std::numeric_limits<query::Score>::epsilon() * std::max(std::abs(x), std::abs(y));
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!close(a[i].first, b[i].first)) return false;
  }
  const auto placed_alike = [&](const Hits& x, const Hits& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].second == y[i].second) continue;
      const auto other = std::find_if(y.begin(), y.end(), [&](const auto& h) { return h.second == x[i].second; });
      const query::Score there = other == y.end() ? y.back().first : other->first;
      if (!close(x[i].first, there)) return false;
    }
    return true;
  };
  return placed_alike(a, b) && placed_alike(b, a);
}

// `hits` as <line>:<score> pairs; `first_line` holds each segment's first
// corpus line, by segment ordinal.
std::string format_hits(const Hits& hits, const std::vector<std::size_t>& first_line) {
  std::string out;
  for (const auto& [score, address] : hits) {
    out += fmt::format("{}{}:{:.9g}", out.empty() ? "" : ",", first_line.at(address.segment_ord) + address.doc_id,
                       static_cast<double>(score));
  }
  return out.empty() ? "-" : out;
}

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = nullptr;
  int rounds = DEFAULT_ROUNDS;
  for (;;) {
    if (argc > 1 && (std::strcmp(argv[1], "--or") == 0 || std::strcmp(argv[1], "--and") == 0 ||
                     std::strcmp(argv[1], "--phrase") == 0)) {
      mode = argv[1];
      --argc;
      ++argv;
    } else if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[2]));
      argc -= 2;
      argv += 2;
    } else {
      break;
    }
  }
  if (argc < 3) {
    die("usage: tessary_search [--or | --and | --phrase] [--rounds N] <corpus file> <query file> [docs per segment]");
  }
  const std::vector<std::string> corpus = read_lines(argv[1]);
  const std::vector<std::string> lines = read_lines(argv[2]);
  const std::size_t per_segment = argc > 3 ? std::stoul(argv[3]) : 1'000'000;

  const bool phrases = is_phrase_mode(mode);
  const Index index = Index::create_in_ram(body_schema(phrases));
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
  // Segments are listed in the order they were written, each holding the
  // next lines of the corpus.
  std::vector<std::size_t> first_line;
  std::size_t lines_before = 0;
  for (const SegmentReader& segment : searcher.segment_readers()) {
    first_line.push_back(lines_before);
    lines_before += segment.max_doc();
  }

  const query::QueryParser parser = query::QueryParser::for_index(index, {BODY});
  std::vector<std::unique_ptr<query::Query>> queries;
  std::vector<std::string> labels;
  std::vector<std::uint64_t> doc_freqs;
  for (const std::string& line : lines) {
    const std::vector<std::string> terms = split_terms(line);
    if (terms.empty()) die("empty query line");
    queries.push_back(phrases ? parse_phrase(parser, line) : make_query(terms, mode));
    std::uint64_t largest = 0;
    std::string label;
    for (const std::string& term : terms) {
      auto df = searcher.doc_freq(Term::from_field_text(BODY, term));
      if (!df) die(df.error().to_string());
      largest = std::max(largest, *df);
      label += (label.empty() ? "" : "+") + term;
    }
    if (phrases) label += slop_suffix(line);
    labels.push_back(std::move(label));
    doc_freqs.push_back(largest);
  }
  for (const auto& q : queries) {  // warm-up
    static_cast<void>(pruned(searcher, *q));
    static_cast<void>(exhaustive(searcher, *q));
  }
  // Each path runs the whole query set in a pass of its own, the passes
  // alternating: a query timed right after the other path ran it would find
  // its postings in the processor's caches, which favours whichever path
  // comes second. A query's time is its median over the rounds, which also
  // drops a round the shared machine preempted.
  const std::size_t n = queries.size();
  std::vector<std::vector<double>> pruned_rounds(n), exhaustive_rounds(n), known_rounds(n);
  std::vector<Hits> pruned_hits(n), exhaustive_hits(n), known_hits(n);
  const bool or_mode = mode != nullptr && std::strcmp(mode, "--or") == 0;
  std::vector<query::Score> known(n);
  if (or_mode) {
    for (std::size_t i = 0; i < n; ++i) known[i] = known_threshold(exhaustive(searcher, *queries[i]));
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      pruned_rounds[i].push_back(time_us([&] { pruned_hits[i] = pruned(searcher, *queries[i]); }));
    }
    for (std::size_t i = 0; i < n; ++i) {
      exhaustive_rounds[i].push_back(time_us([&] { exhaustive_hits[i] = exhaustive(searcher, *queries[i]); }));
    }
    for (std::size_t i = 0; or_mode && i < n; ++i) {
      known_rounds[i].push_back(time_us([&] { known_hits[i] = pruned_from(searcher, *queries[i], known[i]); }));
    }
  }
  std::vector<double> ratios, known_ratios;
  double pruned_total = 0, exhaustive_total = 0, pruned_frequent = 0, exhaustive_frequent = 0;
  std::size_t frequent = 0, different = 0, rounded = 0, known_different = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Hits& a = pruned_hits[i];
    const Hits& b = exhaustive_hits[i];
    const double tp = median(pruned_rounds[i]);
    const double te = median(exhaustive_rounds[i]);
    ratios.push_back(te / tp);
    const int same = a == b ? 1 : same_up_to_rounding(a, b) ? 2 : 0;
    if (or_mode) {
      known_ratios.push_back(te / median(known_rounds[i]));
      known_different += known_hits[i] == b || same_up_to_rounding(known_hits[i], b) ? 0 : 1;
    }
    different += same == 0 ? 1 : 0;
    rounded += same == 2 ? 1 : 0;
    pruned_total += tp;
    exhaustive_total += te;
    if (doc_freqs[i] * 20 >= corpus.size()) {
      ++frequent;
      pruned_frequent += tp;
      exhaustive_frequent += te;
    }
    std::printf("q %s %llu %.2f %.2f %d %s\n", labels[i].c_str(), static_cast<unsigned long long>(doc_freqs[i]), tp,
                te, same, format_hits(a, first_line).c_str());
  }
  std::printf("# documents %zu, segments %zu, indexed in %.2f s\n", corpus.size(), segments.size(), index_seconds);
  std::printf("# commit + reload %.2f ms\n", commit_reload_ms);
  std::printf("# pruned QPS %.0f, exhaustive QPS %.0f, results differing %zu of %zu (%zu more only by score rounding)\n",
              1e6 * static_cast<double>(queries.size()) / pruned_total,
              1e6 * static_cast<double>(queries.size()) / exhaustive_total, different, queries.size(), rounded);
  if (mode != nullptr && !ratios.empty()) {
    // Per number of terms (and slop) as well: pruning pays off differently
    // with each.
    std::map<std::pair<std::size_t, std::string>, std::vector<double>> by_terms;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t terms = 1 + static_cast<std::size_t>(std::count(labels[i].begin(), labels[i].end(), '+'));
      const auto tilde = labels[i].rfind('~');
      by_terms[{terms, tilde == std::string::npos ? "" : ", slop " + labels[i].substr(tilde + 1)}].push_back(
          ratios[i]);
    }
    std::printf("# %s queries: median pruned / exhaustive speed-up %.2fx\n", mode + 2, median(ratios));
    for (const auto& [group, of_terms] : by_terms) {
      std::printf("# %s queries of %zu terms%s: median pruned / exhaustive speed-up %.2fx over %zu queries\n",
                  mode + 2, group.first, group.second.c_str(), median(of_terms), of_terms.size());
    }
    if (or_mode) {
      std::map<std::size_t, std::vector<double>> known_by_terms;
      for (std::size_t i = 0; i < n; ++i) {
        known_by_terms[1 + static_cast<std::size_t>(std::count(labels[i].begin(), labels[i].end(), '+'))].push_back(
            known_ratios[i]);
      }
      // The walk's own cost, apart from how fast its threshold rises: the
      // query whose pruned walk is slowest against the exhaustive one even
      // when started at its final threshold.
      std::size_t worst_known = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (known_ratios[i] < known_ratios[worst_known]) worst_known = i;
      }
      std::printf("# %s queries, final threshold known from the start: worst pruned / exhaustive time %.2fx (%s)\n",
                  mode + 2, 1.0 / known_ratios[worst_known], labels[worst_known].c_str());
      std::string per_terms;
      for (const auto& [terms, of_terms] : known_by_terms) {
        per_terms += fmt::format(", {} terms {:.2f}x", terms, median(of_terms));
      }
      std::printf(
          "# %s queries, final threshold known from the start: median pruned / exhaustive speed-up %.2fx%s; "
          "results differing %zu\n",
          mode + 2, median(known_ratios), per_terms.c_str(), known_different);
    }
  } else if (frequent > 0) {
    std::printf("# terms in >= 5%% of documents: %zu, pruned %.1fx the exhaustive path [target >= 3x]\n", frequent,
                exhaustive_frequent / pruned_frequent);
  }
  return different == 0 && known_different == 0 ? 0 : 1;
}
