// The query grammar against the "default" analyzer over the same texts (time
// per byte), and the cost of nesting:
// - 10,000 realistic queries of 1 to 5 words drawn from the WordNet glosses
//   (Debian wordnet-base; generated words when it is not installed), with
//   phrases, +/-, fields, ranges and operators; and 50 random queries of
//   10 KB built from the same constructs with nested groups;
// - 30 nested parentheses against a flat query of the same length;
// - rejecting 5,000 nested "(" against parsing a flat 5,000-byte query, on a
//   thread with a 512 KiB stack.
// After the runs the ratios are printed beside their targets.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/query-grammar/grammar.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace {

using tessary::query_grammar::parse_query;

// Collects lowercase words from the WordNet glosses. Repeats are kept, so common words are drawn
// more often. A file that cannot be opened yields no lines, and an entirely empty result is what
// makes words() generate its own list.
std::vector<std::string> gloss_words() {
  std::vector<std::string> words;
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + part);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("  ")) continue;  // the licence header
      const std::size_t bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      std::string word;
      // Goes one step past the end and reads a space there, so that a word at the very end of the
      // line is stored too.
      for (std::size_t i = bar + 3; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ' ';
        if (c >= 'a' && c <= 'z') {
          word += c;
        } else {
          // Any byte outside a to z ends a word and single letters are dropped: "dog's" gives
          // "dog", and "English" gives "nglish".
          if (word.size() >= 2) words.push_back(word);
          word.clear();
        }
      }
    }
  }
  return words;
}

// Chooses the word source once, on first use, and prints which one it was. The two sources give
// different queries, so absolute times compare only between runs that report the same corpus.
const std::vector<std::string>& words() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> w = gloss_words();
    if (!w.empty()) {
      std::printf("corpus: %zu words from the WordNet glosses\n", w.size());
      return w;
    }
    std::printf("corpus: WordNet glosses not installed (Debian wordnet-base); using generated words\n");
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
      std::string word;
      for (std::size_t n = 2 + rng() % 9; n > 0; --n) word += static_cast<char>('a' + rng() % 26);
      w.push_back(word);
    }
    return w;
  }();
  return list;
}

// Produces random query text from one seeded generator. Every draw advances rng_, so adding,
// removing or moving a draw changes all later queries from the same maker. The larger forms build
// on the smaller: realistic() and group() join clauses, and large() joins groups.
class QueryMaker {
 public:
  explicit QueryMaker(std::uint32_t seed) : rng_(seed) {}

  const std::string& word() { return words()[rng_() % words().size()]; }

  // One clause: a word, a phrase, a signed or fielded term, or a range.
  std::string clause() {
    // The limits are cumulative, so each share is the gap to the limit before: phrases take 10 in
    // 100, "+" terms 8, and the plain word at the end the remaining 55.
    const std::uint32_t r = rng_() % 100;
    if (r < 10) {
      const std::string& a = word();
      return fmt::format("\"{} {}\"{}", a, word(), rng_() % 3 == 0 ? "~2" : "");
    }
    if (r < 18) return fmt::format("+{}", word());
    if (r < 25) return fmt::format("-{}", word());
    if (r < 32) return fmt::format("title:{}", word());
    if (r < 36) {
      const std::string& a = word();
      return fmt::format("body:\"{} {}\"", a, word());
    }
    if (r < 39) {
      // The lower bound lies in 1900 to 1999 and the upper in 2000 to 2024, so the range is never
      // reversed.
      const std::uint32_t from = 1900 + rng_() % 100;
      return fmt::format("year:[{} TO {}]", from, 2000 + rng_() % 25);
    }
    if (r < 41) return fmt::format("price:>={}", rng_() % 1000);
    if (r < 43) return fmt::format("{}*", word());
    if (r < 45) return fmt::format("{}^2", word());
    return word();
  }

  std::string joiner() {
    const std::uint32_t r = rng_() % 100;
    return r < 10 ? " AND " : r < 20 ? " OR " : " ";
  }

  std::string realistic() {
    std::string q = clause();
    // Adds zero to four clauses to the first, giving one to five in all. A phrase clause holds two
    // words.
    for (std::uint32_t n = rng_() % 5; n > 0; --n) {
      q += joiner();
      q += clause();
    }
    return q;
  }

  // Writes two to five parts, some of them nested groups. At depth 6 only clauses are added, so
  // parentheses nest at most six deep. A group opens 2.5 × 0.23, or about 0.6, further groups on
  // average, so the recursion usually dies out earlier.
  std::string group(int depth) {
    std::string q = clause();
    for (std::uint32_t n = 1 + rng_() % 4; n > 0; --n) {
      q += joiner();
      const std::uint32_t r = rng_() % 100;
      if (depth < 6 && r < 15) {
        q += fmt::format("({})", group(depth + 1));
      } else if (depth < 6 && r < 20) {
        q += fmt::format("NOT ({})", group(depth + 1));
      } else if (depth < 6 && r < 23) {
        q += fmt::format("title:({})", group(depth + 1));
      } else {
        q += clause();
      }
    }
    return q;
  }

  std::string large(std::size_t bytes) {
    std::string q = group(0);
    // Appends whole groups until the size is reached. The text may run past the requested bytes,
    // but it is never cut, so parentheses and quotes stay balanced.
    while (q.size() < bytes) {
      q += joiner();
      q += group(0);
    }
    return q;
  }

 private:
  std::mt19937 rng_;
};

struct Corpus {
  std::vector<std::string> queries;
  std::size_t bytes = 0;
};

Corpus make_corpus(bool large) {
  QueryMaker maker(large ? 17 : 5);
  Corpus c;
  for (int i = 0; i < (large ? 50 : 10000); ++i) {
    c.queries.push_back(large ? maker.large(10 * 1024) : maker.realistic());
    c.bytes += c.queries.back().size();
  }
  std::size_t accepted = 0;
  // Only counted and printed. A rejected query stays in the corpus and is timed like the others,
  // so a low count here means that the parse times include many rejections.
  for (const std::string& q : c.queries) accepted += parse_query(q).has_value() ? 1 : 0;
  std::printf("%s queries: %zu, %zu bytes, %zu accepted\n", large ? "10 KB" : "realistic", c.queries.size(), c.bytes,
              accepted);
  return c;
}

const Corpus& realistic_corpus() {
  static const Corpus c = make_corpus(false);
  return c;
}

const Corpus& large_corpus() {
  static const Corpus c = make_corpus(true);
  return c;
}

// One iteration parses the whole corpus. run_analyzer goes over the same strings, so dividing the
// two iteration times gives the same figure as dividing the times per byte.
void run_parse(benchmark::State& state, const Corpus& corpus) {
  std::size_t sink = 0;
  for (auto _ : state) {
    for (const std::string& q : corpus.queries) sink += parse_query(q).has_value();
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus.bytes * state.iterations()));
}

void run_analyzer(benchmark::State& state, const Corpus& corpus) {
  // Fetched once before the loop, so the lookup is not timed. Adding up the token lengths makes
  // the loop use each token.
  auto analyzer = tessary::tokenizer::TokenizerManager::default_manager().get("default");
  std::size_t sink = 0;
  for (auto _ : state) {
    for (const std::string& q : corpus.queries) {
      auto stream = analyzer->token_stream(q);
      while (stream.advance()) sink += stream.token().text.size();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus.bytes * state.iterations()));
}

void BM_ParseRealistic(benchmark::State& state) { run_parse(state, realistic_corpus()); }
void BM_AnalyzeRealistic(benchmark::State& state) { run_analyzer(state, realistic_corpus()); }
void BM_ParseLarge(benchmark::State& state) { run_parse(state, large_corpus()); }
void BM_AnalyzeLarge(benchmark::State& state) { run_analyzer(state, large_corpus()); }

// A flat query of exactly `bytes` bytes.
std::string flat_query(std::size_t bytes) {
  QueryMaker maker(23);
  std::string q = maker.word();
  while (q.size() < bytes) {
    q += ' ';
    q += maker.word();
  }
  // Cuts the last word to hit the exact length. The cut can leave a space at the end, which the
  // next line turns into a letter without changing the length.
  q.resize(bytes);
  while (!q.empty() && q.back() == ' ') q.back() = 'x';
  return q;
}

// Comes to 30 + 10 + 30 = 70 bytes, and the flat query it is compared with takes its length from
// this string.
const std::string& nested30() {
  static const std::string q = std::string(30, '(') + "alpha beta" + std::string(30, ')');
  return q;
}

void run_one(benchmark::State& state, const std::string& query, bool expect_ok) {
  // Checked once before timing, so that a fast rejection cannot pass for a fast parse, or the
  // reverse. On a mismatch the benchmark reports an error and has no timed iterations.
  if (parse_query(query).has_value() != expect_ok) {
    state.SkipWithError("unexpected parse outcome");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(query));
  state.SetBytesProcessed(static_cast<std::int64_t>(query.size() * state.iterations()));
}

void BM_Nested30(benchmark::State& state) { run_one(state, nested30(), true); }
void BM_FlatOfNested30Length(benchmark::State& state) { run_one(state, flat_query(nested30().size()), true); }

// Runs the benchmark loop on a thread with a 512 KiB stack (real time).
void on_small_stack(benchmark::State& state, const std::string& query, bool expect_ok) {
  // A pthread start routine takes a single pointer, so the arguments travel in one struct. It
  // lives in this stack frame, which is sound because the function joins the thread before
  // returning.
  struct Job {
    benchmark::State* state;
    const std::string* query;
    bool expect_ok;
  } job{&state, &query, expect_ok};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    run_one(*j->state, *j->query, j->expect_ok);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    state.SkipWithError("pthread_create failed");
  } else {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
}

// With 512 KiB for 5,000 parentheses, a parser that recursed once for each would have only about
// 104 bytes of stack per level.
void BM_Reject5000Open(benchmark::State& state) {
  static const std::string q(5000, '(');
  on_small_stack(state, q, false);
}
void BM_Flat5000(benchmark::State& state) {
  static const std::string q = flat_query(5000);
  on_small_stack(state, q, true);
}

BENCHMARK(BM_ParseRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested30);
BENCHMARK(BM_FlatOfNested30Length);
// The loop runs on a second thread while the benchmark's own thread waits in the join, so
// wall-clock time is the one that covers the work. This also adds "/real_time" to the reported
// name.
BENCHMARK(BM_Reject5000Open)->UseRealTime();
BENCHMARK(BM_Flat5000)->UseRealTime();

// Keeps the per-iteration real time of every run so the ratios can be
// printed after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Skips the aggregate rows, such as mean and median, that repetitions add.
      if (run.run_type != Run::RT_Iteration) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a
      // shared machine the slower ones measure the neighbours.
      const double t = run.GetAdjustedRealTime();
      auto [it, fresh] = times_.try_emplace(run.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The stored times are in each benchmark's own display unit, so a ratio holds only while both of
  // its benchmarks are registered with the same unit, as each pair here is.
  void print_ratios() const {
    ratio("realistic queries: grammar / default analyzer per byte (want <= 2.0)", "BM_ParseRealistic",
          "BM_AnalyzeRealistic");
    ratio("10 KB queries: grammar / default analyzer per byte (want <= 2.0)", "BM_ParseLarge", "BM_AnalyzeLarge");
    ratio("30 nested parentheses / flat query of the same length (want <= 2.0)", "BM_Nested30/real_time",
          "BM_FlatOfNested30Length/real_time");
    ratio("rejecting 5,000 nested ( / flat 5,000-byte query, 512 KiB stack (want <= 10.0)", "BM_Reject5000Open/real_time",
          "BM_Flat5000/real_time");
  }

 private:
  void ratio(const char* label, const char* numerator, const char* denominator) const {
    const auto n = find(numerator);
    const auto d = find(denominator);
    // A missing time comes back from find as -1, so a ratio with a benchmark that was filtered out
    // is not printed.
    if (n <= 0 || d <= 0) return;
    std::printf("%s: %.3f\n", label, n / d);
  }

  double find(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) {
      // Falls back to the name before the first slash. "BM_Nested30/real_time" is found this way
      // as "BM_Nested30", because that benchmark is registered without UseRealTime.
      const std::size_t slash = name.find('/');
      if (slash != std::string::npos) it = times_.find(name.substr(0, slash));
    }
    return it == times_.end() ? -1 : it->second;
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
