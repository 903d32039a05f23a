// Column values over three sets of 10M u64 values: rising nanosecond
// timestamps one millisecond apart with up to 0.1 ms of jitter, random
// values below 2^20, and random multiples of 1,000 below 10^9. The
// references are a plain std::vector<uint64_t> and LZ4 over the values'
// raw little-endian bytes. After the runs the ratios the design targets are
// printed.
#include <benchmark/benchmark.h>

#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessary/columnar/codec.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/u64_based.h"
#include "tessary/common/writer.h"
#include "bench/tessary_columnar/bench_ratios.h"

namespace {

using namespace tessary;
using namespace tessary::columnar;

// A set number from 0 to 2 picks the data, and data_set builds that set on first request: the raw
// values, their LZ4 form, and four serialised columns loaded back for reading. The benchmarks take
// a set and sometimes a codec as arguments, and these become part of the run name. main is the
// entry point for the benchmarks of column_index_bench.cpp as well. After the runs it rebuilds the
// names to look up times in the reporter's map, and reads sizes straight from the cached sets.
constexpr std::size_t NUM_VALUES = 10'000'000;
constexpr std::size_t NUM_LOOKUPS = 1'000'000;
// Indexed by set number, in the order of the cases in data_set.
const char* const SET_NAMES[] = {"rising", "random", "multiples"};

// A sink that counts and discards, for timing serialisation alone.
class NullSink final : public Write {
 public:
  // Claims the whole span as written, so a caller that loops over partial writes finishes in one
  // step.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  IoResult<void> write_all(std::span<const std::uint8_t>) override { return {}; }
  IoResult<void> flush() override { return {}; }
};

struct DataSet {
  std::vector<std::uint64_t> values;
  std::vector<char> lz4;  // LZ4 of the raw bytes
  // Payloads and columns: [0..2] one codec each (Bitpacked, Linear,
  // BlockwiseLinear), [3] the u64 candidate list.
  std::vector<std::uint8_t> payloads[4];
  std::shared_ptr<const ColumnValues<std::uint64_t>> columns[4];
};

// Separate from data_set so that main can see which sets exist without building one.
std::map<int, std::unique_ptr<DataSet>>& data_sets() {
  static std::map<int, std::unique_ptr<DataSet>> cache;
  return cache;
}

const DataSet& data_set(int which) {
  auto& slot = data_sets()[which];
  if (slot) return *slot;
  slot = std::make_unique<DataSet>();
  DataSet& set = *slot;
  std::mt19937_64 rng(static_cast<std::uint64_t>(which) + 1);
  set.values.resize(NUM_VALUES);
  for (std::size_t i = 0; i < NUM_VALUES; ++i) {
    switch (which) {
      case 0:
        // One step is 1,000,000 ns and the jitter stays below 100,000 ns, so the values strictly
        // rise: the latest value for row i is still 900,001 ns before the earliest for row i + 1.
        set.values[i] = 1'700'000'000'000'000'000ull + i * 1'000'000 + rng() % 100'000;
        break;
      case 1:
        set.values[i] = rng() % (1u << 20);
        break;
      default:
        // The largest value, 999,999,000, needs 30 bits, but divided by the common factor 1,000 it
        // is 999,999 and needs only 20.
        set.values[i] = 1000 * (rng() % 1'000'000);
        break;
    }
  }
  // LZ4 takes sizes as int. The 80,000,000 bytes here fit; 2^28 values (about 268 million) or more
  // would not.
  const int raw_len = static_cast<int>(NUM_VALUES * sizeof(std::uint64_t));
  // Sized for the worst case so that compression cannot run out of room, then cut to the real
  // length below. lz4.size() is later used both as the decompressor's input length and as the size
  // reported by main.
  set.lz4.resize(static_cast<std::size_t>(LZ4_compressBound(raw_len)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(set.values.data()), set.lz4.data(), raw_len,
                                     static_cast<int>(set.lz4.size()));
  set.lz4.resize(static_cast<std::size_t>(n));
  const SpanIterable<std::uint64_t> iterable(set.values);
  for (int c = 0; c < 4; ++c) {
    // For c = 0 to 2 this one-element list forces codec c. For c = 3 its content is unused,
    // because `codecs` then refers to the full candidate list. `codecs` only views the array, so
    // `single` must live until serialisation is done.
    const CodecType single[] = {static_cast<CodecType>(c == 3 ? 0 : c)};
    const std::span<const CodecType> codecs = c == 3 ? std::span<const CodecType>(U64_CODECS) : single;
    VecSink sink;
    (void)serialize_u64_based_column_values<std::uint64_t>(iterable, codecs, sink);
    set.payloads[c] = sink.take();
    set.columns[c] = *load_u64_based_column_values<std::uint64_t>(OwnedBytes(set.payloads[c]));
  }
  return set;
}

// One fixed list of 1M random rows for the vector and column lookups, so they touch the same rows
// in the same order and differ only in how a value is fetched.
const std::vector<std::uint32_t>& lookups() {
  static const std::vector<std::uint32_t> rows = [] {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> r(NUM_LOOKUPS);
    for (auto& x : r) x = static_cast<std::uint32_t>(rng() % NUM_VALUES);
    return r;
  }();
  return rows;
}

void BM_VectorGetRandom(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  const auto& rows = lookups();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t r : rows) sum += set.values[r];
    benchmark::DoNotOptimize(sum);
  }
  // One iteration is 1M lookups; this makes the report show a rate per lookup.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_LOOKUPS));
}
BENCHMARK(BM_VectorGetRandom)->ArgName("set")->DenseRange(0, 2);

void BM_GetValRandom(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  // Index 3, the column made from the candidate list, is not registered here; codecs 0 to 2 are
  // measured one by one.
  const ColumnValues<std::uint64_t>& column = *set.columns[state.range(1)];
  const auto& rows = lookups();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t r : rows) sum += column.get_val(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_LOOKUPS));
}
BENCHMARK(BM_GetValRandom)->ArgNames({"set", "codec"})->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

// The same lookups through `get_vals`, 4,096 rows per call: one virtual
// call per batch instead of one per row.
void BM_GetValsRandom(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  const ColumnValues<std::uint64_t>& column = *set.columns[state.range(1)];
  const auto& rows = lookups();
  std::vector<std::uint64_t> out(4096);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t start = 0; start < rows.size(); start += out.size()) {
      // 1,000,000 rows make 244 full batches of 4,096 and a last one of 576. Without the min, the
      // last batch would read past the end of `rows`.
      const std::size_t n = std::min(out.size(), rows.size() - start);
      column.get_vals(std::span<const std::uint32_t>(rows.data() + start, n), std::span<std::uint64_t>(out.data(), n));
      for (std::size_t i = 0; i < n; ++i) sum += out[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_LOOKUPS));
}
BENCHMARK(BM_GetValsRandom)->ArgNames({"set", "codec"})->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

void BM_DecodeGetRange(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  // Uses the column from the candidate list, so the time depends on the codec chosen for this set.
  // Values are decoded in blocks into one reused 32 KB buffer.
  const ColumnValues<std::uint64_t>& column = *set.columns[3];
  std::vector<std::uint64_t> out(4096);
  for (auto _ : state) {
    for (std::size_t start = 0; start < NUM_VALUES; start += out.size()) {
      const std::size_t n = std::min(out.size(), NUM_VALUES - start);
      column.get_range(start, std::span<std::uint64_t>(out.data(), n));
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Counts decoded bytes, 80 MB per iteration, as BM_Lz4Decompress does, so the two throughputs
  // can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES * 8));
}
BENCHMARK(BM_DecodeGetRange)->ArgName("set")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Lz4Decompress(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  // The vector zeroes its 80 MB here, which keeps first page faults out of the timed loop.
  std::vector<char> out(NUM_VALUES * 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(set.lz4.data(), out.data(), static_cast<int>(set.lz4.size()),
                                                 static_cast<int>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES * 8));
}
BENCHMARK(BM_Lz4Decompress)->ArgName("set")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Serialize(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  const SpanIterable<std::uint64_t> iterable(set.values);
  for (auto _ : state) {
    // Discarding the output leaves the cost of serialising with the full candidate list, without
    // the growth of an output buffer.
    NullSink sink;
    benchmark::DoNotOptimize(serialize_u64_based_column_values<std::uint64_t>(iterable, U64_CODECS, sink));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_Serialize)->ArgName("set")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Lz4Compress(benchmark::State& state) {
  const DataSet& set = data_set(static_cast<int>(state.range(0)));
  // data_set already compressed this same input to lz4.size() bytes, so twice that plus some slack
  // has room for it again.
  std::vector<char> out(set.lz4.size() * 2 + 1024 + NUM_VALUES * 8 / 255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(set.values.data()), out.data(),
                                                  static_cast<int>(NUM_VALUES * 8), static_cast<int>(out.size())));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_Lz4Compress)->ArgName("set")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Range search on the random set (a Bitpacked column) against decoding
// every value and comparing it.
RangeInclusive<std::uint64_t> range_for(int percent) { return {0, (std::uint64_t{1} << 20) * percent / 100 - 1}; }

void BM_RangeSearch(benchmark::State& state) {
  const DataSet& set = data_set(1);
  const ColumnValues<std::uint64_t>& column = *set.columns[0];
  // 1 percent gives 1,048,576 / 100 = 10,485 and the range [0, 10484]; 50 percent gives [0,
  // 524287]. The percentage must be at least 1, since 0 would wrap the inclusive end to the
  // largest u64 and match every row.
  const auto range = range_for(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> rows;
  rows.reserve(NUM_VALUES);
  for (auto _ : state) {
    // Drops the previous iteration's rows but keeps the reserved capacity.
    rows.clear();
    column.get_row_ids_for_value_range(range, {0, static_cast<std::uint32_t>(NUM_VALUES)}, rows);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_RangeSearch)->ArgName("percent")->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_DecodeAndCompare(benchmark::State& state) {
  const DataSet& set = data_set(1);
  // The same column and range as BM_RangeSearch, so the ratio compares the column's own search
  // with decoding everything first.
  const ColumnValues<std::uint64_t>& column = *set.columns[0];
  const auto range = range_for(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> rows;
  rows.reserve(NUM_VALUES);
  std::vector<std::uint64_t> buffer(4096);
  for (auto _ : state) {
    rows.clear();
    for (std::size_t start = 0; start < NUM_VALUES; start += buffer.size()) {
      const std::size_t n = std::min(buffer.size(), NUM_VALUES - start);
      column.get_range(start, std::span<std::uint64_t>(buffer.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        // `i` counts within the block, so the block's start is added to get the row number. Both
        // ends of the range are included.
        if (range.start <= buffer[i] && buffer[i] <= range.end) rows.push_back(static_cast<std::uint32_t>(start + i));
      }
    }
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_DecodeAndCompare)->ArgName("percent")->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::columnar::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& s = reporter.seconds;
  using tessary::columnar::bench::ratio;

  std::printf("\nRatios (targets in brackets):\n");
  for (int set = 0; set < 3; ++set) {
    // Only the sets that the selected benchmarks built are reported.
    const auto built = data_sets().find(set);
    if (built == data_sets().end() || !built->second) continue;
    const DataSet& d = *built->second;
    const std::string arg = "/set:" + std::to_string(set);
    // The first payload byte is printed as the codec number. Set 1 shows its size ratio without a
    // target; the other two aim for at most half of LZ4's size.
    std::printf("  %-9s size: payload / LZ4 %.3f %s  (codec %d, %zu bytes; LZ4 %zu bytes)\n", SET_NAMES[set],
                static_cast<double>(d.payloads[3].size()) / static_cast<double>(d.lz4.size()),
                set == 1 ? "[reported]" : "[<= 0.5]", d.payloads[3][0], d.payloads[3].size(), d.lz4.size());
    for (int codec = 0; codec < 3; ++codec) {
      // The order, set before codec, has to match ArgNames in the registrations. The vector
      // benchmark has no codec argument, so its name ends after the set.
      const std::string codec_arg = arg + "/codec:" + std::to_string(codec);
      std::printf("  %-9s get_val codec %d / vector %.2f  [<= 3]  (batched get_vals / vector %.2f)\n", SET_NAMES[set],
                  codec, ratio(s, "BM_GetValRandom" + codec_arg, "BM_VectorGetRandom" + arg),
                  ratio(s, "BM_GetValsRandom" + codec_arg, "BM_VectorGetRandom" + arg));
    }
    // LZ4's time is on top, so a value above 1 means the column decodes faster.
    std::printf("  %-9s decode: LZ4 time / get_range time %.2f  [>= 1]\n", SET_NAMES[set],
                ratio(s, "BM_Lz4Decompress" + arg, "BM_DecodeGetRange" + arg));
    const auto it = s.find("BM_Serialize" + arg);
    // The stored time is seconds per iteration: 0.05 s for 10M values gives 200 M values/s. If the
    // serialise benchmark was filtered out, 0 is printed.
    const double mvalues = it == s.end() ? 0 : static_cast<double>(NUM_VALUES) / it->second / 1e6;
    std::printf("  %-9s serialise %.0f M values/s  [>= 100]; LZ4 compress time / serialise time %.2f  [reported]\n",
                SET_NAMES[set], mvalues, ratio(s, "BM_Lz4Compress" + arg, "BM_Serialize" + arg));
  }
  for (int percent : {1, 50}) {
    const std::string arg = "/percent:" + std::to_string(percent);
    std::printf("  range search %2d%%: decode-and-compare / Bitpacked search %.2f  [>= 2]\n", percent,
                ratio(s, "BM_DecodeAndCompare" + arg, "BM_RangeSearch" + arg));
  }
  // One reporter saw the runs of the whole program, so its map also holds the times that these
  // functions look up.
  tessary::columnar::bench::print_column_index_ratios(s);
  tessary::columnar::bench::print_columnar_file_ratios(s);
  return 0;
}
