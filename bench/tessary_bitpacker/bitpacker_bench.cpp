// Benchmarks of the text engine's bulk structures: the bit unpacker's range
// search (AVX2 and scalar filters against a per-row loop), the arena hash
// map against absl::flat_hash_map, and ReadOnlyBitSet iteration against a
// std::vector<bool> scan. After the runs, the ratios the design targets are
// printed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/fastest_run_reporter.h"
#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/bitpacker/bitpacker.h"
#include "tessary/common/bitset.h"
#include "tessary/stacker/arena_hashmap.h"

namespace {

using namespace tessary;

// Data sets are built with fixed seeds on first request and kept in function-local statics, so the
// runs that use one share it, and its construction stays outside their timing loops. The
// benchmarks come in groups that do the same job on the same data with different structures.
// RatioReporter stores times and byte counts under each run's full name, and main, once the runs
// are over, builds those names again to divide one result by another. Names and arguments given at
// registration must therefore stay in step with the strings in main.
constexpr std::uint32_t NUM_ROWS = 10'000'000;

struct Packed {
  std::vector<std::uint8_t> data;
};

// Packs 10M random values of `bits` bits, once per width, with the width as the seed. Width 7
// gives the mask 127 and about 8.75 MB of data. The shift needs `bits` below 64. The returned
// reference stays valid while other widths are added, since map nodes do not move.
const Packed& packed_column(unsigned bits) {
  static std::map<unsigned, std::unique_ptr<Packed>> cache;
  auto& slot = cache[bits];
  if (!slot) {
    slot = std::make_unique<Packed>();
    std::mt19937_64 rng(bits);
    BitPacker packer;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    for (std::uint32_t i = 0; i < NUM_ROWS; ++i) packer.write(rng() & mask, static_cast<std::uint8_t>(bits), slot->data);
    packer.flush(slot->data);
  }
  return *slot;
}

// Values are uniform over [0, 2^bits); the range [0, width) selects about
// `percent` of the rows.
ValueRange range_for(unsigned bits, unsigned percent) {
  // With 7 bits and 1 percent, 128 * 1 / 100 gives width 1 and the range [0, 0], or 1 row in 128;
  // with 17 bits it gives 1,310 and [0, 1309]. The end is inclusive, hence the minus 1, and a
  // width of 0 is raised to 1 because 0 - 1 would wrap to the largest value.
  const std::uint64_t domain = std::uint64_t{1} << bits;
  std::uint64_t width = domain * percent / 100;
  if (width == 0) width = 1;
  return {0, width - 1};
}

// The numbers are the third benchmark argument and end up in run names as mode:0 to mode:2, which
// main spells out by digit. Renumbering them would mix up the printed ratios.
enum Mode { AVX2 = 0, SCALAR = 1, NAIVE = 2 };

void BM_GetIdsForValueRange(benchmark::State& state) {
  const auto bits = static_cast<unsigned>(state.range(0));
  const auto percent = static_cast<unsigned>(state.range(1));
  const auto mode = static_cast<Mode>(state.range(2));
  // The filter is picked explicitly below, so the processor has to be checked here first. A
  // skipped run never enters its timing loop, and ReportRuns drops it for having no iterations.
  if (mode == AVX2 && chosen_filter_impl() != FilterImplPerInstructionSet::AVX2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const auto& data = packed_column(bits).data;
  const BitUnpacker unpacker(static_cast<std::uint8_t>(bits));
  const ValueRange values = range_for(bits, percent);
  // Touched before timing, so that no mode pays the first page faults of
  // its 40 MB output inside the measured loop.
  std::vector<std::uint32_t> positions(NUM_ROWS, 0);
  for (auto _ : state) {
    if (mode == NAIVE) {
      // clear keeps the capacity of NUM_ROWS, so push_back does not allocate inside the timed
      // loop.
      positions.clear();
      for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
        const std::uint64_t v = unpacker.get(r, data);
        if (values.start <= v && v <= values.end) positions.push_back(r);
      }
    } else {
      unpacker.get_ids_for_value_range_with(
          mode == AVX2 ? FilterImplPerInstructionSet::AVX2 : FilterImplPerInstructionSet::Scalar, values,
          {0, NUM_ROWS}, data, positions);
    }
    benchmark::DoNotOptimize(positions.data());
  }
  state.counters["matches"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_GetIdsForValueRange)
    ->ArgNames({"bits", "percent", "mode"})
    ->ArgsProduct({{7, 17}, {1, 50}, {AVX2, SCALAR, NAIVE}})
    ->Unit(benchmark::kMillisecond);

const std::vector<std::string>& distinct_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    out.reserve(1'000'000);
    std::mt19937_64 rng(1);
    for (std::uint32_t i = 0; i < 1'000'000; ++i) {
      // A unique 8-byte prefix, then 0 to 16 random letters.
      std::string key(8 + rng() % 17, 'a');
      // Spreads the 32 bits of `i` over eight letters 'a' to 'p', lowest four bits first, so
      // different indexes give different prefixes. For i = 18 (0x12) the prefix is "cbaaaaaa".
      for (int b = 0; b < 8; ++b) key[b] = static_cast<char>('a' + ((i >> (4 * b)) & 15));
      for (std::size_t b = 8; b < key.size(); ++b) key[b] = static_cast<char>('a' + rng() % 26);
      out.push_back(std::move(key));
    }
    return out;
  }();
  return keys;
}

// glibc counts blocks it got through mmap in hblkhd and not in uordblks. A large hash table is
// likely to be such a block, so both fields are needed.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_ArenaHashMapInsert(benchmark::State& state) {
  const auto& keys = distinct_keys();
  std::size_t memory = 0;
  for (auto _ : state) {
    ArenaHashMap map;
    std::uint32_t i = 0;
    for (const std::string& key : keys) {
      // The callback ignores any earlier value and returns the key's index, so the stored values
      // match those of the absl benchmark. `map` is destroyed at the end of each iteration, which
      // puts its teardown inside the measured time in both benchmarks.
      map.mutate_or_create<std::uint32_t>(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
          [&](std::optional<std::uint32_t>) { return i; });
      ++i;
    }
    memory = map.mem_usage();
    benchmark::DoNotOptimize(map);
  }
  state.counters["bytes"] = static_cast<double>(memory);
}
BENCHMARK(BM_ArenaHashMapInsert)->Unit(benchmark::kMillisecond);

void BM_AbslFlatHashMapInsert(benchmark::State& state) {
  const auto& keys = distinct_keys();
  std::size_t memory = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    absl::flat_hash_map<std::string, std::uint32_t> map;
    std::uint32_t i = 0;
    for (const std::string& key : keys) map[key] = i++;
    // Must be read while the map is alive. The difference covers its table and the heap blocks of
    // keys too long for std::string's inline buffer.
    memory = heap_in_use() - before;
    benchmark::DoNotOptimize(map);
  }
  state.counters["bytes"] = static_cast<double>(memory);
}
BENCHMARK(BM_AbslFlatHashMapInsert)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t BITSET_MAX_VALUE = 10'000'000;

struct Sparse {
  ReadOnlyBitSet bitset;
  std::vector<bool> bools;
};

const Sparse& sparse_set() {
  static const Sparse s = [] {
    Sparse out;
    out.bools.assign(BITSET_MAX_VALUE, false);
    BitSet set = BitSet::with_max_value(BITSET_MAX_VALUE);
    std::mt19937 rng(3);
    for (std::uint32_t d = 0; d < BITSET_MAX_VALUE; ++d) {
      if (rng() % 100 == 0) {
        set.insert(d);
        out.bools[d] = true;
      }
    }
    VecSink sink;
    (void)set.serialize(sink);
    auto opened = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
    if (opened) out.bitset = *opened;
    return out;
  }();
  return s;
}

void BM_ReadOnlyBitSetIter(benchmark::State& state) {
  const auto& s = sparse_set();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t d : s.bitset) sum += d;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadOnlyBitSetIter)->Unit(benchmark::kMillisecond);

void BM_VectorBoolScan(benchmark::State& state) {
  const auto& s = sparse_set();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t d = 0; d < BITSET_MAX_VALUE; ++d) {
      // The scan tests all 10M flags to find about 100,000 set ones, while the bit set's iterator
      // yields members only.
      if (s.bools[d]) sum += d;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_VectorBoolScan)->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each run's time per iteration and
// counters, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Repetitions also report aggregates such as the mean and median, which are not times of a
      // single run. The iteration check also prevents a division by zero below.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a
      // shared machine the slower ones measure the neighbours.
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      // try_emplace leaves an existing entry alone and returns it, so repetitions of 5.0, 4.2 and
      // 4.8 ms end with 4.2 ms stored.
      auto [slot, fresh] = seconds.try_emplace(run.benchmark_name(), t);
      if (!fresh && t < slot->second) slot->second = t;
      auto it = run.counters.find("bytes");
      if (it != run.counters.end()) bytes[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> bytes;
};

using quorvex::bench::ratio;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nRatios (targets in brackets):\n");
  const auto name_of = [](const char* prefix) { return std::string(prefix); };
  std::printf("  ArenaHashMap / absl time    %.2f  [<= 1.5]\n",
              ratio(reporter.seconds, name_of("BM_ArenaHashMapInsert"), name_of("BM_AbslFlatHashMapInsert")));
  std::printf("  ArenaHashMap / absl memory  %.2f  [<= 0.7]\n",
              ratio(reporter.bytes, name_of("BM_ArenaHashMapInsert"), name_of("BM_AbslFlatHashMapInsert")));
  for (int bits : {7, 17}) {
    for (int percent : {1, 50}) {
      const std::string base =
          "BM_GetIdsForValueRange/bits:" + std::to_string(bits) + "/percent:" + std::to_string(percent) + "/mode:";
      // The digits are Mode values: "1" over "0" is scalar against AVX2, and "2" over "1" is the
      // per-row loop against scalar. Slower goes first, so a larger ratio means a bigger gain.
      std::printf("  b=%-2d %2d%%: scalar / AVX2 %.2f [>= 2]   naive / scalar %.2f [>= 1]\n", bits, percent,
                  ratio(reporter.seconds, base + "1", base + "0"), ratio(reporter.seconds, base + "2", base + "1"));
    }
  }
  std::printf("  vector<bool> scan / ReadOnlyBitSet iter  %.2f  [>= 5]\n",
              ratio(reporter.seconds, "BM_VectorBoolScan", "BM_ReadOnlyBitSetIter"));
  return 0;
}
