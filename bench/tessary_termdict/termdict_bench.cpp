// Term dictionary and regular-expression automaton speed.
//
// - TermInfoFromOrd: 10M random ordinals over 1M terms, against indexing a
//   std::vector<TermInfo>; "store_over_vector" is store bytes / vector bytes.
// - RegexSearch: a regex-driven stream over a 1M-term dictionary against a
//   full stream that runs the same DFA on every term.
// - RegexNew: compiling 20 typical patterns, and rejecting the pattern that
//   needs more than 1000 states.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/regex/regex.h"
#include "tessary/src/termdict/term_dictionary.h"

namespace {

using tessary::FileSlice;
using tessary::VecSink;
using tessary::regex::Regex;
using tessary::termdict::TermDictionary;
using tessary::termdict::TermDictionaryBuilder;
using tessary::termdict::TermInfo;

// Also the exclusive upper limit of the ordinals in random_ords, so each of them names an existing
// term.
constexpr std::size_t N = 1000000;

// Pronounceable stems with common endings, so terms share prefixes and
// suffixes as natural vocabularies do.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* const ONSETS[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s",
                                         "t", "v", "w", "br", "cl", "dr", "st", "tr", "sh", "ch", "th", ""};
    static const char* const VOWELS[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
    // The empty coda is listed twice, which makes it twice as likely as any other one.
    static const char* const CODAS[] = {"", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck"};
    static const char* const ENDINGS[] = {"", "s", "ed", "ing", "er", "ly", "ness", "tion", "able", "ment", "0", "12"};
    std::mt19937_64 rng(42);
    std::set<std::string> set;
    while (set.size() < N) {
      std::string w;
      // One to three syllables. Each has a non-empty vowel, so no term is empty; "st", "ea", "m"
      // with the ending "ing" gives "steaming".
      const int syllables = 1 + static_cast<int>(rng() % 3);
      for (int s = 0; s < syllables; ++s) {
        w += ONSETS[rng() % std::size(ONSETS)];
        w += VOWELS[rng() % std::size(VOWELS)];
        w += CODAS[rng() % std::size(CODAS)];
      }
      w += ENDINGS[rng() % std::size(ENDINGS)];
      set.insert(w);
    }
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return words;
}

// `infos` is filled in term order, so infos[i] is the record of the term with ordinal i, and the
// store and vector benchmarks look up the same data.
struct Fixture {
  std::vector<TermInfo> infos;
  std::size_t file_bytes = 0;
  std::size_t store_bytes = 0;
  // Starts empty so that the fixture can exist before its bytes do; fixture() replaces it.
  TermDictionary dict = TermDictionary::empty();
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::mt19937_64 rng(7);
    std::uint64_t postings = 0;
    std::uint64_t positions = 0;
    const auto& words = vocabulary();
    auto builder = TermDictionaryBuilder<VecSink>::create(VecSink());
    for (const auto& w : words) {
      TermInfo t;
      t.doc_freq = static_cast<std::uint32_t>(1 + rng() % 100);
      // Ranges are laid end to end, each starting where the previous one stopped. With postings at
      // 10 and a remainder of 6 the range is 10 to 20, and the next starts at 20. Postings lengths
      // are 4 to 303; positions lengths are 0 to 899, so those ranges can be empty.
      t.postings_range = {postings, postings + 4 + rng() % 300};
      t.positions_range = {positions, positions + rng() % 900};
      postings = t.postings_range.end;
      positions = t.positions_range.end;
      out.infos.push_back(t);
      (void)builder->insert_key(w);
      (void)builder->insert_value(t);
    }
    auto bytes = std::move(*builder).finish()->take();
    out.file_bytes = bytes.size();
    std::uint64_t s = 0;
    // Reads the store size as a little-endian 64-bit number that begins 16 bytes before the end of
    // the file: bytes 0, 1, 0, 0, 0, 0, 0, 0 give 256. This depends on the file's tail layout and
    // must run before `bytes` is moved away.
    for (int i = 0; i < 8; ++i) s |= std::uint64_t{bytes[bytes.size() - 16 + i]} << (8 * i);
    out.store_bytes = s;
    out.dict = *TermDictionary::open(FileSlice::from_bytes(std::move(bytes)));
    return out;
  }();
  return f;
}

// Drawn before timing starts, and from a fixed seed, so the store and the vector are asked for the
// same ordinals in the same order.
std::vector<std::uint64_t> random_ords() {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> ords(10000000);
  for (auto& o : ords) o = rng() % N;
  return ords;
}

void BM_TermInfoFromOrd_Store(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto ords = random_ords();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t o : ords) sum += f.dict.term_info_from_ord(o)->postings_range.start;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ords.size()));
  // The vector side is counted with sizeof, so padding inside TermInfo is included.
  state.counters["store_over_vector"] =
      static_cast<double>(f.store_bytes) / static_cast<double>(f.infos.size() * sizeof(TermInfo));
}
BENCHMARK(BM_TermInfoFromOrd_Store)->Unit(benchmark::kMillisecond);

void BM_TermInfoFromOrd_Vector(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto ords = random_ords();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t o : ords) sum += f.infos[o].postings_range.start;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ords.size()));
}
BENCHMARK(BM_TermInfoFromOrd_Vector)->Unit(benchmark::kMillisecond);

// The benchmarks index this with 0 to 2, so DenseRange must follow its length. No term starts with
// "abc", because a "b" in these word parts is followed by a vowel, "r" or "l". ".*ing" has no
// fixed prefix to narrow the search, and the last pattern can match only "a0" and "a12".
const char* const SEARCH_PATTERNS[] = {"abc.*", ".*ing", "[a-c][0-9]+"};

void BM_RegexSearch_Stream(benchmark::State& state) {
  const Fixture& f = fixture();
  const Regex re = *Regex::new_regex(SEARCH_PATTERNS[state.range(0)]);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto s = f.dict.search(re).into_stream();
    // Reset in every pass, so the label shows the hits of one pass and not a running total.
    hits = 0;
    while (*s->advance()) ++hits;
  }
  state.SetLabel(fmt::format("{} ({} hits)", SEARCH_PATTERNS[state.range(0)], hits));
}
BENCHMARK(BM_RegexSearch_Stream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_RegexSearch_FullStreamFilter(benchmark::State& state) {
  const Fixture& f = fixture();
  const Regex re = *Regex::new_regex(SEARCH_PATTERNS[state.range(0)]);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto s = f.dict.stream();
    hits = 0;
    while (*s->advance()) {
      // Each key starts again from the initial state, and a hit requires a match after its last
      // byte, so the whole key must match.
      Regex::State st = re.start();
      for (const std::uint8_t b : s->key()) {
        st = re.accept(st, b);
        // No further byte can lead out of a dead state to a match, so the rest of the key is
        // skipped and the test after the loop fails.
        if (re.is_dead(st)) break;
      }
      if (re.is_match(st)) ++hits;
    }
  }
  state.SetLabel(fmt::format("{} ({} hits)", SEARCH_PATTERNS[state.range(0)], hits));
}
BENCHMARK(BM_RegexSearch_FullStreamFilter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_RegexNew_Typical(benchmark::State& state) {
  // The hex escapes spell the UTF-8 bytes of é and ß, so multi-byte characters are compiled too,
  // one of them case-insensitively.
  static const char* const PATTERNS[] = {
      "abc",        "abc.*",         ".*ing",          "[a-c][0-9]+",     "(foo|bar|baz)s?", "colou?r",
      "\\d{4}-\\d{2}-\\d{2}", "[a-z]+ing", "(?i)hello",  "\\w+",           "\\p{Greek}+",     "[^aeiou]{2,5}",
      "un.*able",   "(ab|cd)*ef",    "x{2,6}y",        "[0-9a-f]{8}",     ".{3}",            "caf\xc3\xa9s?",
      "(?i)stra(ss|\xc3\x9f)e", "[[:alpha:]][[:alnum:]_]*",
  };
  for (auto _ : state) {
    for (const char* p : PATTERNS) benchmark::DoNotOptimize(Regex::new_regex(p));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(PATTERNS)));
}
BENCHMARK(BM_RegexNew_Typical)->Unit(benchmark::kMillisecond);

void BM_RegexNew_RejectTooManyStates(benchmark::State& state) {
  // To know whether the character 11 places from the end was an "a", a DFA has to remember the
  // last 11 characters, which takes 2^11 = 2048 states and exceeds the limit of 1000.
  for (auto _ : state) benchmark::DoNotOptimize(Regex::new_regex("(a|b)*a(a|b){10}"));
}
BENCHMARK(BM_RegexNew_RejectTooManyStates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
