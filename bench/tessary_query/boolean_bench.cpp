// Disjunctions of terms over real text: block-WAND top-10 against the same
// queries through the buffered union with a plain walk into the top-k
// collector's buffer, and the union's refill against a k-way heap merge of
// the same postings.
//
// Corpora: the WordNet glosses of Debian's wordnet-base (one document per
// gloss), and 200,000 long documents made of 8 to 64 glosses drawn with a
// fixed seed. Postings are written by the serializer directly, with field
// norms, for the words the queries use (the documents' lengths count every
// word). Queries mix frequent and rare words, 2 to 5 terms. A second mix on
// the long documents takes its frequent word among the words in 1 % or more
// of them, as the text search driver's OR queries do: block-WAND then takes
// far more pivot steps per posting than with the language's commonest
// words. Without the glosses the benchmarks report an error and the ratios
// are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/tessary_query/bench_ratios.h"
#include "tessary/src/collector/top_n_computer.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/postings_serializer.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/query/block_wand.h"
#include "tessary/src/query/buffered_union.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/term_scorer.h"

// Named, so that the files of this program can share one unity build.
namespace boolean_bench {
namespace {

using namespace tessary;
using namespace tessary::query;

constexpr std::size_t TOP_K = 10;
constexpr std::uint32_t LONG_DOCS = 200'000;
constexpr std::size_t NUM_QUERIES = 60;

// Lower-cased runs of letters and digits, as the default tokenizer cuts an
// ASCII text (longer than 40 bytes: dropped).
std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() && word.size() <= 40) out.push_back(word);
    word.clear();
  };
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<std::vector<std::string>> read_glosses() {
  std::vector<std::vector<std::string>> glosses;
  for (const char* pos : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + pos);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  ")) continue;  // the licence header
      const std::size_t bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      glosses.push_back(tokenize(line.substr(bar + 3)));
    }
  }
  return glosses;
}

struct TermData {
  std::uint32_t doc_freq = 0;
  OwnedBytes postings;
  scoring::Bm25Weight weight = scoring::Bm25Weight::new_without_explain(1.0f, 1.0f);
};

struct Corpus {
  std::uint32_t max_doc = 0;
  OwnedBytes norms;
  std::vector<TermData> terms;                  // by query word
  std::vector<std::vector<std::size_t>> queries;  // word indexes
  // The second mix (long documents only): one word in 1 % of the documents
  // or more, one in fewer, the others from either.
  std::vector<std::vector<std::size_t>> spread_queries;
};

struct Source {
  std::vector<std::vector<std::string>> glosses;
  std::vector<std::string> words;  // the query vocabulary
  std::vector<bool> frequent;      // by word: in more than 5,000 glosses
  std::vector<std::vector<std::size_t>> queries;
  // Words from index `first_spread_word` on are the second mix's
  // candidates, drawn after the first mix so that it stays as it was.
  std::size_t first_spread_word = 0;
};

// Words at three frequency bands of the glosses, and queries of 2 to 5 of
// them with at least one frequent and one rarer word.
const Source& source() {
  static const Source s = [] {
    Source out;
    out.glosses = read_glosses();
    std::unordered_map<std::string, std::uint32_t> df;
    for (const auto& g : out.glosses) {
      std::vector<std::string> distinct = g;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (const auto& w : distinct) ++df[w];
    }
    std::vector<std::pair<std::uint32_t, std::string>> ranked;
    for (const auto& [w, n] : df) ranked.emplace_back(n, w);
    std::sort(ranked.rbegin(), ranked.rend());
    std::mt19937_64 rng(29);
    std::vector<std::size_t> frequent, rare;
    const auto pick = [&](std::size_t from, std::size_t to, std::size_t n, std::vector<std::size_t>& into) {
      for (std::size_t i = 0; i < n && from < ranked.size(); ++i) {
        into.push_back(out.words.size());
        out.words.push_back(ranked[std::min(ranked.size() - 1, from + rng() % (to - from))].second);
      }
    };
    pick(0, 60, 15, frequent);
    pick(200, 2000, 15, rare);
    pick(2000, 20000, 15, rare);
    std::sort(out.words.begin(), out.words.end());
    out.words.erase(std::unique(out.words.begin(), out.words.end()), out.words.end());
    frequent.clear();
    rare.clear();
    for (std::size_t i = 0; i < out.words.size(); ++i) {
      out.frequent.push_back(df[out.words[i]] > 5000);
      (out.frequent.back() ? frequent : rare).push_back(i);
    }
    for (std::size_t q = 0; q < NUM_QUERIES && !frequent.empty() && !rare.empty(); ++q) {
      const std::size_t n = 2 + rng() % 4;
      std::vector<std::size_t> query = {frequent[rng() % frequent.size()], rare[rng() % rare.size()]};
      while (query.size() < n) {
        const auto& band = rng() % 2 ? frequent : rare;
        const std::size_t w = band[rng() % band.size()];
        if (std::find(query.begin(), query.end(), w) == query.end()) query.push_back(w);
      }
      out.queries.push_back(query);
    }
    // The second mix's candidates: words of 35 to 2,000 glosses (in about
    // 1 % to 45 % of the long documents) and of 3 to 30 (below 1 %).
    out.first_spread_word = out.words.size();
    std::mt19937_64 spread_rng(36);
    using Band = std::pair<std::uint32_t, std::uint32_t>;
    for (const auto& [low, high] : {Band{35, 2000}, Band{3, 30}}) {
      std::vector<std::string> band;
      for (const auto& [n, w] : ranked) {
        if (n >= low && n <= high) band.push_back(w);
      }
      for (std::size_t i = 0; i < 60 && !band.empty(); ++i) {
        const std::string& w = band[spread_rng() % band.size()];
        if (std::find(out.words.begin(), out.words.end(), w) == out.words.end()) out.words.push_back(w);
      }
    }
    return out;
  }();
  return s;
}

// Documents of one or more glosses each; postings of the query words.
Corpus build(const std::vector<std::vector<std::uint32_t>>& docs_as_glosses) {
  const Source& src = source();
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < src.words.size(); ++i) index[src.words[i]] = i;
  // Per gloss: its length and the query words it holds.
  std::vector<std::uint32_t> gloss_len(src.glosses.size());
  std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>> gloss_words(src.glosses.size());
  for (std::size_t g = 0; g < src.glosses.size(); ++g) {
    gloss_len[g] = static_cast<std::uint32_t>(src.glosses[g].size());
    std::map<std::size_t, std::uint32_t> counts;
    for (const auto& w : src.glosses[g]) {
      if (auto it = index.find(w); it != index.end()) ++counts[it->second];
    }
    gloss_words[g].assign(counts.begin(), counts.end());
  }
  Corpus c;
  c.max_doc = static_cast<std::uint32_t>(docs_as_glosses.size());
  std::vector<std::uint8_t> norms(c.max_doc);
  std::vector<std::vector<std::pair<DocId, std::uint32_t>>> postings(src.words.size());
  std::uint64_t tokens = 0;
  for (DocId d = 0; d < c.max_doc; ++d) {
    std::uint32_t len = 0;
    std::map<std::size_t, std::uint32_t> counts;
    for (const std::uint32_t g : docs_as_glosses[d]) {
      len += gloss_len[g];
      for (const auto& [w, n] : gloss_words[g]) counts[w] += n;
    }
    tokens += len;
    norms[d] = fieldnorm::fieldnorm_to_id(len);
    for (const auto& [w, n] : counts) postings[w].emplace_back(d, n);
  }
  c.norms = OwnedBytes(norms);
  // The writer's and the searcher's f32 average: block pairs and scores
  // then share one length table.
  const float average = static_cast<float>(tokens) / static_cast<float>(c.max_doc);
  for (const auto& list : postings) {
    TermData t;
    t.doc_freq = static_cast<std::uint32_t>(list.size());
    postings::PostingsSerializer serializer(IndexRecordOption::WithFreqs,
                                            fieldnorm::FieldNormReader::from_bytes(c.norms), tokens);
    serializer.new_term(t.doc_freq, true);
    for (const auto& [d, n] : list) serializer.write_doc(d, n);
    t.postings = OwnedBytes(serializer.close_term(t.doc_freq));
    t.weight =
        scoring::Bm25Weight::for_one_term_without_explain(std::max<std::uint32_t>(t.doc_freq, 1), c.max_doc, average);
    c.terms.push_back(std::move(t));
  }
  c.queries = src.queries;
  return c;
}

const Corpus& glosses() {
  static const Corpus c = [] {
    std::vector<std::vector<std::uint32_t>> docs(source().glosses.size());
    for (std::uint32_t g = 0; g < docs.size(); ++g) docs[g] = {g};
    return build(docs);
  }();
  return c;
}

const Corpus& long_docs() {
  static const Corpus c = [] {
    std::mt19937_64 rng(200000);
    const auto n = static_cast<std::uint32_t>(source().glosses.size());
    std::vector<std::vector<std::uint32_t>> docs(n == 0 ? 0 : LONG_DOCS);
    for (auto& d : docs) {
      d.resize(8 + rng() % 57);
      for (auto& g : d) g = static_cast<std::uint32_t>(rng() % n);
    }
    Corpus built = build(docs);
    // The second mix, by each candidate's share of these documents.
    const Source& src = source();
    std::vector<std::size_t> common, uncommon;
    for (std::size_t w = src.first_spread_word; w < src.words.size(); ++w) {
      (built.terms[w].doc_freq * 100 >= built.max_doc ? common : uncommon).push_back(w);
    }
    std::mt19937_64 spread_rng(11);
    for (std::size_t q = 0; q < NUM_QUERIES && !common.empty() && !uncommon.empty(); ++q) {
      const std::size_t n = 2 + spread_rng() % 4;
      std::vector<std::size_t> query = {common[spread_rng() % common.size()],
                                        uncommon[spread_rng() % uncommon.size()]};
      while (query.size() < n) {
        const auto& band = spread_rng() % 2 ? common : uncommon;
        const std::size_t w = band[spread_rng() % band.size()];
        if (std::find(query.begin(), query.end(), w) == query.end()) query.push_back(w);
      }
      built.spread_queries.push_back(query);
    }
    return built;
  }();
  return c;
}

TermScorer scorer(const Corpus& c, std::size_t word) {
  const TermData& t = c.terms[word];
  auto block = postings::BlockSegmentPostings::open(t.doc_freq, t.postings, IndexRecordOption::WithFreqs,
                                                    IndexRecordOption::WithFreqs);
  if (!block) std::abort();
  return TermScorer(postings::SegmentPostings(std::move(*block), std::nullopt),
                    fieldnorm::FieldNormReader::from_bytes(c.norms), t.weight);
}

// The collector's top-k buffer; its threshold (the lowest float until it
// first cuts) is what the walks prune by.
class TopK {
 public:
  Score push(DocId doc, Score score) {
    top_.push(score, doc);
    return threshold();
  }
  [[nodiscard]] Score threshold() const { return top_.threshold().value_or(std::numeric_limits<Score>::lowest()); }
  std::vector<std::pair<DocId, Score>> sorted() && {
    std::vector<std::pair<DocId, Score>> out;
    for (const auto& hit : std::move(top_).into_sorted_vec()) out.emplace_back(hit.doc, hit.sort_key);
    return out;
  }

 private:
  collector::TopNComputer<DocId> top_{TOP_K};
};

std::vector<std::pair<DocId, Score>> wand_top_k(const Corpus& c, const std::vector<std::size_t>& query) {
  std::vector<TermScorer> scorers;
  for (const std::size_t w : query) scorers.push_back(scorer(c, w));
  TopK top;
  block_wand(std::move(scorers), top.threshold(), [&](DocId doc, Score score) { return top.push(doc, score); });
  return std::move(top).sorted();
}

std::vector<std::pair<DocId, Score>> union_top_k(const Corpus& c, const std::vector<std::size_t>& query) {
  std::vector<TermScorer> scorers;
  for (const std::size_t w : query) scorers.push_back(scorer(c, w));
  auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(std::move(scorers), score_combiner_fn<SumCombiner>(),
                                                               c.max_doc);
  TopK top;
  for_each_scorer(u, [&](DocId doc, Score score) { top.push(doc, score); });
  return std::move(top).sorted();
}

// The peer of the refill: a binary heap of the postings by current
// document, counting each document once.
std::uint32_t heap_merge_count(const Corpus& c, const std::vector<std::size_t>& query) {
  struct Entry {
    DocId doc;
    std::size_t i;
  };
  std::vector<TermScorer> scorers;
  for (const std::size_t w : query) scorers.push_back(scorer(c, w));
  const auto later = [](const Entry& a, const Entry& b) { return a.doc > b.doc; };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
  for (std::size_t i = 0; i < scorers.size(); ++i) {
    if (scorers[i].doc() != TERMINATED) heap.push({scorers[i].doc(), i});
  }
  std::uint32_t count = 0;
  DocId last = TERMINATED;
  while (!heap.empty()) {
    Entry e = heap.top();
    heap.pop();
    if (e.doc != last) {
      ++count;
      last = e.doc;
    }
    const DocId next = scorers[e.i].advance();
    if (next != TERMINATED) heap.push({next, e.i});
  }
  return count;
}

std::uint32_t union_count(const Corpus& c, const std::vector<std::size_t>& query) {
  std::vector<TermScorer> scorers;
  for (const std::size_t w : query) scorers.push_back(scorer(c, w));
  auto u = BufferedUnionScorer<TermScorer, DoNothingCombiner>::build(
      std::move(scorers), score_combiner_fn<DoNothingCombiner>(), c.max_doc);
  std::uint32_t count = 0;
  for (DocId d = u.doc(); d != TERMINATED; d = u.advance()) ++count;
  return count;
}

bool ready(benchmark::State& state, const Corpus& c) {
  if (c.max_doc == 0 || c.queries.empty()) {
    state.SkipWithError("no WordNet glosses in /usr/share/wordnet (Debian wordnet-base)");
    return false;
  }
  return true;
}

template <const Corpus& (*CORPUS)(), auto QUERIES = &Corpus::queries, class F>
void run_queries(benchmark::State& state, F&& run) {
  const Corpus& c = CORPUS();
  if (!ready(state, c)) return;
  const auto& queries = c.*QUERIES;
  for (auto _ : state) {
    for (const auto& q : queries) benchmark::DoNotOptimize(run(c, q));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

void BM_BlockWandGlosses(benchmark::State& state) { run_queries<glosses>(state, wand_top_k); }
void BM_UnionTopKGlosses(benchmark::State& state) { run_queries<glosses>(state, union_top_k); }
void BM_BlockWandLong(benchmark::State& state) { run_queries<long_docs>(state, wand_top_k); }
void BM_UnionTopKLong(benchmark::State& state) { run_queries<long_docs>(state, union_top_k); }
void BM_BlockWandLongSpread(benchmark::State& state) {
  run_queries<long_docs, &Corpus::spread_queries>(state, wand_top_k);
}
void BM_UnionTopKLongSpread(benchmark::State& state) {
  run_queries<long_docs, &Corpus::spread_queries>(state, union_top_k);
}
void BM_UnionCountLong(benchmark::State& state) { run_queries<long_docs>(state, union_count); }
void BM_HeapMergeCountLong(benchmark::State& state) { run_queries<long_docs>(state, heap_merge_count); }
BENCHMARK(BM_BlockWandGlosses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionTopKGlosses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockWandLong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionTopKLong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockWandLongSpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionTopKLongSpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionCountLong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapMergeCountLong)->Unit(benchmark::kMillisecond);

// The two walks add the terms of a document in orders of their own, which
// for three terms and more may differ in the last bits.
bool same_up_to_rounding(const std::vector<std::pair<DocId, Score>>& a, const std::vector<std::pair<DocId, Score>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
    Score x = a[i].second;
    for (int ulp = 0; ulp < 4 && x < b[i].second; ++ulp) x = std::nextafter(x, b[i].second);
    for (int ulp = 0; ulp < 4 && x > b[i].second; ++ulp) x = std::nextafter(x, b[i].second);
    if (x != b[i].second) return false;
  }
  return true;
}

// The fastest of five runs of one query.
template <class F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// How common the query words are in the long documents, by band, and how
// many frequent words a query holds: what a query mix is compared by (a
// frequent word here is one of the language's commonest, found in nearly
// every long document).
void print_mix() {
  const Source& src = source();
  const Corpus& c = long_docs();
  for (const bool frequent : {true, false}) {
    double low = 1.0;
    double high = 0.0;
    std::size_t n = 0;
    for (std::size_t w = 0; w < src.first_spread_word; ++w) {
      if (src.frequent[w] != frequent) continue;
      const double share = static_cast<double>(c.terms[w].doc_freq) / static_cast<double>(c.max_doc);
      low = std::min(low, share);
      high = std::max(high, share);
      ++n;
    }
    std::printf("  query words %s: %zu, each in %.1f to %.1f %% of the long documents\n",
                frequent ? "in more than 5,000 glosses" : "in fewer", n, 100 * low, 100 * high);
  }
  std::size_t frequent_terms = 0;
  std::size_t terms = 0;
  for (const auto& q : src.queries) {
    for (const std::size_t w : q) frequent_terms += src.frequent[w] ? 1 : 0;
    terms += q.size();
  }
  std::printf("  ... %zu of the queries' %zu terms are of the first kind\n", frequent_terms, terms);
}

void print_ratios(const std::map<std::string, double>& seconds) {
  const auto print = [&](const char* what, const char* a, const char* b, const char* target) {
    if (const auto r = query_bench::ratio(seconds, a, b)) std::printf("  %s  %.2f  [%s]\n", what, *r, target);
  };
  print("buffered union top-10 / block-WAND, all gloss queries", "BM_UnionTopKGlosses", "BM_BlockWandGlosses", "-");
  print("buffered union top-10 / block-WAND, all long-document queries", "BM_UnionTopKLong", "BM_BlockWandLong", "-");
  print("buffered union top-10 / block-WAND, all long-document queries, second mix", "BM_UnionTopKLongSpread",
        "BM_BlockWandLongSpread", "-");
  print("k-way heap merge / union refill, long documents", "BM_HeapMergeCountLong", "BM_UnionCountLong", ">= 1.5");
  if (!seconds.contains("BM_BlockWandLong")) return;
  print_mix();
  // Per query on the long corpus: the median speed-up, and whether both
  // walks found the same top 10.
  struct Mix {
    const char* name;
    const Corpus* corpus;
    const std::vector<std::vector<std::size_t>>* queries;
  };
  const Mix mixes[] = {{"glosses", &glosses(), &glosses().queries},
                       {"long documents", &long_docs(), &long_docs().queries},
                       {"long documents, frequent words from 1 %", &long_docs(), &long_docs().spread_queries}};
  for (const auto& [name, corpus, queries] : mixes) {
    if (queries->empty()) continue;
    std::vector<double> speedups;
    std::map<std::size_t, std::vector<double>> by_terms;
    std::size_t same = 0;
    std::size_t bitwise = 0;
    for (const auto& q : *queries) {
      const auto wand = wand_top_k(*corpus, q);
      const auto plain = union_top_k(*corpus, q);
      bitwise += wand == plain ? 1 : 0;
      same += same_up_to_rounding(wand, plain) ? 1 : 0;
      const double wand_seconds = best_seconds([&] { return wand_top_k(*corpus, q); });
      const double plain_seconds = best_seconds([&] { return union_top_k(*corpus, q); });
      speedups.push_back(plain_seconds / wand_seconds);
      by_terms[q.size()].push_back(plain_seconds / wand_seconds);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("  median per-query speed-up of block-WAND over the union, %s  %.2f  [%s]\n", name,
                median(speedups), std::string_view(name) == "glosses" ? "-" : ">= 3");
    for (const auto& [terms, of_terms] : by_terms) {
      std::printf("    ... queries of %zu terms (%zu)  %.2f\n", terms, of_terms.size(), median(of_terms));
    }
    std::printf("  same top-10 documents, scores within 4 ulps, %s  %zu of %zu queries  [all]\n", name, same,
                queries->size());
    std::printf("  ... bit for bit  %zu of %zu (3 terms and more may be added in another order)\n", bitwise,
                queries->size());
  }
}
const query_bench::RegisterRatios registered(print_ratios);

}  // namespace
}  // namespace boolean_bench
