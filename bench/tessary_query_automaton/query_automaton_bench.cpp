// Edit-distance and regular-expression automata over a 1M-term dictionary
// whose vocabulary mixes 2- to 4-byte UTF-8 characters into pronounceable
// words, plus 20,000 words behind "abc" and 20,000 letter-and-digits keys
// for the regex patterns to find.
//
// - fuzzy/stream: for each of the queries, the automaton from the shared
//   builder table (construction included) drives a dictionary stream.
// - fuzzy/brute_force: the same queries against a stream of every term,
//   each decoded and measured by the distance table (with an early exit
//   once a row exceeds the distance). Before timing, both must give the same
//   term sets; the program stops otherwise.
// - dfa_build: the automaton of 20-character texts at distance 2, with its
//   state count.
// - regex/stream: "abc.*" and "[a-c][0-9]+" driving a dictionary stream.
// - regex/full_scan: the same compiled automaton run over every key of a
//   stream of the whole dictionary (stopping at its dead state). Both must
//   give the same keys before timing.
// Prints the brute-force / stream and full-scan / stream ratios after the
// table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/common/fastest_run_reporter.h"
#include "src/common/utf8.h"
#include "tessary/levenshtein/automaton_builder.h"
#include "tessary/regex/regex.h"
#include "tessary/src/termdict/term_dictionary.h"

namespace {

using tessary::FileSlice;
using tessary::VecSink;
using tessary::levenshtein::AUTOMATON_BUILDER;
using tessary::levenshtein::Dfa;
using tessary::termdict::TermDictionary;
using tessary::termdict::TermDictionaryBuilder;

// Counts the distinct words in the vocabulary. The other shared data follows from it: vocabulary
// feeds all_keys and queries, and all_keys feeds dictionary. Each is a function-local static built
// once on first use, so the stream and scan benchmarks all work on the same keys.
constexpr std::size_t N = 1000000;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    // The empty onset lets a syllable start with its vowel. Multi-byte characters appear here,
    // among the vowels and among the endings, so a single edit can replace, insert or drop several
    // bytes at once.
    static const char* const ONSETS[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                         "v", "w", "br", "st", "tr", "sh", "ch", "th", "",
                                         "\xc3\x9f" /* ß */, "\xd0\xb6" /* ж */, "\xe4\xb8\xad" /* 中 */,
                                         "\xf0\x9d\x84\x9e" /* 𝄞 */};
    static const char* const VOWELS[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "\xc3\xa9" /* é */,
                                         "\xc3\xbc" /* ü */, "\xe3\x81\x82" /* あ */, "\xf0\x9f\x98\x80" /* 😀 */};
    static const char* const CODAS[] = {"", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck"};
    static const char* const ENDINGS[] = {"", "s", "ed", "ing", "er", "ly", "ness", "tion", "able", "\xe2\x82\xac"};
    std::mt19937_64 rng(42);
    std::set<std::string> set;
    // Counts distinct words, not draws. About a third of the draws have one syllable, and 27
    // onsets, 12 vowels, 10 different codas and 10 endings allow at most 32,400 such words, so
    // duplicates are certain and a loop of N draws would fall short.
    while (set.size() < N) {
      std::string w;
      const int syllables = 1 + static_cast<int>(rng() % 3);
      for (int s = 0; s < syllables; ++s) {
        w += ONSETS[rng() % std::size(ONSETS)];
        w += VOWELS[rng() % std::size(VOWELS)];
        w += CODAS[rng() % std::size(CODAS)];
      }
      w += ENDINGS[rng() % std::size(ENDINGS)];
      set.insert(w);
    }
    // Copying out of the set leaves the words in ascending byte order, so an index drawn from a
    // seeded generator picks the same word in each run.
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return words;
}

// The vocabulary with the keys the regex patterns select.
const std::vector<std::string>& all_keys() {
  // The set merges repeated draws, so the result holds at most N + 40,000 keys, in ascending order
  // and without duplicates. dictionary() inserts them in exactly this order.
  static const std::vector<std::string> keys = [] {
    std::set<std::string> set(vocabulary().begin(), vocabulary().end());
    std::mt19937_64 rng(9);
    for (std::size_t i = 0; i < 20000; ++i) {
      // Appended rather than concatenated: g++ 12 at -O2 sees an impossible
      // overlap in `"abc" + string` and -Werror would stop the build.
      std::string prefixed = "abc";
      prefixed += vocabulary()[rng() % vocabulary().size()];
      set.insert(std::move(prefixed));
      // The letter runs from a to e while the pattern "[a-c][0-9]+" accepts only a to c, so about
      // two in five of these keys are near misses that both regex searches have to turn down.
      std::string numbered(1, static_cast<char>('a' + rng() % 5));
      numbered += std::to_string(rng() % 10000000);
      set.insert(std::move(numbered));
    }
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return keys;
}

const TermDictionary& dictionary() {
  static const TermDictionary dict = [] {
    auto builder = TermDictionaryBuilder<VecSink>::create(VecSink());
    // Gives the key at position i the range {i, i + 1}. The searches here read only keys, so the
    // values matter just as part of the dictionary's contents.
    std::uint64_t offset = 0;
    for (const auto& w : all_keys()) {
      (void)builder->insert_key(w);
      (void)builder->insert_value({1, {offset, offset + 1}, {0, 0}});
      ++offset;
    }
    return *TermDictionary::open(FileSlice::from_bytes(std::move(*builder).finish()->take()));
  }();
  return dict;
}

// Picks four vocabulary words, so each query has at least itself as a hit. The minimum of 6 is in
// bytes: two 3-byte characters already pass it, and so short a query is within distance 2 of many
// more keys than a 6-letter one.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = [] {
    std::mt19937_64 rng(5);
    std::vector<std::string> out;
    const auto& words = vocabulary();
    while (out.size() < 4) {
      const std::string& w = words[rng() % words.size()];
      if (w.size() >= 6) out.push_back(w);
    }
    return out;
  }();
  return q;
}

// Turns UTF-8 into code points so that within() counts edits in characters: replacing é by e is
// one edit, though it changes two bytes into one. When no sequence length can be found, it returns
// what was decoded up to there.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = quorvex::utf8_sequence_length(s, i);
    if (len == 0) return out;
    const auto lead = static_cast<std::uint8_t>(s[i]);
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
    // For e4 b8 ad the mask is 0x0F, and the value goes 0x4, 0x138, 0x4E2D. A single byte is taken
    // whole, because the mask for length 1 would be 0x3F and turn 'a' (0x61) into 0x21.
    std::uint32_t c = len == 1 ? lead : lead & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    out.push_back(static_cast<char32_t>(c));
    i += len;
  }
  return out;
}

// Whether `key` is within `d` of `query`, by the distance table with a
// swap costing one edit when `transposition`; stops once a row exceeds d.
bool within(const std::u32string& query, const std::u32string& key, unsigned d, bool transposition) {
  const std::size_t n = query.size();
  // Only three rows of the table are kept: cur for the first i characters of the key, prev for i -
  // 1 and prev2 for i - 2, which only the swap case reads.
  std::vector<unsigned> prev2(n + 1), prev(n + 1), cur(n + 1);
  // Row 0 compares the empty key prefix with the first j characters of the query, which takes j
  // edits.
  for (std::size_t j = 0; j <= n; ++j) prev[j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= key.size(); ++i) {
    cur[0] = static_cast<unsigned>(i);
    unsigned least = cur[0];
    for (std::size_t j = 1; j <= n; ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (key[i - 1] == query[j - 1] ? 0u : 1u)});
      // A swap of neighbours continues from the table before both characters. For query "ab" and
      // key "ba" the three plain edits give 2, while prev2[0] + 1 gives 1. The bounds on i and j
      // keep the indexes from going below zero.
      if (transposition && i >= 2 && j >= 2 && key[i - 1] == query[j - 2] && key[i - 2] == query[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
      least = std::min(least, cur[j]);
    }
    // Stopping is correct because no later row can come back to d. Plain edits never lower a
    // value. A swap adds 1 to a cell two rows up, and that cell is at least d when all of the row
    // between is above d, since neighbouring rows differ by at most 1 in a column.
    if (least > d) return false;
    // Rotates the rows without copying, and the order matters: prev must move to prev2 before cur
    // becomes prev. The old prev2 is left in cur as scratch space, which the next round overwrites
    // completely.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  // The last finished row is in prev after the swaps. An empty key never enters the loop and
  // leaves row 0, so the test becomes n <= d.
  return prev[n] <= d;
}

// Builds the automaton on each call, so its construction is part of the time measured. The
// automaton is declared before the stream and therefore outlives it. The query goes in as UTF-8,
// whereas brute_force decodes it first.
std::vector<std::string> stream_search(const std::string& query, unsigned d, bool transposition) {
  const auto dfa = AUTOMATON_BUILDER.get(static_cast<std::uint8_t>(d), transposition)->build_dfa(query, false);
  auto s = dictionary().search(*dfa).into_stream();
  std::vector<std::string> out;
  while (*s->advance()) out.emplace_back(s->key().begin(), s->key().end());
  return out;
}

std::vector<std::string> brute_force(const std::string& query, unsigned d, bool transposition) {
  const std::u32string q = decode(query);
  auto s = dictionary().stream();
  std::vector<std::string> out;
  while (*s->advance()) {
    // The view refers to the stream's current key, so it is used up before the next advance, and
    // only hits are copied into strings.
    const std::string_view key(reinterpret_cast<const char*>(s->key().data()), s->key().size());
    if (within(q, decode(key), d, transposition)) out.emplace_back(key);
  }
  return out;
}

std::size_t verify(unsigned d, bool transposition) {
  std::size_t hits = 0;
  for (const auto& q : queries()) {
    const auto a = stream_search(q, d, transposition);
    const auto b = brute_force(q, d, transposition);
    // Compares whole vectors, so a difference in order or a repeated key also counts as a
    // mismatch, not just a missing term.
    if (a != b) {
      std::fprintf(stderr, "term sets differ for \"%s\" at distance %u, transposition %d: %zu against %zu\n", q.c_str(),
                   d, transposition ? 1 : 0, a.size(), b.size());
      std::exit(1);
    }
    hits += a.size();
  }
  return hits;
}

void BM_FuzzyStream(benchmark::State& state, unsigned d, bool transposition) {
  // Runs outside the timed loop. The library may call this function several times while it settles
  // on an iteration count, and the check is repeated each time. The brute-force benchmark does not
  // check, so a filter that selects only that one skips the comparison.
  const std::size_t hits = verify(d, transposition);
  for (auto _ : state) {
    for (const auto& q : queries()) benchmark::DoNotOptimize(stream_search(q, d, transposition));
  }
  state.SetLabel(fmt::format("{} queries, {} hits, same terms as brute force", queries().size(), hits));
}

void BM_FuzzyBruteForce(benchmark::State& state, unsigned d, bool transposition) {
  for (auto _ : state) {
    for (const auto& q : queries()) benchmark::DoNotOptimize(brute_force(q, d, transposition));
  }
}

void BM_DfaBuild(benchmark::State& state, bool transposition) {
  // Each text has 20 characters but they take 20, 23 and 26 bytes. The last literal is split
  // because a hex escape takes in all hex digits that follow, so the letters a to f after \x97
  // would be read as part of it.
  static const char* const TEXTS[] = {"internationalization", "caf\xc3\xa9s\xc3\xa9tudiantsfranc\xc3\xa9",
                                      "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" "abcdefghijklmnopq"};
  const auto* builder = AUTOMATON_BUILDER.get(2, transposition);
  std::size_t states = 0;
  for (auto _ : state) {
    // Reset in each iteration so that the counter reflects one pass over the texts, whatever the
    // number of iterations.
    states = 0;
    for (const char* t : TEXTS) {
      const auto dfa = builder->build_dfa(t, false);
      states += dfa->state_count();
    }
  }
  state.counters["states_per_dfa"] = static_cast<double>(states) / std::size(TEXTS);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(TEXTS)));
}

const char* const REGEX_PATTERNS[] = {"abc.*", "[a-c][0-9]+"};

std::vector<std::string> regex_stream(const tessary::regex::Regex& regex) {
  auto s = dictionary().search(regex).into_stream();
  std::vector<std::string> out;
  while (*s->advance()) out.emplace_back(s->key().begin(), s->key().end());
  return out;
}

std::vector<std::string> regex_full_scan(const tessary::regex::Regex& regex) {
  auto s = dictionary().stream();
  std::vector<std::string> out;
  while (*s->advance()) {
    // Each key starts afresh from the start state. On a dead state the rest of the key is skipped,
    // and the match test below then sees that dead state.
    auto state = regex.start();
    for (const std::uint8_t b : s->key()) {
      state = regex.accept(state, b);
      if (regex.is_dead(state)) break;
    }
    if (regex.is_match(state)) out.emplace_back(s->key().begin(), s->key().end());
  }
  return out;
}

tessary::regex::Regex compile(const char* pattern) {
  auto regex = tessary::regex::Regex::new_regex(pattern);
  if (!regex) {
    std::fprintf(stderr, "pattern %s does not compile: %s\n", pattern, regex.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*regex);
}

void BM_RegexStream(benchmark::State& state, const char* pattern) {
  // Compiled before the loop, so unlike the fuzzy stream benchmark this one times only the search,
  // not the construction of the automaton.
  const tessary::regex::Regex regex = compile(pattern);
  const auto hits = regex_stream(regex);
  if (hits != regex_full_scan(regex)) {
    std::fprintf(stderr, "regex %s: the stream and the full scan give different keys\n", pattern);
    std::exit(1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(regex_stream(regex));
  state.SetLabel(fmt::format("{} hits, same keys as the full scan", hits.size()));
}

void BM_RegexFullScan(benchmark::State& state, const char* pattern) {
  const tessary::regex::Regex regex = compile(pattern);
  for (auto _ : state) benchmark::DoNotOptimize(regex_full_scan(regex));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the keys and the dictionary now, so that the first benchmark to run does not pay for
  // them.
  dictionary();
  std::vector<std::string> names;
  for (const unsigned d : {1u, 2u}) {
    for (const bool t : {false, true}) {
      // The number after "swap" is the cost of exchanging two neighbouring characters: 1 when
      // transposition is a single edit, 2 when it takes two. The lookups after the run rebuild
      // these names, so both places must change together.
      const std::string suffix = fmt::format("d{}_swap{}", d, t ? 1 : 2);
      names.push_back(suffix);
      benchmark::RegisterBenchmark(("fuzzy/stream/" + suffix).c_str(), BM_FuzzyStream, d, t)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("fuzzy/brute_force/" + suffix).c_str(), BM_FuzzyBruteForce, d, t)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const bool t : {false, true}) {
    benchmark::RegisterBenchmark(fmt::format("dfa_build/20_chars/d2_swap{}", t ? 1 : 2).c_str(), BM_DfaBuild, t)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const char* pattern : REGEX_PATTERNS) {
    benchmark::RegisterBenchmark(fmt::format("regex/stream/{}", pattern).c_str(), BM_RegexStream, pattern)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("regex/full_scan/{}", pattern).c_str(), BM_RegexFullScan, pattern)
        ->Unit(benchmark::kMillisecond);
  }
  quorvex::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives 0 for a benchmark that did not run, for instance because of a filter. The tests for
  // positive times below then leave out its ratio and avoid dividing by zero.
  const auto seconds = [&](const std::string& name) {
    const auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  std::printf("\nRatios\n");
  for (const auto& suffix : names) {
    const double stream = seconds("fuzzy/stream/" + suffix);
    const double brute = seconds("fuzzy/brute_force/" + suffix);
    if (stream > 0 && brute > 0) {
      std::printf("%-44s %8.1fx   (target >= 10)\n", ("fuzzy " + suffix + ": brute force / stream").c_str(),
                  brute / stream);
    }
  }
  for (const bool t : {false, true}) {
    const double build = seconds(fmt::format("dfa_build/20_chars/d2_swap{}", t ? 1 : 2));
    if (build > 0) {
      // One iteration builds all three texts of BM_DfaBuild, hence the division by 3: 0.0015 s per
      // iteration prints as 0.500 ms. The 3 has to follow the size of TEXTS.
      std::printf("%-44s %8.3f ms (target <= 1 ms)\n", fmt::format("one 20-character automaton, d2 swap{}", t ? 1 : 2).c_str(),
                  build * 1e3 / 3);
    }
  }
  for (const char* pattern : REGEX_PATTERNS) {
    const double stream = seconds(fmt::format("regex/stream/{}", pattern));
    const double scan = seconds(fmt::format("regex/full_scan/{}", pattern));
    if (stream > 0 && scan > 0) {
      // Compares with the text of the pattern, so editing "abc.*" in REGEX_PATTERNS without
      // changing it here would drop its target from the output.
      const bool targeted = std::string_view(pattern) == "abc.*";
      std::printf("%-44s %8.1fx   %s\n", fmt::format("regex {}: full scan / stream", pattern).c_str(), scan / stream,
                  targeted ? "(target >= 5)" : "(reported)");
    }
  }
  return 0;
}
