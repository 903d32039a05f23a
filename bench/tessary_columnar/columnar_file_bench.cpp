// The columnar file as a whole: recording 10M numeric values over 10
// columns and writing the file, against per-column std::vector recorders
// that dump raw arrays; column lookup by name against a std::map; and the
// document range search of an optional column against a scalar loop over
// std::vector<std::optional<uint64_t>>.
#include <benchmark/benchmark.h>

#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <string>
#include <vector>

#include "bench/tessary_columnar/bench_ratios.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"

namespace {

using namespace tessary;
using namespace tessary::columnar;

// Must stay at 13 or below for value_at: its shift 40 - 3 * c is unsigned arithmetic and wraps
// once c reaches 14.
constexpr std::uint32_t NUM_COLUMNS = 10;
constexpr std::uint32_t NUM_ROWS = 1'000'000;  // 10M values over 10 columns
constexpr std::uint32_t NUM_NAMES = 1000;
constexpr std::uint32_t RANGE_ROWS = 10'000'000;

// Built on the first call, which both recording benchmarks make before their timed loops, so
// creating the strings is not measured.
const std::vector<std::string>& column_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (std::uint32_t c = 0; c < NUM_COLUMNS; ++c) n.push_back("field_" + std::to_string(c));
    return n;
  }();
  return names;
}

// Column c, row r: prices, counters and timestamps of various widths.
std::uint64_t value_at(std::uint32_t c, std::uint32_t r) {
  // The product wraps modulo 2^64, and the later shift keeps its upper bits. Column 0 shifts by 40
  // and keeps 24 bits, column 9 shifts by 13 and keeps 51; columns 0, 3, 6 and 9 also add the row
  // number, which gives them a rising trend. The result depends on c and r alone, so both
  // recorders get identical data.
  const std::uint64_t h = (std::uint64_t{r} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{c} << 32);
  return (h >> (40 - 3 * c)) + (c % 3 == 0 ? r : 0);
}

struct FileStats {
  std::size_t fast_bytes = 0;
  std::size_t lz4_bytes = 0;
};
// Carries the two output sizes from the benchmarks to print_columnar_file_ratios. Zero means that
// the benchmark concerned has not stored a size, for instance because a filter left it out.
FileStats& file_stats() {
  static FileStats stats;
  return stats;
}

void BM_RecordAndSerialize(benchmark::State& state) {
  const auto& names = column_names();
  for (auto _ : state) {
    ColumnarWriter writer;
    for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
      // The column is named again for every single value, row by row; the baseline hashes the same
      // name per value in the same order, so both sides pay for finding the column.
      for (std::uint32_t c = 0; c < NUM_COLUMNS; ++c) writer.record_numerical(r, names[c], NumericalValue::u64(value_at(c, r)));
    }
    VecSink sink;
    benchmark::DoNotOptimize(writer.serialize(NUM_ROWS, sink));
    file_stats().fast_bytes = sink.bytes().size();
  }
}
BENCHMARK(BM_RecordAndSerialize)->Unit(benchmark::kMillisecond);

void BM_VectorRecordAndDump(benchmark::State& state) {
  const auto& names = column_names();
  for (auto _ : state) {
    // Created anew in each iteration, so the vectors grow from empty every time, as the writer on
    // the other side also starts empty.
    std::unordered_map<std::string, std::vector<std::uint64_t>> columns;
    for (std::uint32_t r = 0; r < NUM_ROWS; ++r) {
      for (std::uint32_t c = 0; c < NUM_COLUMNS; ++c) columns[names[c]].push_back(value_at(c, r));
    }
    // Receives 10 x 1,000,000 x 8 = 80,000,000 bytes, in the hash map's iteration order and
    // without names or lengths: a lower bound on the work of writing, not a file that could be
    // read back.
    VecSink sink;
    for (const auto& [name, values] : columns) {
      (void)sink.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values.data()),
                                                         values.size() * sizeof(std::uint64_t)));
    }
    benchmark::DoNotOptimize(sink.bytes().data());
    // Compresses once and keeps the size for later iterations. LZ4 returns 0 on failure, which
    // leaves the field at zero, so the next iteration tries again and the size line is not printed
    // until one succeeds. The int casts hold for 80,000,000 bytes; a much larger data set would
    // exceed what LZ4 takes in one call.
    if (file_stats().lz4_bytes == 0) {
      const auto& raw = sink.bytes();
      std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
      file_stats().lz4_bytes = static_cast<std::size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(raw.data()), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size())));
    }
  }
}
BENCHMARK(BM_VectorRecordAndDump)->Unit(benchmark::kMillisecond);

// A file of 1,000 names with a Bool and an I64 column each.
struct NamedFile {
  std::vector<std::string> names;
  // Null until the file has been written and opened, which lets the struct be created and its
  // names filled in first.
  std::unique_ptr<ColumnarReader> reader;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> map;
};
const NamedFile& named_file() {
  static const NamedFile file = [] {
    NamedFile f;
    ColumnarWriter writer;
    for (std::uint32_t i = 0; i < NUM_NAMES; ++i) {
      // 100,003 is prime, so the 1,000 products leave distinct remainders and no name repeats.
      // They also come out of sorted order: i = 12 gives 95028, i = 13 gives 102947 - 100003 =
      // 2944.
      f.names.push_back("attributes.name_" + std::to_string(i * 7919 % 100'003));
      writer.record_bool(0, f.names.back(), true);
      writer.record_numerical(0, f.names.back(), NumericalValue::i64(i));
      f.map.emplace(f.names.back(), std::pair<std::uint64_t, std::uint64_t>(i, i + 1));
    }
    VecSink sink;
    (void)writer.serialize(1, sink);
    f.reader = std::make_unique<ColumnarReader>(*ColumnarReader::open(FileSlice::from_bytes(sink.take())));
    return f;
  }();
  return file;
}

void BM_ReadColumns(benchmark::State& state) {
  const NamedFile& f = named_file();
  // One iteration looks up all 1,000 names, so the reported time is for the whole pass;
  // BM_MapLookup does the same, which keeps the ratio valid.
  for (auto _ : state) {
    for (const std::string& name : f.names) benchmark::DoNotOptimize(f.reader->read_columns(name));
  }
}
BENCHMARK(BM_ReadColumns)->Unit(benchmark::kMicrosecond);

void BM_MapLookup(benchmark::State& state) {
  const NamedFile& f = named_file();
  for (auto _ : state) {
    for (const std::string& name : f.names) {
      // The same result shape: a list of the name's columns.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
      const auto it = f.map.find(name);
      if (it != f.map.end()) found.push_back(it->second);
      benchmark::DoNotOptimize(found.data());
    }
  }
}
BENCHMARK(BM_MapLookup)->Unit(benchmark::kMicrosecond);

// 10M rows, 90 % with a value below 2^20.
struct RangeData {
  std::vector<std::optional<std::uint64_t>> model;
  std::unique_ptr<Column<std::uint64_t>> column;
};
const RangeData& range_data() {
  static const RangeData data = [] {
    RangeData d;
    // The fixed seed gives the same rows and values in every run. Column and model are filled from
    // the same draws, so both searches have the same matches to find.
    std::mt19937_64 rng(3);
    ColumnarWriter writer;
    // Declared U64, so that the lenient column holds the values themselves.
    writer.record_column_type("v", ColumnType::U64, false);
    d.model.resize(RANGE_ROWS);
    for (std::uint32_t r = 0; r < RANGE_ROWS; ++r) {
      if (rng() % 10 == 0) continue;
      const std::uint64_t v = rng() % (1u << 20);
      d.model[r] = v;
      writer.record_numerical(r, "v", NumericalValue::u64(v));
    }
    VecSink sink;
    (void)writer.serialize(RANGE_ROWS, sink);
    const auto reader = *ColumnarReader::open(FileSlice::from_bytes(sink.take()));
    // The reader is local to this lambda, so the column is moved to storage that outlives it and
    // is searched after the reader is gone.
    d.column = std::make_unique<Column<std::uint64_t>>(**(*reader.read_columns("v"))[0].open_u64_lenient());
    return d;
  }();
  return data;
}

// Largest value still inside the range. Multiplying before dividing keeps the precision: 1 % gives
// 1048576 / 100 = 10485, less 1 is 10484; 50 % gives 524287. A percent of 0 would wrap to the
// largest 64-bit value and match everything.
std::uint64_t range_end(int percent) { return (std::uint64_t{1} << 20) * static_cast<std::uint64_t>(percent) / 100 - 1; }

void BM_DocidsForValueRange(benchmark::State& state) {
  const RangeData& d = range_data();
  const std::uint64_t hi = range_end(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> docs;
  for (auto _ : state) {
    d.column->get_docids_for_value_range({0, hi}, {0, RANGE_ROWS}, docs);
    benchmark::DoNotOptimize(docs.data());
  }
}
// ArgName puts "/percent:1" and "/percent:50" into the benchmark names, and
// print_columnar_file_ratios rebuilds exactly these strings, so the two must change together.
BENCHMARK(BM_DocidsForValueRange)->ArgName("percent")->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_OptionalVectorScan(benchmark::State& state) {
  const RangeData& d = range_data();
  const std::uint64_t hi = range_end(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> docs;
  for (auto _ : state) {
    // Keeps the capacity, so after the first iteration the scan no longer pays for growing the
    // result.
    docs.clear();
    for (std::uint32_t r = 0; r < RANGE_ROWS; ++r) {
      if (d.model[r] && *d.model[r] <= hi) docs.push_back(r);
    }
    benchmark::DoNotOptimize(docs.data());
  }
}
BENCHMARK(BM_OptionalVectorScan)->ArgName("percent")->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

namespace tessary::columnar::bench {

// The bracketed targets are only printed beside the figures; nothing here fails when one is
// missed.
void print_columnar_file_ratios(const std::map<std::string, double>& s) {
  std::printf("  record 10M values in 10 columns + serialise / vector recorder + raw dump %.2f  [<= 2]\n",
              ratio(s, "BM_RecordAndSerialize", "BM_VectorRecordAndDump"));
  if (file_stats().fast_bytes != 0 && file_stats().lz4_bytes != 0) {
    std::printf("  .fast size / LZ4 of the raw arrays %.3f  [reported]  (%zu and %zu bytes)\n",
                static_cast<double>(file_stats().fast_bytes) / static_cast<double>(file_stats().lz4_bytes),
                file_stats().fast_bytes, file_stats().lz4_bytes);
  }
  std::printf("  read_columns / std::map lookup %.2f  [<= 3]\n", ratio(s, "BM_ReadColumns", "BM_MapLookup"));
  for (int percent : {1, 50}) {
    const std::string arg = "/percent:" + std::to_string(percent);
    // Baseline over column search, the reverse of the lines above, so here a larger number is
    // better.
    std::printf("  docids for value range %2d%%: optional vector scan / column search %.2f  [>= 2]\n", percent,
                ratio(s, "BM_OptionalVectorScan" + arg, "BM_DocidsForValueRange" + arg));
  }
}

}  // namespace tessary::columnar::bench
