// Range queries over a fast-field column: the range doc set over a 10M-row
// bit-packed u64 column at 1 % and 50 % selectivity against a loop that
// reads every document's value and compares it, the all-documents shortcut
// of a range covering a Full column against walking that column with the
// range doc set, and counting a range over a u64 field that is both fast
// and indexed (one segment of 10M documents, 1M distinct values) through
// the fast-field weight against the weight over the term dictionary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/common/fastest_run_reporter.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/column.h"
#include "tessary/columnar/u64_based.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/const_scorer.h"
#include "tessary/src/query/fast_field_range_weight.h"
#include "tessary/src/query/inverted_index_range_weight.h"
#include "tessary/src/query/range_docset.h"

namespace tessary::query::bench {
namespace {

// Also the length of the loops that index the column by document id, and the max_doc given to the
// indexed segment, so the column and the segment must both hold exactly this many documents.
constexpr std::uint32_t NUM_DOCS = 10'000'000;
// Values are drawn from 0 to 999,999, so each one occurs about 10 times in 10M rows, and a share
// of the value space selects about the same share of the documents.
constexpr std::uint64_t NUM_DISTINCT = 1'000'000;
constexpr int SELECTIVITIES[] = {1, 50};
// Selectivities of the indexed-field count, in thousandths: 10 % and 0.1 %.
constexpr int COUNT_PERMILLES[] = {100, 1};

// The serialized column and the column loaded from it, one value per document.
struct Data {
  std::vector<std::uint8_t> payload;
  columnar::Column<std::uint64_t> column;
};

// Builds the column on the first call and hands out the same one afterwards. The fixed seed gives
// every run the same values, so match counts can be compared between runs.
const Data& data() {
  static const Data set = [] {
    std::mt19937_64 rng(40);
    std::vector<std::uint64_t> values(NUM_DOCS);
    for (auto& v : values) v = rng() % NUM_DISTINCT;
    const columnar::SpanIterable<std::uint64_t> iterable(values);
    // Offering the serializer a single codec pins the encoding, whatever the values look like.
    const columnar::CodecType bitpacked[] = {columnar::CodecType::Bitpacked};
    VecSink sink;
    (void)columnar::serialize_u64_based_column_values<std::uint64_t>(iterable, bitpacked, sink);
    std::vector<std::uint8_t> payload = sink.take();
    auto loaded = columnar::load_u64_based_column_values<std::uint64_t>(OwnedBytes(payload));
    // A Full index means that every document has exactly one value, so a document id is also its
    // row number. BM_NaiveLoop and indexed_segment rely on this when they pass a DocId to get_val.
    return Data{std::move(payload),
                columnar::Column<std::uint64_t>(columnar::ColumnIndex(columnar::ColumnIndex::Full{}), *loaded)};
  }();
  return set;
}

// Takes the range from the bottom of the value space. Both ends are inclusive, hence the - 1: 1 %
// gives 0 to 9,999 (about 100,000 documents) and 50 % gives 0 to 499,999. The percentage must be
// at least 1, as 0 would wrap the unsigned end to the largest u64.
columnar::RangeInclusive<std::uint64_t> range_of(int percent) {
  return {0, NUM_DISTINCT * static_cast<std::uint64_t>(percent) / 100 - 1};
}

// A new doc set already stands on its first match, so doc() is read before the first advance(); an
// empty one is at TERMINATED at once and counts 0. The walk uses the doc set up.
template <class D>
std::uint64_t count_docs(D& docset) {
  std::uint64_t n = 0;
  for (DocId d = docset.doc(); d != TERMINATED; d = docset.advance()) ++n;
  return n;
}

void BM_RangeDocSet(benchmark::State& state, int percent) {
  const auto& column = data().column;
  std::uint64_t matches = 0;
  for (auto _ : state) {
    // Built anew in each iteration because counting exhausts it, so its construction is part of
    // the measured time.
    RangeDocSet<std::uint64_t> docset(range_of(percent), column);
    matches = count_docs(docset);
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  // Counts the rows covered, not the matches, so that the rate has the same base as the naive
  // loop's at either selectivity.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * NUM_DOCS);
}

// Every document's value read through the column and compared.
void BM_NaiveLoop(benchmark::State& state, int percent) {
  const auto& values = *data().column.values();
  const auto range = range_of(percent);
  std::uint64_t matches = 0;
  for (auto _ : state) {
    // The list starts empty in each iteration, so growing it is part of the measured time.
    std::vector<DocId> docs;
    for (DocId d = 0; d < NUM_DOCS; ++d) {
      const std::uint64_t v = values.get_val(d);
      if (range.start <= v && v <= range.end) docs.push_back(d);
    }
    matches = docs.size();
    benchmark::DoNotOptimize(docs.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * NUM_DOCS);
}

// Documents counted in blocks of 64, the way the unscored walks collect.
std::uint64_t count_in_blocks(Scorer& scorer) {
  // One block is reused for all fills. Only the returned counts are added up, so a partly filled
  // last block counts correctly, and a fill of 0 ends the loop.
  docset::CollectBlock block{};
  std::uint64_t n = 0;
  while (const std::size_t filled = scorer.fill_buffer(block)) n += filled;
  return n;
}

// A range over every value of the Full column: an all-documents scorer.
void BM_FullColumnShortcut(benchmark::State& state) {
  const auto& column = data().column;
  const BoundsRange<std::uint64_t> everything(Bound<std::uint64_t>::unbounded(), Bound<std::uint64_t>::unbounded());
  for (auto _ : state) {
    // Choosing the scorer is timed together with draining it, as the walk below also builds its
    // scorer in each iteration.
    std::unique_ptr<Scorer> scorer = search_on_u64_ff(column, 1.0f, everything);
    benchmark::DoNotOptimize(count_in_blocks(*scorer));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * NUM_DOCS);
}

// The same documents from the column's values.
void BM_FullColumnWalk(benchmark::State& state) {
  const auto& column = data().column;
  for (auto _ : state) {
    // Built directly, since search_on_u64_ff would take the shortcut for a range this wide. The
    // bounds are the column's own minimum and maximum, so every document still matches.
    // ConstScorer puts the doc set behind the same Scorer interface, so both benchmarks drain
    // through count_in_blocks.
    std::unique_ptr<Scorer> scorer = std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(
        RangeDocSet<std::uint64_t>({column.min_value(), column.max_value()}, column), 1.0f);
    benchmark::DoNotOptimize(count_in_blocks(*scorer));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * NUM_DOCS);
}

// One segment whose u64 field "v" is indexed and fast, holding the values
// of the column above (one per document).
struct IndexedSegment {
  Index index;
  Field field;
  SegmentReader reader;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "building the indexed segment failed: %s\n", what.c_str());
  std::exit(1);
}

// Built on first use, which is before the timing loop of whichever count benchmark runs first. A
// run that filters those benchmarks out never pays for it.
const IndexedSegment& indexed_segment() {
  static const IndexedSegment segment = [] {
    SchemaBuilder b;
    // Indexed for the term dictionary weight and fast for the fast-field weight, so both answer
    // from the same segment.
    const Field field = b.add_field(FieldEntry("v", FieldType::u64(NumericOptions().set_indexed().set_fast())));
    Index index = Index::create_in_ram(std::move(b).build());
    const Segment fresh = index.new_segment();
    // A budget of 4 GiB; the size_t operand keeps the shift from overflowing an int.
    auto writer = indexer::SegmentWriter::for_segment(std::size_t{4} << 30, fresh);
    if (!writer) fail(writer.error().to_string());
    const auto& values = *data().column.values();
    for (DocId d = 0; d < NUM_DOCS; ++d) {
      document::CompactDoc doc;
      doc.add_field_value(field, document::OwnedValue(values.get_val(d)));
      if (auto added = writer->add_document(indexer::AddOperation{d, std::move(doc)}); !added) {
        fail(added.error().to_string());
      }
    }
    if (auto done = std::move(*writer).finalize(); !done) fail(done.error().to_string());
    // The segment was created before its document count was known, so the count is attached here,
    // after finalize has completed the segment.
    auto reader = SegmentReader::open(fresh.with_max_doc(NUM_DOCS));
    if (!reader) fail(reader.error().to_string());
    return IndexedSegment{std::move(index), field, std::move(*reader)};
  }();
  return segment;
}

// The middle values of the column, `permille` thousandths of them.
std::pair<Bound<Term>, Bound<Term>> count_bounds(Field field, int permille) {
  // For 100 the width is 100,000 and the range 450,000 to 549,999; for 1 it is 1,000 and the range
  // 499,500 to 500,499. Both ends are included, hence the - 1 on the upper one.
  const std::uint64_t width = NUM_DISTINCT * static_cast<std::uint64_t>(permille) / 1000;
  const std::uint64_t start = (NUM_DISTINCT - width) / 2;
  return {Bound<Term>::included(Term::from_field_u64(field, start)),
          Bound<Term>::included(Term::from_field_u64(field, start + width - 1))};
}

// Times only count(): the callers build the segment and the weight before the loop starts.
void run_count(benchmark::State& state, const Weight& weight, const SegmentReader& reader) {
  std::uint32_t matches = 0;
  for (auto _ : state) {
    auto counted = weight.count(reader);
    if (!counted) {
      // The benchmark library requires leaving the loop after an error is reported, and returning
      // also leaves the matches counter unset.
      state.SkipWithError(counted.error().to_string().c_str());
      return;
    }
    matches = *counted;
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_FastFieldCount(benchmark::State& state, int permille) {
  const IndexedSegment& segment = indexed_segment();
  auto [lower, upper] = count_bounds(segment.field, permille);
  const FastFieldRangeWeight weight(BoundsRange<Term>(std::move(lower), std::move(upper)));
  run_count(state, weight, segment.reader);
}

void BM_InvertedIndexCount(benchmark::State& state, int permille) {
  const IndexedSegment& segment = indexed_segment();
  const auto [lower, upper] = count_bounds(segment.field, permille);
  const InvertedIndexRangeWeight weight(segment.field, lower, upper, std::nullopt);
  run_count(state, weight, segment.reader);
}

// Whether both weights count the same documents.
bool same_counts(int permille) {
  const IndexedSegment& segment = indexed_segment();
  auto [lower, upper] = count_bounds(segment.field, permille);
  // Must be built before the fast-field weight, which moves the bounds away.
  const InvertedIndexRangeWeight inverted(segment.field, lower, upper, std::nullopt);
  const FastFieldRangeWeight fast(BoundsRange<Term>(std::move(lower), std::move(upper)));
  const auto a = inverted.count(segment.reader);
  const auto b = fast.count(segment.reader);
  // A count that fails on either side is reported as a disagreement.
  return a && b && *a == *b;
}

// Gives 10.0pct for 100 and 0.1pct for 1. Registration and the ratio lookup both use it, so their
// names agree.
std::string permille_name(int permille) { return fmt::format("{}.{}pct", permille / 10, permille % 10); }

}  // namespace
}  // namespace tessary::query::bench

int main(int argc, char** argv) {
  using namespace tessary::query::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();
  for (const int percent : SELECTIVITIES) {
    // These names are the keys by which the ratios below find their times, so a renamed benchmark
    // must be renamed there too.
    benchmark::RegisterBenchmark(fmt::format("range_docset/{}pct", percent).c_str(), BM_RangeDocSet, percent)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("naive_loop/{}pct", percent).c_str(), BM_NaiveLoop, percent)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("full_column/shortcut", BM_FullColumnShortcut)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("full_column/walk", BM_FullColumnWalk)->Unit(benchmark::kMillisecond);
  for (const int permille : COUNT_PERMILLES) {
    benchmark::RegisterBenchmark(fmt::format("indexed_count/fast_field/{}", permille_name(permille)).c_str(),
                                 BM_FastFieldCount, permille)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("indexed_count/inverted_index/{}", permille_name(permille)).c_str(),
                                 BM_InvertedIndexCount, permille)
        ->Unit(benchmark::kMillisecond);
  }
  quorvex::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives 0 for a benchmark that did not run, for example one filtered out on the command line;
  // the checks below then skip its ratio instead of dividing by zero.
  const auto seconds = [&](const std::string& name) {
    const auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  std::printf("\nRatios (targets in brackets)\n");
  for (const int percent : SELECTIVITIES) {
    const double docset = seconds(fmt::format("range_docset/{}pct", percent));
    const double naive = seconds(fmt::format("naive_loop/{}pct", percent));
    if (docset > 0 && naive > 0) {
      // Slower time over faster candidate: 3.0x means the doc set took a third of the naive loop's
      // time.
      std::printf("%-48s %8.1fx   (>= 3)\n", fmt::format("{} %: naive loop / range doc set", percent).c_str(),
                  naive / docset);
    }
  }
  const double shortcut = seconds("full_column/shortcut");
  const double walk = seconds("full_column/walk");
  if (shortcut > 0 && walk > 0) {
    std::printf("%-48s %8.1fx   (report)\n", "full column: walk / all-documents shortcut", walk / shortcut);
  }
  for (const int permille : COUNT_PERMILLES) {
    const double fast = seconds(fmt::format("indexed_count/fast_field/{}", permille_name(permille)));
    const double inverted = seconds(fmt::format("indexed_count/inverted_index/{}", permille_name(permille)));
    if (fast > 0 && inverted > 0) {
      // Only the 10 % range has a target; the 0.1 % ratio is printed for information.
      std::printf("%-48s %8.1fx   (%s)\n",
                  fmt::format("{}.{} %: term dictionary / fast field (count)", permille / 10, permille % 10).c_str(),
                  inverted / fast, permille == 100 ? ">= 3" : "report");
      // Checked outside the timings, and only when both benchmarks ran, so a filtered run does not
      // build the segment just for this.
      if (!same_counts(permille)) std::printf("  the two weights counted different documents\n");
    }
  }
  // Missed targets and differing counts show only in the printed output, not in the exit status.
  return 0;
}
