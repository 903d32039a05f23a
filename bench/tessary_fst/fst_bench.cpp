// FST build, lookup and full-stream speed against std::map and a sorted
// vector, on 1M zero-padded numbers and a 1M-word synthetic vocabulary. The
// "bytes_per_key_byte" counter of the build runs is FST size / raw key bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/fst/fst.h"

namespace {

using tessary::fst::Map;
using tessary::fst::MapBuilder;
using tessary::VecSink;

// Measures building, searching and streaming an FST map next to standard containers holding the
// same keys. Each benchmark takes a set number, 0 for the numbers and 1 for the vocabulary. Keys,
// queries and finished FSTs are made on first use and kept in function-local statics, so later
// benchmarks share them; the benchmarks fetch them before their timed loops. A key's value is its
// position in the sorted key list.
constexpr std::size_t N = 1000000;

// Padding to seven digits makes string order match numeric order: "0000009" sorts before
// "0000010", whereas "9" would sort after "10". The keys therefore come out already sorted, as the
// FST builder and lower_bound need.
std::vector<std::string> numbers() {
  std::vector<std::string> keys;
  keys.reserve(N);
  for (std::size_t i = 0; i < N; ++i) keys.push_back(fmt::format("{:07}", i));
  return keys;
}

// A vocabulary shaped like a real one: pronounceable stems of one to three
// syllables, each with a handful of inflections and derivations, so that the
// set shares prefixes (stems) and suffixes (endings) the way natural terms do.
std::vector<std::string> vocabulary() {
  static const char* const ONSETS[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "qu", "r",
                                       "s", "t", "v", "w", "z", "br", "cl", "dr", "st", "tr", "sh", "ch", "th", ""};
  static const char* const VOWELS[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y"};
  // The repeated empty entries are weights: 3 of 12 picks leave the syllable without a closing
  // consonant.
  static const char* const CODAS[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck"};
  static const char* const ENDINGS[] = {"",     "s",    "ed",   "ing",  "er",   "ers",  "ly",   "ness",
                                        "tion", "able", "ment", "ful",  "less", "est",  "ism",  "ist"};
  // A fixed seed gives the same vocabulary on every run, so sizes and times can be compared
  // between runs.
  std::mt19937_64 rng(42);
  // The set drops words that different stems happen to produce twice, so the loop counts distinct
  // words, and it also yields them in sorted order.
  std::set<std::string> words;
  while (words.size() < N) {
    std::string stem;
    const int syllables = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < syllables; ++s) {
      stem += ONSETS[rng() % std::size(ONSETS)];
      stem += VOWELS[rng() % std::size(VOWELS)];
      stem += CODAS[rng() % std::size(CODAS)];
    }
    for (const char* ending : ENDINGS) {
      // Each ending is kept with probability 3/8, so a stem yields about 6 of its 16 forms. The
      // size test stops at exactly N even in the middle of a stem.
      if (rng() % 8 < 3 && words.size() < N) words.insert(stem + ending);
    }
  }
  return {words.begin(), words.end()};
}

const std::vector<std::string>& keys(int set) {
  // Both sets are built on the first call, whichever one is asked for.
  static const std::vector<std::string> NUMBERS = numbers();
  static const std::vector<std::string> VOCABULARY = vocabulary();
  return set == 0 ? NUMBERS : VOCABULARY;
}

const char* set_name(int set) { return set == 0 ? "numbers" : "vocabulary"; }

std::vector<std::uint8_t> build_fst(const std::vector<std::string>& ks) {
  auto builder = MapBuilder<VecSink>::memory(1 << 20);
  // Keys must arrive in increasing order, which both key sets guarantee.
  for (std::size_t i = 0; i < ks.size(); ++i) (void)builder->insert(ks[i], i);
  return std::move(*builder).into_inner()->take();
}

const Map& fst_of(int set) {
  static const Map NUMBERS = *Map::from_bytes(build_fst(keys(0)));
  static const Map VOCABULARY = *Map::from_bytes(build_fst(keys(1)));
  return set == 0 ? NUMBERS : VOCABULARY;
}

// Half present keys, half absent ones (a present key with one byte changed
// or appended), in random order.
const std::vector<std::string>& queries(int set) {
  static std::vector<std::string> cache[2];
  // `set` indexes the array directly, so it must be 0 or 1. Each list is filled on its first
  // request, and the returned reference stays valid because the cache is static.
  auto& q = cache[set];
  if (q.empty()) {
    const auto& ks = keys(set);
    std::mt19937_64 rng(7);
    q.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      std::string k = ks[rng() % ks.size()];
      // Odd positions become misses. Neither '#' nor '~' occurs in any key, so the altered string
      // cannot match another one: "0000042" becomes "0000042#", which fails only after the whole
      // key, or for example "00~0042", which fails partway.
      if (i % 2 == 1) {
        if (rng() % 2 == 0) {
          k.push_back('#');
        } else {
          // The modulus is never zero: numbers have seven digits and each vocabulary stem contains
          // a vowel.
          k[rng() % k.size()] = '~';
        }
      }
      q.push_back(std::move(k));
    }
  }
  return q;
}

void BM_BuildFst(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& ks = keys(set);
  std::size_t fst_bytes = 0;
  for (auto _ : state) {
    auto bytes = build_fst(ks);
    fst_bytes = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  std::size_t raw = 0;
  for (const auto& k : ks) raw += k.size();
  state.SetLabel(set_name(set));
  state.counters["fst_bytes"] = static_cast<double>(fst_bytes);
  state.counters["raw_key_bytes"] = static_cast<double>(raw);
  // Below 1, the FST takes less room than the bare key bytes, although it stores the values as
  // well.
  state.counters["bytes_per_key_byte"] = static_cast<double>(fst_bytes) / static_cast<double>(raw);
}

void BM_BuildStdMap(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& ks = keys(set);
  for (auto _ : state) {
    // Declared inside the loop, so each iteration starts empty and its time includes copying the
    // keys and freeing the map.
    std::map<std::string, std::uint64_t> m;
    for (std::size_t i = 0; i < ks.size(); ++i) m.emplace(ks[i], i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetLabel(set_name(set));
}

void BM_LookupFst(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Map& map = fst_of(set);
  const auto& q = queries(set);
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (const auto& k : q) {
      const auto r = map.get(k);
      found += (r && *r) ? 1 : 0;
    }
    // One iteration runs all N queries, so the reported milliseconds read as nanoseconds per
    // lookup: 250 ms for a million queries is 250 ns each. Using the count keeps the lookups from
    // being optimized away.
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(set_name(set));
}

void BM_LookupLowerBound(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& ks = keys(set);
  const auto& q = queries(set);
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (const auto& k : q) {
      // lower_bound yields the first key not less than k, which for an absent key is a larger one
      // or the end, so the equality test decides a hit.
      const auto it = std::lower_bound(ks.begin(), ks.end(), k);
      found += (it != ks.end() && *it == k) ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(set_name(set));
}

void BM_StreamFst(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const Map& map = fst_of(set);
  for (auto _ : state) {
    // A stream is used up by one pass, so each iteration opens a new one.
    auto s = map.stream();
    std::uint64_t sum = 0;
    while (auto item = s.next()) sum += item->key.size() + item->output.value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(set_name(set));
}

void BM_IterateVector(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const auto& ks = keys(set);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Adds the index where BM_StreamFst adds the stored output, so both loops compute the same
    // sum.
    for (std::size_t i = 0; i < ks.size(); ++i) sum += ks[i].size() + i;
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(set_name(set));
}

// Arg selects the key set. The fixed iteration counts spare the library's trial runs, which would
// repeat these long loops just to choose a count.
BENCHMARK(BM_BuildFst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BuildStdMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupFst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupLowerBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamFst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IterateVector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
