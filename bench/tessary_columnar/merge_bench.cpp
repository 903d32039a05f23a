// The columnar merge of 8 files of 1M rows (a U64 column, an optional I64
// column, a multivalued U64 column, a Str column and a multivalued Str
// column), against decoding every value and rewriting it through a
// ColumnarWriter: stacked (no deletions) and shuffled (10 % of each input's
// rows deleted). Time and peak heap growth of each, and their ratios.
//
// The heap is measured by counting this program's own allocations; the
// inputs are built before and the output goes to a sink that keeps only
// its length, so both sides are charged for their working memory alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/tessary_columnar/bench_ratios.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/columnar/merge_columnar.h"
#include "tessary/common/bitset.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"

namespace {

// Constant-initialised, so both counters are ready before any dynamic initialiser in the program
// allocates. They are atomic because allocations may come from several threads.
std::atomic<std::int64_t> LIVE_BYTES{0};
std::atomic<std::int64_t> PEAK_BYTES{0};

void note_allocation(void* p) {
  if (p == nullptr) return;
  // fetch_add returns the total before the addition, so the size is added once more: 1000 live
  // bytes and a 24-byte block give 1024. The usable size is counted instead of the requested one
  // because a delete may know only the pointer, and both sides must use the same measure to cancel
  // out.
  const auto now = LIVE_BYTES.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = PEAK_BYTES.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the current value, so the loop ends either when this total
  // is stored or when another thread has recorded a higher one.
  while (now > peak && !PEAK_BYTES.compare_exchange_weak(peak, now)) {
  }
}

void* counted_new(std::size_t n) {
  // malloc(0) may return null, while operator new must return a usable pointer; asking for one
  // byte leaves null to mean out of memory only.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before the block is freed; afterwards the pointer may no longer be
  // inspected.
  LIVE_BYTES.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// These replace the global operators for the whole program, the benchmark library's C++
// allocations included. Direct malloc calls and the over-aligned forms of new do not pass through
// here and are not counted.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using namespace tessary;
using namespace tessary::columnar;

constexpr std::uint32_t NUM_INPUTS = 8;
constexpr std::uint32_t ROWS_PER_INPUT = 1'000'000;
constexpr std::uint32_t NUM_TERMS = 20'000;

using Bytes = std::vector<std::uint8_t>;

// Keeps the length of what it is given.
class CountingSink final : public Write {
 public:
  // Accepts everything and never reports an error. Dropping the bytes keeps the output file itself
  // out of the measured peak.
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    len_ += bytes.size();
    return bytes.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }
  [[nodiscard]] std::size_t len() const noexcept { return len_; }

 private:
  std::size_t len_ = 0;
};

// One 64-bit draw per row supplies all columns through different shifts, so a seed fixes the whole
// file.
Bytes build_input(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  ColumnarWriter writer;
  writer.record_column_type("price", ColumnType::U64, false);
  writer.record_column_type("delta", ColumnType::I64, false);
  writer.record_column_type("sizes", ColumnType::U64, false);
  for (std::uint32_t row = 0; row < ROWS_PER_INPUT; ++row) {
    const std::uint64_t h = rng();
    writer.record_numerical(row, "price", NumericalValue::u64(h % 100'000));
    // Seven remainders out of ten record a value, so about 30 % of the rows have no delta. The
    // values run from -1000 to 999.
    if ((h >> 20) % 10 < 7) {
      writer.record_numerical(row, "delta", NumericalValue::i64(static_cast<std::int64_t>((h >> 24) % 2000) - 1000));
    }
    // Zero to three values per row, each from another shift of h: a count of 2 records h >> 16 and
    // then h >> 8, both modulo 5000.
    for (std::uint64_t k = (h >> 32) % 4; k > 0; --k) {
      writer.record_numerical(row, "sizes", NumericalValue::u64((h >> (k * 8)) % 5000));
    }
    writer.record_str(row, "tag", "tag" + std::to_string((h >> 40) % NUM_TERMS));
    for (std::uint64_t k = (h >> 56) % 3; k > 0; --k) {
      writer.record_str(row, "labels", "label" + std::to_string((h >> (k * 5)) % 500));
    }
  }
  VecSink sink;
  if (!writer.serialize(ROWS_PER_INPUT, sink)) std::abort();
  return sink.take();
}

struct Inputs {
  std::vector<Bytes> files;
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  std::vector<Bytes> alive_bytes;
  std::unique_ptr<MergeRowOrder> stacked;
  std::unique_ptr<MergeRowOrder> shuffled;
};

// Built on first use and then shared by all runs. main calls it before the benchmarks start, so
// neither the time nor the heap of building falls into a measurement.
const Inputs& inputs() {
  static const Inputs built = [] {
    Inputs in;
    // Seeds 1 to 8, so the files differ in their values while sharing the same columns and types.
    for (std::uint32_t i = 0; i < NUM_INPUTS; ++i) in.files.push_back(build_input(i + 1));
    for (const Bytes& file : in.files) {
      auto reader = ColumnarReader::open(FileSlice::from_bytes(file));
      if (!reader) std::abort();
      in.readers.push_back(std::make_shared<const ColumnarReader>(std::move(*reader)));
    }
    in.stacked = std::make_unique<MergeRowOrder>(StackMergeOrder::stack(in.readers));
    ShuffleMergeOrder shuffled;
    std::mt19937 rng(99);
    for (std::uint32_t i = 0; i < NUM_INPUTS; ++i) {
      BitSet alive = BitSet::with_max_value_and_full(ROWS_PER_INPUT);
      for (std::uint32_t r = 0; r < ROWS_PER_INPUT; ++r) {
        // Drops each row with a chance of one in ten, leaving about 7.2 of the 8 million rows.
        if (rng() % 10 == 0) alive.remove(r);
      }
      VecSink sink;
      if (!alive.serialize(sink)) std::abort();
      auto opened = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
      if (!opened) std::abort();
      for (std::uint32_t r = 0; r < ROWS_PER_INPUT; ++r) {
        // The position in this list is the new row id. Rows are taken from the reopened bitset, so
        // the mapping and the alive sets handed to the merge agree on which rows survive.
        // Survivors are appended file by file in ascending order, which closes the gaps that
        // deletions leave.
        if (opened->contains(r)) shuffled.new_row_id_to_old_row_id.push_back({i, r});
      }
      shuffled.alive_bitsets.emplace_back(std::move(*opened));
    }
    in.shuffled = std::make_unique<MergeRowOrder>(std::move(shuffled));
    return in;
  }();
  return built;
}

const MergeRowOrder& order_of(bool shuffled) { return shuffled ? *inputs().shuffled : *inputs().stacked; }

// The rewrite: every value decoded and recorded again under its new row.
void rewrite(const MergeRowOrder& order, Write& output) {
  const Inputs& in = inputs();
  // Declared outside the branch because addrs may point into it until the end of the function. In
  // the shuffled case addrs borrows the mapping held by the order and this stays empty.
  std::vector<RowAddr> stacked_addrs;
  std::span<const RowAddr> addrs;
  if (order.shuffled() != nullptr) {
    addrs = order.shuffled()->iter_new_to_old_row_addrs();
  } else {
    for (std::uint32_t i = 0; i < NUM_INPUTS; ++i) {
      // Lists all rows of file 0, then file 1 and so on: row 5 of file 2 lands at new row
      // 2,000,005.
      for (std::uint32_t r = 0; r < in.readers[i]->num_docs(); ++r) stacked_addrs.push_back({i, r});
    }
    addrs = stacked_addrs;
  }
  ColumnarWriter writer;
  for (const char* name : {"price", "delta", "sizes", "tag", "labels"}) {
    std::vector<DynamicColumn> columns;
    // terms[i][ord] is the text of ordinal ord in file i, which works because the dictionary is
    // streamed in ordinal order. Ordinals are local to a file, so the same number can mean
    // different strings in two inputs. Both vectors are released before the next column name
    // starts.
    std::vector<std::vector<std::string>> terms(NUM_INPUTS);
    for (std::uint32_t i = 0; i < NUM_INPUTS; ++i) {
      auto handles = in.readers[i]->read_columns(name);
      if (!handles || handles->empty()) std::abort();
      auto column = handles->front().open();
      if (!column) std::abort();
      if (const auto* str = column->get_if<StrColumn>()) {
        auto stream = str->bytes_column.dictionary->stream();
        if (!stream) std::abort();
        while (stream->advance()) terms[i].emplace_back(stream->key().begin(), stream->key().end());
      }
      columns.push_back(std::move(*column));
    }
    // The first input decides for all; they come from the same build_input and therefore agree.
    const ColumnType type = columns.front().column_type();
    if (numerical_type(type)) writer.record_column_type(name, type, false);
    for (std::uint32_t row = 0; row < addrs.size(); ++row) {
      const RowAddr addr = addrs[row];
      const DynamicColumn& column = columns[addr.segment_ord];
      // Only the three kinds that build_input produces are handled; a column of another kind would
      // match no branch and be left out of the output without an error.
      if (const auto* u = column.get_if<Column<std::uint64_t>>()) {
        for (const std::uint64_t v : u->values_for_doc(addr.row_id)) {
          writer.record_numerical(row, name, NumericalValue::u64(v));
        }
      } else if (const auto* i = column.get_if<Column<std::int64_t>>()) {
        for (const std::int64_t v : i->values_for_doc(addr.row_id)) {
          writer.record_numerical(row, name, NumericalValue::i64(v));
        }
      } else if (const auto* s = column.get_if<StrColumn>()) {
        for (const std::uint64_t ord : s->bytes_column.term_ord_column.values_for_doc(addr.row_id)) {
          writer.record_str(row, name, terms[addr.segment_ord][ord]);
        }
      }
    }
  }
  if (!writer.serialize(static_cast<std::uint32_t>(addrs.size()), output)) std::abort();
}

// Has the same signature as rewrite, so run_columnar can take either through one function pointer.
void merge(const MergeRowOrder& order, Write& output) {
  if (!merge_columnar(inputs().readers, {}, order, output)) std::abort();
}

// The entry whose name starts with `prefix` (repetitions and iteration
// counts add suffixes to the names).
double first_with_prefix(const std::map<std::string, double>& m, const std::string& prefix) {
  // lower_bound finds the first key not less than the prefix, and if any key starts with the
  // prefix, that is the one. No match yields 0.0, which main treats as not measured.
  const auto it = m.lower_bound(prefix);
  return it != m.end() && it->first.starts_with(prefix) ? it->second : 0.0;
}

std::map<std::string, double>& peak_mib() {
  static std::map<std::string, double> peaks;
  return peaks;
}

void run_columnar(benchmark::State& state, const char* name, void (*run)(const MergeRowOrder&, Write&)) {
  const bool shuffled = state.range(0) != 0;
  const MergeRowOrder& order = order_of(shuffled);
  double peak = 0;
  std::size_t out_len = 0;
  for (auto _ : state) {
    // Hands free heap pages back to the system so that a run does not start with those left by the
    // one before.
    malloc_trim(0);
    const std::int64_t base = LIVE_BYTES.load();
    // Resets the peak to the present level, since the inputs and earlier runs have already raised
    // it. With 500 MiB live at the start and a highest total of 620 MiB, the run is charged 120
    // MiB.
    PEAK_BYTES.store(base);
    CountingSink sink;
    run(order, sink);
    peak = std::max(peak, static_cast<double>(PEAK_BYTES.load() - base) / (1024.0 * 1024.0));
    out_len = sink.len();
  }
  state.counters["peak_heap_MiB"] = peak;
  state.counters["out_MiB"] = static_cast<double>(out_len) / (1024.0 * 1024.0);
  auto& slot = peak_mib()[std::string(name) + "/shuffled:" + std::to_string(state.range(0))];
  // Each repetition calls this function again, and the lowest peak is kept. operator[] creates a
  // missing entry as 0, which is read as no earlier result.
  slot = slot == 0 ? peak : std::min(slot, peak);
}

void BM_Merge(benchmark::State& state) { run_columnar(state, "BM_Merge", merge); }
void BM_Rewrite(benchmark::State& state) { run_columnar(state, "BM_Rewrite", rewrite); }

BENCHMARK(BM_Merge)
    ->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Rewrite)
    ->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)inputs();
  tessary::columnar::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& s = reporter.seconds;
  std::printf("\nColumnar merge of %u x %u rows against decode and rewrite (targets in brackets):\n", NUM_INPUTS,
              ROWS_PER_INPUT);
  for (const char* order : {"0", "1"}) {
    const std::string suffix = std::string("/shuffled:") + order;
    const double merge_s = first_with_prefix(s, "BM_Merge" + suffix);
    const double rewrite_s = first_with_prefix(s, "BM_Rewrite" + suffix);
    const double merge_peak = first_with_prefix(peak_mib(), "BM_Merge" + suffix);
    const double rewrite_peak = first_with_prefix(peak_mib(), "BM_Rewrite" + suffix);
    // Speed is rewrite over merge, heap is merge over rewrite: 2 s against 5 s prints 2.50x, 100
    // MiB against 400 MiB prints 0.250. A zero divisor, as when a filter left a benchmark out,
    // prints 0 instead.
    std::printf("  %-8s merge %.0f ms, rewrite %.0f ms: speed %.2fx [>= 2]; "
                "peak heap merge %.1f MiB, rewrite %.1f MiB: %.3f [<= 0.5]\n",
                order[0] == '0' ? "stacked" : "shuffled", merge_s * 1e3, rewrite_s * 1e3,
                merge_s == 0 ? 0.0 : rewrite_s / merge_s, merge_peak, rewrite_peak,
                rewrite_peak == 0 ? 0.0 : merge_peak / rewrite_peak);
  }
  return 0;
}
