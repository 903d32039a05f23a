// Optional indexes of 10M rows at 1, 10, 50 and 99 % density against a
// Roaring bitmap of the same rows (random rank and contains, a full select
// pass against iterating the bitmap, bytes), and range queries on an IP
// column of 10M rows in 50 address clusters against scanning a
// std::vector<unsigned __int128>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/tessary_columnar/bench_ratios.h"
#include "src/common/roaring_bitmap.h"
#include "tessary/columnar/compact_space_codec.h"
#include "tessary/columnar/optional_index.h"

namespace tessary::columnar::bench {
namespace {

// Each comparison builds both of its structures from the same rows, so paired benchmarks answer
// the same questions about the same data. index_set makes one IndexSet per density and ip_set
// makes the single IP data set, each on first use. There is no main here: the one in
// columnar_bench.cpp runs these benchmarks and then calls print_column_index_ratios with the times
// by run name. That function looks at what has already been built, so a filtered run does not
// generate 10M rows just to print a line.
constexpr std::uint32_t NUM_ROWS = 10'000'000;
constexpr std::size_t NUM_PROBES = 1'000'000;
// The densities that get a printed line. Each needs a matching Arg in the registrations below, as
// the run names are rebuilt from these numbers.
constexpr int DENSITIES[] = {1, 10, 50, 99};

struct IndexSet {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<OptionalIndex> index;
  quorvex::RoaringBitmap bitmap;
};

// Kept apart from index_set so that the printing code can ask whether a density exists without
// building it.
std::map<int, std::unique_ptr<IndexSet>>& index_sets() {
  static std::map<int, std::unique_ptr<IndexSet>> cache;
  return cache;
}

const IndexSet& index_set(int density) {
  auto& slot = index_sets()[density];
  if (slot) return *slot;
  slot = std::make_unique<IndexSet>();
  std::mt19937 rng(static_cast<unsigned>(density));
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
    // Density 10 accepts the remainders 0 to 9, about 1M of the 10M rows. Rows are visited in
    // rising order, so `rows` comes out sorted and without duplicates.
    if (rng() % 100 < static_cast<unsigned>(density)) rows.push_back(r);
  }
  VecSink sink;
  (void)serialize_optional_index(SpanIterable<std::uint32_t>(rows), NUM_ROWS, sink);
  slot->bytes = sink.take();
  slot->index = std::make_unique<OptionalIndex>(*open_optional_index(OwnedBytes(slot->bytes)));
  slot->bitmap = quorvex::RoaringBitmap(std::span<const std::uint32_t>(rows));
  return *slot;
}

// The same 1M random rows serve the rank and contains benchmarks of both structures. They are
// drawn from all rows, whether or not the index holds them, and are left unsorted so that lookups
// jump around.
const std::vector<std::uint32_t>& probes() {
  static const std::vector<std::uint32_t> rows = [] {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> r(NUM_PROBES);
    for (auto& x : r) x = rng() % NUM_ROWS;
    return r;
  }();
  return rows;
}

void BM_OptionalRank(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t r : probes()) sum += set.index->rank(r);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_OptionalRank)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

// Where a probed row is present, this rank is one higher than the index's. With rows {2, 5},
// rank(5) is 2 here and 1 in BM_OptionalRank, so the two sums differ although the lookups are the
// same.
void BM_RoaringRank(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Roaring counts the values at or below the row; the index those below.
    for (const std::uint32_t r : probes()) sum += set.bitmap.rank(r);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RoaringRank)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_OptionalContains(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Adds 1 per hit, so at density 10 the sum is about 100,000 of the 1M probes.
    for (const std::uint32_t r : probes()) sum += set.index->contains(r);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_OptionalContains)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_RoaringContains(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t r : probes()) sum += set.bitmap.contains(r);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RoaringContains)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_OptionalSelectPass(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new cursor for each pass, because k starts again at 0 and no position from the previous
    // pass should carry over. The pass visits the rows that BM_RoaringIterate gets from for_each.
    OptionalIndexSelectCursor cursor = set.index->select_cursor();
    std::uint64_t sum = 0;
    const std::uint32_t n = set.index->num_non_null_docs();
    for (std::uint32_t k = 0; k < n; ++k) sum += cursor.select(k);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_OptionalSelectPass)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_RoaringIterate(benchmark::State& state) {
  const IndexSet& set = index_set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    set.bitmap.for_each([&](std::uint32_t v) { sum += v; });
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RoaringIterate)->ArgName("density")->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

// IP addresses: 50 clusters of nearby addresses spread over the whole space.
struct IpSet {
  std::vector<u128> values;
  std::vector<std::uint8_t> payload;
  std::unique_ptr<CompactSpaceDecompressor> column;
  std::vector<std::pair<u128, u128>> queries;
};

// A function-local static cannot be asked whether it has been initialised, so its initialiser sets
// this flag for print_column_index_ratios.
bool ip_set_built = false;

const IpSet& ip_set() {
  static const std::unique_ptr<IpSet> set = [] {
    ip_set_built = true;
    auto s = std::make_unique<IpSet>();
    std::mt19937_64 rng(50);
    std::vector<u128> centers;
    for (int i = 0; i < 50; ++i) centers.push_back((u128{rng()} << 64) | rng());
    s->values.resize(NUM_ROWS);
    // Each cluster covers the 1,000,000 addresses from its center upwards and receives about 10M /
    // 50 = 200,000 rows, in random row order.
    for (auto& v : s->values) v = centers[rng() % centers.size()] + rng() % 1'000'000;
    VecSink sink;
    (void)serialize_column_values_u128(SpanIterable<u128>(s->values), sink);
    s->payload = sink.take();
    // The header is read off first. Its result is dropped, since the call is made for its effect
    // on `bytes`, which is then handed to open.
    OwnedBytes bytes(s->payload);
    (void)U128Header::deserialize(bytes);
    s->column = std::make_unique<CompactSpaceDecompressor>(*CompactSpaceDecompressor::open(bytes));
    // Part of one cluster, one whole cluster, and a range over several.
    for (int i = 0; i < 8; ++i) {
      const u128 c = centers[rng() % centers.size()];
      // Offsets 100,000 to 400,000 are about 30 percent of one cluster, so a query matches around
      // 60,000 rows, or 0.6 percent of the column. The same cluster can be drawn more than once.
      s->queries.push_back({c + 100'000, c + 400'000});
    }
    return s;
  }();
  return *set;
}

void BM_IpRangeQuery(benchmark::State& state) {
  const IpSet& set = ip_set();
  std::vector<std::uint32_t> rows;
  rows.reserve(NUM_ROWS);
  for (auto _ : state) {
    for (const auto& [lo, hi] : set.queries) {
      set.column->get_row_ids_for_value_range({lo, hi}, {0, NUM_ROWS}, rows);
      benchmark::DoNotOptimize(rows.data());
    }
  }
}
BENCHMARK(BM_IpRangeQuery)->Unit(benchmark::kMillisecond);

void BM_IpVectorScan(benchmark::State& state) {
  const IpSet& set = ip_set();
  std::vector<std::uint32_t> rows;
  rows.reserve(NUM_ROWS);
  for (auto _ : state) {
    for (const auto& [lo, hi] : set.queries) {
      // Emptied for each query, so `rows` never outgrows the reserved NUM_ROWS. One iteration
      // covers all eight queries, as in BM_IpRangeQuery.
      rows.clear();
      for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
        if (lo <= set.values[r] && set.values[r] <= hi) rows.push_back(r);
      }
      benchmark::DoNotOptimize(rows.data());
    }
  }
}
BENCHMARK(BM_IpVectorScan)->Unit(benchmark::kMillisecond);

}  // namespace

void print_column_index_ratios(const std::map<std::string, double>& s) {
  // Only the sets that the selected benchmarks built are reported.
  for (const int density : DENSITIES) {
    const std::string arg = "/density:" + std::to_string(density);
    // find is used because operator[] would add an empty entry for a density that was never built.
    const auto built = index_sets().find(density);
    if (built == index_sets().end() || !built->second) continue;
    const IndexSet& set = *built->second;
    // Rank and contains are index time over Roaring time, so lower is better. The select figure is
    // turned round to give a speed: 20 ms for Roaring against 40 ms for the select pass prints
    // 0.50.
    std::printf("  optional %2d%%: rank %.2f, contains %.2f x Roaring's time [<= 1.5]; select pass %.2f x its "
                "iteration speed [>= 0.5]; %zu bytes against Roaring's %zu\n",
                density, ratio(s, "BM_OptionalRank" + arg, "BM_RoaringRank" + arg),
                ratio(s, "BM_OptionalContains" + arg, "BM_RoaringContains" + arg),
                ratio(s, "BM_RoaringIterate" + arg, "BM_OptionalSelectPass" + arg), set.bytes.size(),
                set.bitmap.portable_size_in_bytes());
  }
  if (!ip_set_built) return;
  const IpSet& ip = ip_set();
  // For comparison, the plain vector spends 16 bytes on each address.
  std::printf("  IP range query: vector scan / compact space %.2f [>= 2]; %.2f payload bytes per row\n",
              ratio(s, "BM_IpVectorScan", "BM_IpRangeQuery"),
              static_cast<double>(ip.payload.size()) / static_cast<double>(NUM_ROWS));
}

}  // namespace tessary::columnar::bench
