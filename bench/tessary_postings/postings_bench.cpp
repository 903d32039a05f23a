// Benchmarks of the postings readers: block unpacking with delta
// integration (SSE2 against the scalar reference), decoding the ids of a
// 10M-document list (against stream-VByte when its package is installed),
// walking a list with frequencies and seeking in it (against a plain
// vector). After the runs, the ratios the design targets are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(QUORVEX_BENCH_HAVE_STREAMVBYTE)
#include <streamvbyte.h>
#include <streamvbyte_delta.h>
#endif

#include "bench/common/fastest_run_reporter.h"
#include "tessary/bitpacker/bp128.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/postings_serializer.h"
#include "tessary/src/postings/segment_postings.h"

namespace {

using namespace tessary;
using namespace tessary::postings;

// One iteration decodes 4096 blocks of 128 values, 524,288 integers, which is also what the item
// count below reports.
constexpr std::size_t NUM_BLOCKS = 4096;

struct PackedBlocks {
  std::vector<std::uint8_t> bytes;
};

// Builds the input for a width on first use and keeps it for the program's life, so the returned
// reference stays valid and both modes at that width decode the same bytes. Seeding with the width
// makes the values repeat from run to run.
const PackedBlocks& packed_blocks(unsigned width) {
  static std::map<unsigned, std::unique_ptr<PackedBlocks>> cache;
  auto& slot = cache[width];
  if (!slot) {
    slot = std::make_unique<PackedBlocks>();
    std::mt19937_64 rng(width);
    std::uint32_t block[128];
    // The shift is done in 64 bits because width 32 is in range: (1 << 32) - 1 gives 0xFFFFFFFF,
    // while shifting a 32-bit value by 32 is undefined. Width 0 gives mask 0 and blocks of zeros.
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    // The extra byte keeps the buffer non-empty even when a width's packed size is zero.
    slot->bytes.resize(NUM_BLOCKS * bp128::compressed_block_size(width) + 1);
    for (std::size_t b = 0; b < NUM_BLOCKS; ++b) {
      for (auto& v : block) v = static_cast<std::uint32_t>(rng() & mask);
      bp128::scalar::pack(block, width, slot->bytes.data() + b * bp128::compressed_block_size(width));
    }
  }
  return *slot;
}

// mode 0: SSE2 (or whatever `bp128` uses on this machine), 1: scalar.
void BM_Bp128UnpackStrictDelta(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const bool scalar = state.range(1) == 1;
  const auto& packed = packed_blocks(width);
  alignas(16) std::uint32_t out[128];
  for (auto _ : state) {
    // All ones stands for minus one in wrapping 32-bit arithmetic. A strict delta stores the gap
    // minus one, so a first packed value of 5 decodes to 0xFFFFFFFF + 5 + 1 = 5.
    std::uint32_t base = 0xFFFFFFFFu;
    for (std::size_t b = 0; b < NUM_BLOCKS; ++b) {
      const std::uint8_t* in = packed.bytes.data() + b * bp128::compressed_block_size(width);
      if (scalar) {
        bp128::scalar::unpack_strict_delta(in, width, base, out);
      } else {
        bp128::unpack_strict_delta(in, width, base, out);
      }
      // Each block starts from the last value of the one before, as in a real list, so the final
      // base depends on the whole chain of blocks.
      base = out[127];
    }
    benchmark::DoNotOptimize(base);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NUM_BLOCKS * 128));
}
// 33 widths times 2 modes. The argument names become part of the run names, such as "/w:5/mode:1",
// which main rebuilds to look up the times; rename them in both places.
BENCHMARK(BM_Bp128UnpackStrictDelta)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 32, 1), {0, 1}})
    ->ArgNames({"w", "mode"});

// Exactly 78,125 times 128, so cutting the list into blocks of 128 leaves no remainder. The ids/s
// fallback in main has this length written out as 10.0 million and must change with it.
constexpr std::uint32_t LIST_LEN = 10'000'000;

struct List {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> tfs;
  OwnedBytes basic;  // encoded without frequencies
  OwnedBytes freq;   // encoded with frequencies
#if defined(QUORVEX_BENCH_HAVE_STREAMVBYTE)
  std::vector<std::uint8_t> svb;
#endif
};

// Both encodings take the same path: announce the term with its length, write the ids in ascending
// order, close with the same length. The frequencies are passed in either mode, and open_list must
// later be given the same length and the mode used here.
std::vector<std::uint8_t> encode(const List& list, IndexRecordOption mode) {
  PostingsSerializer serializer(mode, std::nullopt, 0);
  serializer.new_term(LIST_LEN, true);
  for (std::uint32_t i = 0; i < LIST_LEN; ++i) serializer.write_doc(list.ids[i], list.tfs[i]);
  return serializer.close_term(LIST_LEN);
}

// 10M ids drawn with the given density (percent of the id range).
const List& list_of_density(int percent) {
  static std::map<int, std::unique_ptr<List>> cache;
  auto& slot = cache[percent];
  if (!slot) {
    slot = std::make_unique<List>();
    std::mt19937_64 rng(static_cast<std::uint64_t>(percent));
    std::uint32_t doc = 0;
    // The distribution counts failures before a success, on average (1 - p) / p. With the 1 added
    // below, the mean step is 1 / p: about 3.3 at 30 percent, ending near id 33 million, and 100
    // at 1 percent, ending near 1 billion, still within 32 bits.
    std::geometric_distribution<std::uint32_t> gap(percent / 100.0);
    for (std::uint32_t i = 0; i < LIST_LEN; ++i) {
      // Only the first id goes without the added 1, so it can be 0, and the later ones rise
      // strictly: draws of 2, 0, 3 give ids 2, 3, 7.
      doc += (i == 0 ? 0 : 1) + gap(rng);
      slot->ids.push_back(doc);
      // About two thirds of the documents get frequency 1; the rest draw 1 to 10.
      slot->tfs.push_back(1 + static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % 10 : 0));
    }
    slot->basic = OwnedBytes(encode(*slot, IndexRecordOption::Basic));
    slot->freq = OwnedBytes(encode(*slot, IndexRecordOption::WithFreqs));
#if defined(QUORVEX_BENCH_HAVE_STREAMVBYTE)
    slot->svb.resize(streamvbyte_max_compressedbytes(LIST_LEN));
    // The encoder returns the bytes it wrote, and the buffer shrinks from the worst case to that.
    // The starting value 0 must match the one passed to the decoder.
    slot->svb.resize(streamvbyte_delta_encode(slot->ids.data(), LIST_LEN, slot->svb.data(), 0));
#endif
  }
  return *slot;
}

// Opening shares the encoded bytes; nothing is copied.
BlockSegmentPostings open_list(const OwnedBytes& bytes, IndexRecordOption record) {
  auto block = BlockSegmentPostings::open(LIST_LEN, bytes, record, record);
  if (!block) std::abort();
  return std::move(*block);
}

// Reads whole blocks: docs() is the current block's ids, and an empty one ends the list. The list
// is opened anew in each iteration, since the walk uses it up. The sum is 64 bits wide because ten
// million ids overflow 32.
void BM_DecodeDocIds(benchmark::State& state) {
  const List& list = list_of_density(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BlockSegmentPostings block = open_list(list.basic, IndexRecordOption::Basic);
    std::uint64_t sum = 0;
    while (!block.docs().empty()) {
      for (const DocId d : block.docs()) sum += d;
      block.advance();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LIST_LEN));
}
BENCHMARK(BM_DecodeDocIds)->Arg(30)->Arg(1)->ArgName("density")->Unit(benchmark::kMillisecond);

#if defined(QUORVEX_BENCH_HAVE_STREAMVBYTE)
// Decodes the full list into memory and then sums it in a second pass, so that both contenders end
// with every id read. The output buffer is allocated outside the timed loop.
void BM_StreamVByteDeltaDecode(benchmark::State& state) {
  const List& list = list_of_density(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> out(LIST_LEN);
  for (auto _ : state) {
    streamvbyte_delta_decode(list.svb.data(), out.data(), LIST_LEN, 0);
    std::uint64_t sum = 0;
    for (const std::uint32_t d : out) sum += d;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LIST_LEN));
}
BENCHMARK(BM_StreamVByteDeltaDecode)->Arg(30)->Arg(1)->ArgName("density")->Unit(benchmark::kMillisecond);
#endif

// The postings already stand on their first document after construction, so the loop reads doc()
// before it advances.
void BM_WalkWithFreqs(benchmark::State& state) {
  const List& list = list_of_density(30);
  for (auto _ : state) {
    SegmentPostings postings(open_list(list.freq, IndexRecordOption::WithFreqs), std::nullopt);
    std::uint64_t sum = 0;
    for (DocId d = postings.doc(); d != TERMINATED; d = postings.advance()) sum += d + postings.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LIST_LEN));
}
BENCHMARK(BM_WalkWithFreqs)->Unit(benchmark::kMillisecond);

// The floor for the walk: the same ids, already decoded, summed from contiguous memory.
void BM_VectorSum(benchmark::State& state) {
  const List& list = list_of_density(30);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t d : list.ids) sum += d;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LIST_LEN));
}
BENCHMARK(BM_VectorSum)->Unit(benchmark::kMillisecond);

// Targets go up to the last id and no further, so std::lower_bound finds an element for each and
// its result can be dereferenced. They are sorted because postings only move forward; a million
// over about 33 million ids leaves roughly ten postings between neighbours.
const std::vector<std::uint32_t>& seek_targets() {
  static const std::vector<std::uint32_t> targets = [] {
    const List& list = list_of_density(30);
    std::mt19937_64 rng(99);
    std::vector<std::uint32_t> t(1'000'000);
    for (auto& v : t) v = static_cast<std::uint32_t>(rng() % (list.ids.back() + 1));
    std::sort(t.begin(), t.end());
    return t;
  }();
  return targets;
}

// Fresh postings are needed per iteration, as a pass leaves them near the end of the list.
void BM_SeekPostings(benchmark::State& state) {
  const List& list = list_of_density(30);
  const auto& targets = seek_targets();
  for (auto _ : state) {
    SegmentPostings postings(open_list(list.freq, IndexRecordOption::WithFreqs), std::nullopt);
    std::uint64_t sum = 0;
    for (const std::uint32_t t : targets) sum += postings.seek(t);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SeekPostings)->Unit(benchmark::kMillisecond);

// Each search covers the whole vector again, about 24 halvings for 10 million ids, and takes no
// advantage of the ascending order.
void BM_SeekLowerBound(benchmark::State& state) {
  const List& list = list_of_density(30);
  const auto& targets = seek_targets();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t t : targets) sum += *std::lower_bound(list.ids.begin(), list.ids.end(), t);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SeekLowerBound)->Unit(benchmark::kMillisecond);

using quorvex::bench::ratio;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvex::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  std::printf("\nRatios (targets in brackets):\n");
  double worst = 0;
  std::printf("  block unpack with delta, scalar / SSE2 per width [>= 3 each]:\n   ");
  for (int w = 0; w <= 32; ++w) {
    const std::string base = "BM_Bp128UnpackStrictDelta/w:" + std::to_string(w) + "/mode:";
    const double r = ratio(s, base + "1", base + "0");
    // The first width replaces the initial 0, which std::min would otherwise never leave.
    worst = w == 0 ? r : std::min(worst, r);
    std::printf(" %d:%.1f", w, r);
  }
  std::printf("\n    smallest %.2f\n", worst);
#if defined(QUORVEX_BENCH_HAVE_STREAMVBYTE)
  // Speed is the inverse of time for equal work, so the peer's time comes first: 12 ms against 10
  // ms prints 1.20, the postings being faster.
  std::printf("  doc ids/s, postings / streamvbyte_delta_decode, 30%% dense  %.2f  [>= 1.0]\n",
              ratio(s, "BM_StreamVByteDeltaDecode/density:30", "BM_DecodeDocIds/density:30"));
  std::printf("  doc ids/s, postings / streamvbyte_delta_decode,  1%% dense  %.2f  [reported]\n",
              ratio(s, "BM_StreamVByteDeltaDecode/density:1", "BM_DecodeDocIds/density:1"));
#else
  std::printf("  doc ids against stream-VByte: libstreamvbyte-dev is not installed, comparison skipped\n");
  // The count checks keep at() from throwing when a filter left the benchmark out; 0 is printed
  // then.
  std::printf("  (postings alone: %.0f M ids/s at 30%% dense, %.0f M ids/s at 1%% dense)\n",
              s.count("BM_DecodeDocIds/density:30") ? 10.0 / s.at("BM_DecodeDocIds/density:30") : 0.0,
              s.count("BM_DecodeDocIds/density:1") ? 10.0 / s.at("BM_DecodeDocIds/density:1") : 0.0);
#endif
  // Again the peer's time comes first: a sum of 2 ms against a walk of 8 ms gives 0.25, just on
  // target.
  std::printf("  walk with frequencies, speed / vector sum  %.2f  [>= 0.25]\n",
              ratio(s, "BM_VectorSum", "BM_WalkWithFreqs"));
  // This one compares times directly, so the postings come first and smaller is better.
  std::printf("  1M ascending seeks, time / std::lower_bound  %.2f  [<= 3]\n",
              ratio(s, "BM_SeekPostings", "BM_SeekLowerBound"));
  return 0;
}
