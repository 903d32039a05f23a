// Phrase, phrase prefix, term set and dictionary range queries over the
// WordNet glosses of Debian's wordnet-base (one segment of glosses, one of
// long documents made of 40 glosses each), each against the query it
// refines or replaces:
// - phrases of the most frequent 2- and 3-word sequences at slop 0 and 2,
//   top 10 by BM25, against the AND query of the same terms;
// - a phrase ending in a one-letter prefix (50 expansions) against the
//   two-term phrase it was cut from;
// - a set of 100 terms, counted, against a boolean query of the same 100
//   unscored term queries;
// - a range over 1,000 dictionary terms, counted, against the union of
//   those terms' queries.
// Sets and ranges are checked to count what their peers count before
// timing. Without wordnet-base installed these benchmarks report an error
// and measure nothing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "bench/tessary_query/bench_ratios.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/inverted_index_range_weight.h"
#include "tessary/src/query/phrase_prefix_query.h"
#include "tessary/src/query/phrase_query.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/query/term_set_query.h"

// Named, so that the files of this program can share one unity build.
namespace phrase_bench {
namespace {

using namespace tessary;
using namespace tessary::query;
using query_grammar::Occur;

// Reads the four files in a fixed order and keeps the text after the separator. A file that cannot
// be opened gives no lines and no error, so without any of the files the result is empty, which
// corpus() turns into a null pointer.
std::vector<std::string> glosses() {
  std::vector<std::string> out;
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(fmt::format("/usr/share/wordnet/data.{}", part));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("  ")) continue;  // the licence header
      const auto bar = line.find(" | ");
      // The separator is three characters long, so the gloss starts at bar + 3: in "x | a tree"
      // bar is 1 and the text from position 4 is "a tree". Lines without a separator are dropped.
      if (bar != std::string::npos) out.push_back(line.substr(bar + 3));
    }
  }
  return out;
}

// Lowercased alphanumeric runs, as the default tokenizer splits ASCII text.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    // The cast is needed because isalnum and tolower are undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string is valid but its content is unspecified, so it is emptied explicitly
      // before the next word is collected.
      word.clear();
    }
  }
  // A text that ends in a word has no separator after it to push that word, so the last one is
  // flushed here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Supplies BM25 with figures summed over all the readers instead of one segment's own. A term then
// weighs the same in both segments, and top10() can compare their scores against one threshold.
class Statistics final : public scoring::Bm25StatisticsProvider {
 public:
  explicit Statistics(const std::vector<SegmentReader>& readers) : readers_(readers) {}
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field field) const override {
    std::uint64_t total = 0;
    for (const SegmentReader& r : readers_) {
      ASSIGN_OR_RETURN(auto inverted, r.inverted_index(field));
      total += inverted->total_num_tokens();
    }
    return total;
  }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override {
    std::uint64_t total = 0;
    // max_doc() serves as the document count, which fits here because the segments are written
    // once and nothing is deleted from them.
    for (const SegmentReader& r : readers_) total += r.max_doc();
    return total;
  }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term& term) const override {
    std::uint64_t total = 0;
    for (const SegmentReader& r : readers_) {
      ASSIGN_OR_RETURN(auto inverted, r.inverted_index(term.field()));
      ASSIGN_OR_RETURN(const std::uint32_t df, inverted->doc_freq(term));
      total += df;
    }
    return total;
  }

 private:
  // Held by reference, so the vector must outlive this object and stay at the same address. Corpus
  // sees to both: it sits behind a unique_ptr, and its statistics member is declared after readers
  // and so is destroyed first.
  const std::vector<SegmentReader>& readers_;
};

struct Corpus {
  Index index;
  Field body;
  std::vector<SegmentReader> readers;
  std::unique_ptr<Statistics> statistics;
  std::vector<std::vector<std::string>> bigrams;   // most frequent first
  std::vector<std::vector<std::string>> trigrams;  // most frequent first
  std::vector<std::string> set_terms;              // 100 terms
  std::string range_lower, range_upper;            // 1,000 terms between them, both included
  std::vector<std::string> range_terms;
};

// Writes one new segment with a document per text, in order, so that document i holds texts[i]. A
// failure at any step aborts, since a partial corpus would make the timings meaningless.
Segment write(const Index& index, Field body, const std::vector<std::string>& texts) {
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(500'000'000, fresh);
  if (!writer) std::abort();
  Opstamp opstamp = 1;
  for (const std::string& text : texts) {
    document::CompactDoc doc;
    doc.add_field_value(body, std::string_view(text));
    if (!writer->add_document(indexer::AddOperation{opstamp++, std::move(doc)})) std::abort();
  }
  if (!std::move(*writer).finalize()) std::abort();
  // The document count is known only once the texts are written, so the segment handed back is
  // derived from the fresh one with that count set.
  return fresh.with_max_doc(static_cast<std::uint32_t>(texts.size()));
}

// Builds the corpus on the first call and returns the same pointer afterwards, or null when no
// glosses were found. The benchmarks call it ahead of their timed loop, so the build is not
// measured. The helpers below dereference the result unchecked, so a benchmark must test it before
// using them.
const Corpus* corpus() {
  static const std::unique_ptr<Corpus> c = []() -> std::unique_ptr<Corpus> {
    std::vector<std::string> texts = glosses();
    if (texts.empty()) return nullptr;
    std::vector<std::string> long_docs;
    // Only full groups of 40 become long documents: 100 glosses give two, and the last 20 are left
    // out of that segment.
    for (std::size_t i = 0; i + 40 <= texts.size(); i += 40) {
      std::string doc;
      // The added space keeps the last word of one gloss from fusing with the first word of the
      // next.
      for (std::size_t k = i; k < i + 40; ++k) doc += texts[k] + " ";
      long_docs.push_back(std::move(doc));
    }
    SchemaBuilder b;
    const Field body = b.add_text_field(
        "body", TextOptions().set_indexing_options(
                    TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
    auto out = std::make_unique<Corpus>(Corpus{Index::create_in_ram(std::move(b).build()), body, {}, nullptr, {}, {}, {}, {}, {}, {}});
    // The order fixes the segment numbers that top10() packs into its hits: the glosses are
    // segment 0 and the long documents segment 1.
    for (const auto* part : {&texts, &long_docs}) {
      auto reader = SegmentReader::open(write(out->index, body, *part));
      if (!reader) std::abort();
      out->readers.push_back(std::move(*reader));
    }
    // Created only now because it must refer to the vector inside the heap-allocated Corpus, not
    // to the temporary that Corpus was moved from.
    out->statistics = std::make_unique<Statistics>(out->readers);

    std::map<std::vector<std::string>, std::size_t> counts2, counts3;
    std::map<std::string, std::size_t> words;
    // Counting runs over the glosses alone, so no counted sequence spans two of them. The gloss "a
    // b a b" adds 2 to the pair (a, b), 1 to (b, a), and 1 each to the triples (a, b, a) and (b,
    // a, b).
    for (const std::string& text : texts) {
      const auto w = words_of(text);
      for (std::size_t i = 0; i < w.size(); ++i) {
        ++words[w[i]];
        if (i + 1 < w.size()) ++counts2[{w[i], w[i + 1]}];
        if (i + 2 < w.size()) ++counts3[{w[i], w[i + 1], w[i + 2]}];
      }
    }
    const auto top = [](const auto& counts, std::size_t n) {
      std::vector<std::pair<std::size_t, std::vector<std::string>>> v;
      for (const auto& [k, count] : counts) v.emplace_back(count, k);
      // The map yields its keys in lexicographic order and the stable sort keeps that order among
      // equal counts, so the same input selects the same phrases on each run.
      std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      std::vector<std::vector<std::string>> out;
      for (std::size_t i = 0; i < n && i < v.size(); ++i) out.push_back(v[i].second);
      return out;
    };
    out->bigrams = top(counts2, 5);
    out->trigrams = top(counts3, 5);
    // 100 terms of middling frequency, and 1,000 consecutive dictionary terms.
    std::vector<std::string> dictionary;
    // The map is sorted, so neighbours in this vector are also neighbours in byte order. The range
    // below relies on that to cover exactly the terms it lists.
    for (const auto& [word, count] : words) dictionary.push_back(word);
    // The pick goes by alphabetical position, not by count. A stride of 397 spreads the terms over
    // the dictionary and the modulo wraps it: with 30,000 words, i = 75 takes index 29,775 and i =
    // 76 takes 30,172 - 30,000 = 172.
    for (std::size_t i = 0; i < 100; ++i) out->set_terms.push_back(dictionary[(i * 397) % dictionary.size()]);
    // Starting a third of the way in, 30,000 words would give the indices 10,000 to 10,999. The
    // first and last of them become the inclusive bounds.
    const std::size_t start = dictionary.size() / 3;
    out->range_terms.assign(dictionary.begin() + static_cast<std::ptrdiff_t>(start),
                            dictionary.begin() + static_cast<std::ptrdiff_t>(start + 1000));
    out->range_lower = out->range_terms.front();
    out->range_upper = out->range_terms.back();
    return out;
  }();
  return c.get();
}

// Scoring draws on the corpus-wide statistics, which live until the program exits, so weights
// built with this may keep using them.
EnableScoring scored() {
  return EnableScoring::enabled_from_statistics_provider(*corpus()->statistics, nullptr, corpus()->index.schema());
}
EnableScoring unscored() { return EnableScoring::disabled_from_schema(corpus()->index.schema()); }

// Callers pass a temporary query that is destroyed at the end of their statement, so the returned
// weight has to work without it. An error is printed before aborting, because a benchmark of a
// query that cannot be built has nothing to time.
std::unique_ptr<Weight> weight_of(const Query& query, const EnableScoring& enable) {
  auto weight = query.weight(enable);
  if (!weight) {
    std::fprintf(stderr, "weight: %s\n", weight.error().to_string().c_str());
    std::abort();
  }
  return std::move(*weight);
}

// The best 10 (score, segment, doc) over every segment, as a top-k
// collector gathers them: each segment's pruning walk starts from the
// threshold the earlier ones left.
std::vector<std::pair<Score, std::uint64_t>> top10(const Weight& weight) {
  using Hit = std::pair<Score, std::uint64_t>;
  // With std::greater the smallest hit is on top, so the one to drop is at hand once an eleventh
  // arrives.
  std::priority_queue<Hit, std::vector<Hit>, std::greater<>> heap;
  Score threshold = std::numeric_limits<Score>::lowest();
  for (std::size_t s = 0; s < corpus()->readers.size(); ++s) {
    auto done = weight.for_each_pruning(threshold, corpus()->readers[s], [&](DocId doc, Score score) {
      // Segment and document share one integer, with the segment in the upper 32 bits: document 5
      // of segment 1 becomes 4,294,967,301. Among equal scores the hit with the lower number is
      // therefore dropped first.
      heap.emplace(score, (std::uint64_t{s} << 32) | doc);
      if (heap.size() > 10) heap.pop();
      // Until ten hits are held the threshold stays at the lowest score, so nothing is pruned too
      // early. From then on it is the tenth best score, and returning it tells the walk what a
      // document must beat.
      if (heap.size() == 10) threshold = heap.top().first;
      return threshold;
    });
    if (!done) std::abort();
  }
  std::vector<Hit> out;
  // Popping a min-heap gives the hits from worst to best, so the best one ends up last.
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  return out;
}

// Adds up the matches of both segments. A word found in a single gloss can thus count twice, once
// for the gloss and once for the long document that contains it.
std::uint64_t count(const Weight& weight) {
  std::uint64_t total = 0;
  for (const SegmentReader& r : corpus()->readers) {
    auto n = weight.count(r);
    if (!n) std::abort();
    total += *n;
  }
  return total;
}

std::vector<Term> terms_of(const std::vector<std::string>& words) {
  std::vector<Term> terms;
  for (const auto& w : words) terms.push_back(Term::from_field_text(corpus()->body, w));
  return terms;
}

std::unique_ptr<Query> phrase_query(const std::vector<std::string>& words, std::uint32_t slop) {
  std::vector<std::pair<std::size_t, Term>> terms;
  // The index of a word is its offset in the phrase, so at slop 0 the words must stand next to
  // each other in this order.
  for (std::size_t i = 0; i < words.size(); ++i) terms.emplace_back(i, Term::from_field_text(corpus()->body, words[i]));
  return std::make_unique<PhraseQuery>(PhraseQuery::new_with_offset_and_slop(std::move(terms), slop));
}

// Builds one term clause per word. Must gives the AND query and Should the union. Frequencies are
// the default because BM25 needs them, while the counting benchmarks pass Basic to avoid asking
// for data they do not use.
std::unique_ptr<Query> boolean_of(const std::vector<std::string>& words, Occur occur,
                                  IndexRecordOption option = IndexRecordOption::WithFreqs) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const Term& t : terms_of(words)) clauses.emplace_back(occur, std::make_unique<TermQuery>(t, option));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

const std::vector<std::vector<std::string>>& phrases(std::size_t n) {
  // Any n other than 2 selects the three-word phrases.
  return n == 2 ? corpus()->bigrams : corpus()->trigrams;
}

void BM_Phrase(benchmark::State& state, std::size_t n, std::uint32_t slop) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  std::vector<std::unique_ptr<Weight>> weights;
  // The weights are built before the loop, so only the searches are timed. One iteration runs all
  // the phrases, which makes the reported time a sum over them and not the time of one query.
  for (const auto& words : phrases(n)) weights.push_back(weight_of(*phrase_query(words, slop), scored()));
  for (auto _ : state) {
    for (const auto& w : weights) benchmark::DoNotOptimize(top10(*w));
  }
  state.SetLabel(fmt::format("{} phrases, top 10", weights.size()));
}

void BM_And(benchmark::State& state, std::size_t n) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  std::vector<std::unique_ptr<Weight>> weights;
  // Takes the same word lists as BM_Phrase does for this n, so the ratio of the two shows what
  // checking positions costs on top of the intersection.
  for (const auto& words : phrases(n)) weights.push_back(weight_of(*boolean_of(words, Occur::Must), scored()));
  for (auto _ : state) {
    for (const auto& w : weights) benchmark::DoNotOptimize(top10(*w));
  }
}

// "a b*" from the most frequent pair (a, b): b cut to its first letter.
std::unique_ptr<Query> phrase_prefix_query() {
  const auto& words = corpus()->bigrams.front();
  // A pair such as "of the" becomes "of t*". No expansion limit is set here, so the query's own
  // default applies.
  return std::make_unique<PhrasePrefixQuery>(PhrasePrefixQuery::new_with_offset(
      {{0, Term::from_field_text(corpus()->body, words[0])}, {1, Term::from_field_text(corpus()->body, words[1].substr(0, 1))}}));
}

void BM_PhrasePrefix(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  const auto weight = weight_of(*phrase_prefix_query(), scored());
  for (auto _ : state) benchmark::DoNotOptimize(top10(*weight));
  state.SetLabel(fmt::format("\"{} {}*\"", corpus()->bigrams.front()[0], corpus()->bigrams.front()[1].substr(0, 1)));
}

void BM_TwoTermPhrase(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  // Uses the same pair that phrase_prefix_query() cuts, with its second word whole, so both
  // benchmarks share their first term.
  const auto weight = weight_of(*phrase_query(corpus()->bigrams.front(), 0), scored());
  for (auto _ : state) benchmark::DoNotOptimize(top10(*weight));
}

void BM_TermSet(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  const auto weight = weight_of(TermSetQuery(terms_of(corpus()->set_terms)), unscored());
  const auto peer = weight_of(*boolean_of(corpus()->set_terms, Occur::Should, IndexRecordOption::Basic), unscored());
  // Both weights must match the same documents, or the ratio would compare different work. The
  // check and the label's count run outside the timed loop.
  if (count(*weight) != count(*peer)) {
    std::fprintf(stderr, "the term set and its boolean query count differently\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(count(*weight));
  state.SetLabel(fmt::format("{} documents", count(*weight)));
}

void BM_BooleanOfTerms(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  const auto peer = weight_of(*boolean_of(corpus()->set_terms, Occur::Should, IndexRecordOption::Basic), unscored());
  for (auto _ : state) benchmark::DoNotOptimize(count(*peer));
}

void BM_Range(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  const Field body = corpus()->body;
  // The weight is built directly from its bounds, both inclusive, so the first and last of the
  // 1,000 terms count as well.
  const InvertedIndexRangeWeight weight(body, Bound<Term>::included(Term::from_field_text(body, corpus()->range_lower)),
                                        Bound<Term>::included(Term::from_field_text(body, corpus()->range_upper)),
                                        std::nullopt);
  const auto peer = weight_of(*boolean_of(corpus()->range_terms, Occur::Should, IndexRecordOption::Basic), unscored());
  // This also confirms that words_of() and the index agree on the terms in the range: a term known
  // to only one side could make the counts differ.
  if (count(weight) != count(*peer)) {
    std::fprintf(stderr, "the range and the union of its terms count differently\n");
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(count(weight));
  state.SetLabel(fmt::format("1000 terms, {} documents", count(weight)));
}

void BM_UnionOfRangeTerms(benchmark::State& state) {
  if (!corpus()) return state.SkipWithError("wordnet-base is not installed");
  const auto peer = weight_of(*boolean_of(corpus()->range_terms, Occur::Should, IndexRecordOption::Basic), unscored());
  for (auto _ : state) benchmark::DoNotOptimize(count(*peer));
}

// A captured benchmark is reported as function/case, here "BM_Phrase/phrase2_slop0".
// print_ratios() looks the times up by these strings, so a renamed case must be renamed there too.
BENCHMARK_CAPTURE(BM_Phrase, phrase2_slop0, 2, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Phrase, phrase2_slop2, 2, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_And, and2, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Phrase, phrase3_slop0, 3, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Phrase, phrase3_slop2, 3, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_And, and3, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhrasePrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTermPhrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BooleanOfTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Range)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionOfRangeTerms)->Unit(benchmark::kMillisecond);

void print_ratios(const std::map<std::string, double>& seconds) {
  const auto print = [&](const char* what, const char* a, const char* b, const char* target) {
    // A ratio without a value prints no line, so a run that lacks one of the two benchmarks still
    // prints the others.
    if (const auto r = query_bench::ratio(seconds, a, b)) std::printf("  %s  %.2f  [%s]\n", what, *r, target);
  };
  print("2-term phrase, slop 0 / AND", "BM_Phrase/phrase2_slop0", "BM_And/and2", "<= 3");
  print("2-term phrase, slop 2 / AND", "BM_Phrase/phrase2_slop2", "BM_And/and2", "<= 3");
  print("3-term phrase, slop 0 / AND", "BM_Phrase/phrase3_slop0", "BM_And/and3", "<= 3");
  print("3-term phrase, slop 2 / AND", "BM_Phrase/phrase3_slop2", "BM_And/and3", "<= 3");
  print("phrase prefix (50 expansions) / two-term phrase", "BM_PhrasePrefix", "BM_TwoTermPhrase", "<= 5");
  print("100-term set / boolean of 100 term queries (count)", "BM_TermSet", "BM_BooleanOfTerms", "<= 1.5");
  print("range of 1000 terms / union of their queries (count)", "BM_Range", "BM_UnionOfRangeTerms", "<= 1.2");
}
// Constructed before main() starts, so print_ratios is already registered when main() goes through
// the printers after the run.
const query_bench::RegisterRatios registered(print_ratios);

}  // namespace
}  // namespace phrase_bench
