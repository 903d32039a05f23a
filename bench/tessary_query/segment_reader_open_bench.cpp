// Opening a SegmentReader on a 1M-document segment, against opening the
// same six component files through the directory (what opening must do at
// the least). The segment has the text index's two fields (a stored raw
// "id", a "text" with frequencies and positions, about 8 words each from a
// 5,000-word vocabulary) and lives in a memory-mapped directory under
// /tmp, removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/tessary_query/bench_ratios.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_writer.h"

// Named, so that the files of this program can share one unity build.
namespace open_bench {
namespace {

using namespace tessary;

// Used for the loop that writes the documents and for the segment's document count, which have to
// agree.
constexpr std::uint32_t NUM_DOCS = 1'000'000;
constexpr std::size_t VOCABULARY = 5'000;

constexpr SegmentComponent SIX_FILES[] = {SegmentComponent::Terms,      SegmentComponent::Store,
                                          SegmentComponent::Postings,   SegmentComponent::Positions,
                                          SegmentComponent::FastFields, SegmentComponent::FieldNorms};

// Owns the directory and what is opened from it. The constructor writes the whole segment and
// aborts on failure; the destructor deletes the files.
struct OnDiskSegment {
  std::filesystem::path dir;
  std::unique_ptr<Index> index;
  std::unique_ptr<Segment> segment;

  OnDiskSegment() {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tessary_query_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    SchemaBuilder builder;
    const Field id = builder.add_text_field(
        "id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
    const Field text = builder.add_text_field(
        "text", TextOptions().set_indexing_options(
                    TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
    auto created = Index::create_in_dir(dir.string(), std::move(builder).build());
    if (!created) std::abort();
    index = std::make_unique<Index>(std::move(*created));
    const Segment fresh = index->new_segment();
    // The shift is done in size_t because 2 << 30 is 2,147,483,648, one more than a 32-bit int can
    // hold.
    auto writer = indexer::SegmentWriter::for_segment(std::size_t{2} << 30, fresh);
    if (!writer) std::abort();
    // The fixed seed gives the same documents on each run with the same standard library, so
    // timings from separate runs are comparable.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::size_t> word(0, VOCABULARY - 1);
    std::uniform_int_distribution<int> length(4, 12);
    for (std::uint32_t d = 0; d < NUM_DOCS; ++d) {
      std::string body;
      // Words run from "w0" to "w4999", and a length drawn evenly from 4 to 12 averages 8.
      for (int n = length(rng); n > 0; --n) body += fmt::format("w{} ", word(rng));
      document::CompactDoc doc;
      doc.add_field_value(id, std::string_view(fmt::format("d{}", d)));
      doc.add_field_value(text, std::string_view(body));
      if (!writer->add_document(indexer::AddOperation{d, std::move(doc)})) std::abort();
    }
    if (!std::move(*writer).finalize()) std::abort();
    segment = std::make_unique<Segment>(fresh.with_max_doc(NUM_DOCS));
  }
  ~OnDiskSegment() {
    // The segment and index are released before their files are deleted. The error_code overload
    // keeps a failed removal from throwing out of a destructor.
    segment.reset();
    index.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call, so a run that selects neither benchmark writes nothing. Both callers
// fetch it before their loop, which keeps the build out of the timings.
OnDiskSegment& on_disk_segment() {
  static OnDiskSegment built;
  return built;
}

void BM_SegmentReaderOpen(benchmark::State& state) {
  const Segment& segment = *on_disk_segment().segment;
  for (auto _ : state) {
    // The reader is destroyed at the end of the iteration, so its teardown is timed too, as is
    // that of the files in the peer benchmark.
    auto reader = SegmentReader::open(segment);
    if (!reader) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_SegmentReaderOpen)->Unit(benchmark::kMicrosecond);

void BM_DirectoryOpenSixFiles(benchmark::State& state) {
  const OnDiskSegment& on_disk = on_disk_segment();
  std::vector<std::string> paths;
  // The paths are worked out ahead of the loop, so the baseline measures only the opens. One
  // iteration covers all six files, to match a single reader open.
  for (const SegmentComponent component : SIX_FILES) paths.push_back(on_disk.segment->relative_path(component));
  for (auto _ : state) {
    for (const std::string& path : paths) {
      auto file = on_disk.index->directory().open_read(path);
      if (!file) state.SkipWithError("open_read failed");
      benchmark::DoNotOptimize(file);
    }
  }
}
BENCHMARK(BM_DirectoryOpenSixFiles)->Unit(benchmark::kMicrosecond);

void print_ratios(const std::map<std::string, double>& seconds) {
  // The names must equal those the BENCHMARK macros register. Without a ratio nothing is printed.
  const auto open = query_bench::ratio(seconds, "BM_SegmentReaderOpen", "BM_DirectoryOpenSixFiles");
  if (!open) return;
  std::printf("  SegmentReader::open / six directory opens (1M documents) %.2f  [<= 1.5]\n", *open);
}
// Its constructor runs before main(), which later calls the registered printers with the measured
// times.
const query_bench::RegisterRatios registered(print_ratios);

}  // namespace
}  // namespace open_bench
