// Sorted-string table write, lookup and full-stream speed on 1M keys shaped
// like the dictionary of a string column (identifiers, paths and words with
// shared prefixes, 6 to 40 bytes), against building an FST of the same keys,
// writing the raw keys, std::lower_bound over a sorted vector and iterating
// that vector (bare, and copying each key into a buffer). The "bytes_per_key_byte" counter of the write run is table
// size / raw key bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/fst/fst.h"
#include "tessary/sstable/dictionary.h"

namespace {

using tessary::OwnedBytes;
using tessary::VecSink;
using tessary::sstable::Dictionary;
using tessary::sstable::VoidSSTable;

// Sets the number of distinct terms and also the number of probes, and it is the item count per
// pass in the stream and vector benchmarks, so changing it rescales them together.
constexpr std::size_t N = 1000000;

// Draws random keys into a set, which drops repeats and keeps them sorted. The fixed seed gives
// the same keys on each run of a binary, so runs can be compared.
std::vector<std::string> column_terms() {
  static const char* const KINDS[] = {"user", "order", "sku", "session", "/api/v1/items/", "/static/img/", "tag:"};
  static const char* const WORDS[] = {"alpha", "bravo", "delta", "echo", "golf", "hotel", "kilo", "lima", "oscar", "zulu"};
  std::mt19937_64 rng(7);
  std::set<std::string> terms;
  // Tests the size of the set, not the number of draws, because draws can repeat: the default
  // branch has at most 7 * 10 * 10 * 1000 = 700,000 distinct keys, fewer than N, and the other
  // branches fill the rest.
  while (terms.size() < N) {
    const auto kind = KINDS[rng() % std::size(KINDS)];
    switch (rng() % 3) {
      case 0:
        // Zero padding fixes the suffix at eight hex digits: "user" with 255 gives "user000000ff",
        // 12 bytes.
        terms.insert(fmt::format("{}{:08x}", kind, rng() % 0xFFFFFFFF));
        break;
      case 1:
        terms.insert(fmt::format("{}{}-{}", kind, WORDS[rng() % std::size(WORDS)], rng() % 100000));
        break;
      default:
        terms.insert(fmt::format("{}{}_{}_{}", kind, WORDS[rng() % std::size(WORDS)], WORDS[rng() % std::size(WORDS)],
                                 rng() % 1000));
        break;
    }
  }
  // Set iteration is ascending, and std::lower_bound relies on that order later.
  return {terms.begin(), terms.end()};
}

// Built on the first call and shared afterwards. Benchmarks call this before their timing loop so
// that generating the keys is not measured.
const std::vector<std::string>& terms() {
  static const std::vector<std::string> TERMS = column_terms();
  return TERMS;
}

// Serves both as the timed work of BM_WriteSSTable and as the source of the table behind
// dictionary(). Any failure aborts, so a partial table is never measured.
std::vector<std::uint8_t> build_table() {
  auto writer = Dictionary<VoidSSTable>::builder(VecSink());
  for (const std::string& t : terms()) {
    if (!writer.insert(std::string_view(t))) std::abort();
  }
  auto out = std::move(writer).finish();
  if (!out) std::abort();
  return out->take();
}

const Dictionary<VoidSSTable>& dictionary() {
  static const Dictionary<VoidSSTable> DICT = [] {
    auto d = Dictionary<VoidSSTable>::from_bytes(OwnedBytes(build_table()));
    if (!d) std::abort();
    return std::move(*d);
  }();
  return DICT;
}

// Half present keys, half absent ones (a present key with a byte appended).
const std::vector<std::string>& probes() {
  // Terms are drawn with replacement, so a probe can repeat, and the random order makes successive
  // lookups jump around the table.
  static const std::vector<std::string> PROBES = [] {
    std::mt19937_64 rng(3);
    std::vector<std::string> p;
    p.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      std::string k = terms()[rng() % terms().size()];
      // No term contains '!', so these keys are certain to be absent. '!' also sorts below every
      // character used in terms: if "skualpha-1" has index 5, "skualpha-1!" falls before
      // "skualpha-10" and its lower bound is index 6.
      if (i % 2) k.push_back('!');
      p.push_back(std::move(k));
    }
    return p;
  }();
  return PROBES;
}

std::size_t raw_key_bytes() {
  std::size_t n = 0;
  for (const std::string& t : terms()) n += t.size();
  return n;
}

void BM_WriteSSTable(benchmark::State& state) {
  (void)terms();
  // Declared outside the loop because the counters are set after it. Every pass writes the same
  // keys, so the last size stands for all passes.
  std::size_t size = 0;
  for (auto _ : state) {
    const auto bytes = build_table();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes_per_key_byte"] = static_cast<double>(size) / static_cast<double>(raw_key_bytes());
  state.counters["table_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteSSTable)->Unit(benchmark::kMillisecond);

void BM_WriteFst(benchmark::State& state) {
  (void)terms();
  for (auto _ : state) {
    auto builder = tessary::fst::MapBuilder<VecSink>::memory();
    if (!builder) std::abort();
    // Restarts at 0 in each pass, so each key is mapped to its index in the sorted terms.
    std::uint64_t i = 0;
    for (const std::string& t : terms()) {
      if (!builder->insert(std::string_view(t), i++)) std::abort();
    }
    auto out = std::move(*builder).into_inner();
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->bytes().data());
  }
}
BENCHMARK(BM_WriteFst)->Unit(benchmark::kMillisecond);

void BM_WriteRawKeys(benchmark::State& state) {
  (void)terms();
  for (auto _ : state) {
    VecSink sink;
    for (const std::string& t : terms()) {
      if (!tessary::write_str(sink, t)) std::abort();
    }
    benchmark::DoNotOptimize(sink.bytes().data());
  }
}
BENCHMARK(BM_WriteRawKeys)->Unit(benchmark::kMillisecond);

void BM_TermOrdOrNext(benchmark::State& state) {
  const auto& dict = dictionary();
  const auto& p = probes();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Half of the probes are absent, and these must yield an ordinal too, since an empty result
    // aborts.
    for (const std::string& k : p) {
      auto hit = dict.term_ord_or_next(k);
      if (!hit) std::abort();
      sum += hit->ord;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_TermOrdOrNext)->Unit(benchmark::kMillisecond);

void BM_LowerBoundVector(benchmark::State& state) {
  const auto& t = terms();
  const auto& p = probes();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // The iterator difference is the index of the first term not less than the probe, or N if
    // there is none.
    for (const std::string& k : p) sum += static_cast<std::uint64_t>(std::lower_bound(t.begin(), t.end(), k) - t.begin());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_LowerBoundVector)->Unit(benchmark::kMillisecond);

void BM_StreamAll(benchmark::State& state) {
  const auto& dict = dictionary();
  for (auto _ : state) {
    auto stream = dict.stream();
    if (!stream) std::abort();
    std::size_t bytes = 0;
    while (stream->advance()) bytes += stream->key().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond);

void BM_IterateVector(benchmark::State& state) {
  const auto& t = terms();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& k : t) {
      // Keeps the loop from shrinking to a sum of sizes. Only the pointer is forced out; the key's
      // characters are not read.
      benchmark::DoNotOptimize(k.data());
      bytes += k.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}
BENCHMARK(BM_IterateVector)->Unit(benchmark::kMillisecond);

// What a consumer of a stream sees: each key copied into one reused buffer.
void BM_IterateVectorCopy(benchmark::State& state) {
  const auto& t = terms();
  // Lives outside the loop so its capacity is kept, and assign stops allocating once the longest
  // key has been seen.
  std::string buffer;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& k : t) {
      buffer.assign(k);
      benchmark::DoNotOptimize(buffer.data());
      bytes += buffer.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}
BENCHMARK(BM_IterateVectorCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
