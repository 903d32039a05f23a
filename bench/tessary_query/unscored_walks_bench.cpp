// Unscored matching: a term's walks (for_each_no_score, and count over a
// segment with deletions) against decoding the same postings with the block
// cursor, and the all-documents scorer's buffered walk against a plain loop
// filling blocks of 64 ids. Each walk hands its blocks to the same
// out-of-line consumer. The postings are written by the serializer
// directly: the walks are what the term weight runs once it has opened
// them.
#include <benchmark/benchmark.h>

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/tessary_query/bench_ratios.h"
#include "tessary/common/bitset.h"
#include "tessary/common/writer.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/postings_serializer.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/term_walks.h"

// Named, so that the files of this program can share one unity build.
namespace unscored_bench {
namespace {

using namespace tessary;
using namespace tessary::query;

constexpr std::uint32_t MAX_DOC = 10'000'000;

struct Segment {
  std::uint32_t doc_freq = 0;
  OwnedBytes postings;  // a field with frequencies
  std::unique_ptr<fastfield::AliveBitSet> alive;  // 10% of the documents deleted
};

// A term in 30% of 10M documents, and an alive set.
const Segment& segment() {
  static const Segment s = [] {
    Segment out;
    std::mt19937_64 rng(30);
    std::vector<DocId> docs;
    docs.reserve(MAX_DOC / 3 + MAX_DOC / 10);
    for (DocId d = 0; d < MAX_DOC; ++d) {
      if (rng() % 10 < 3) docs.push_back(d);
    }
    out.doc_freq = static_cast<std::uint32_t>(docs.size());
    postings::PostingsSerializer serializer(IndexRecordOption::WithFreqs, std::nullopt, 0);
    serializer.new_term(out.doc_freq, true);
    for (const DocId d : docs) serializer.write_doc(d, 1 + static_cast<std::uint32_t>(rng() % 3));
    out.postings = OwnedBytes(serializer.close_term(out.doc_freq));

    BitSet bits = BitSet::with_max_value_and_full(MAX_DOC);
    for (DocId d = 0; d < MAX_DOC; ++d) {
      if (rng() % 10 == 0) bits.remove(d);
    }
    VecSink sink;
    if (!bits.serialize(sink)) std::abort();
    auto read_only = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
    if (!read_only) std::abort();
    out.alive = std::make_unique<fastfield::AliveBitSet>(std::move(*read_only));
    return out;
  }();
  return s;
}

// Unscored term walks ask for no frequencies, as the term weight does with
// scoring off.
postings::BlockSegmentPostings open_blocks() {
  auto block = postings::BlockSegmentPostings::open(segment().doc_freq, segment().postings,
                                                    IndexRecordOption::WithFreqs, IndexRecordOption::Basic);
  if (!block) std::abort();
  return std::move(*block);
}

TermScorer unscored_term_scorer() {
  return TermScorer(postings::SegmentPostings(open_blocks(), std::nullopt),
                    fieldnorm::FieldNormReader::constant(MAX_DOC, 1),
                    scoring::Bm25Weight::new_weight(scoring::Explanation("<no score>", 1.0f), 1.0f));
}

struct Consumer {
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
};

[[gnu::noinline]] void consume(Consumer& c, std::span<const DocId> docs) {
  for (const DocId d : docs) c.sum += d;
  c.count += docs.size();
}

// The peer: the block cursor decoding every block, each handed to the
// consumer in the same slices of 64 ids through the same function
// reference, so that only the walk's own work differs.
void BM_DecodeBlocks(benchmark::State& state) {
  for (auto _ : state) {
    postings::BlockSegmentPostings block = open_blocks();
    Consumer c;
    auto callback = [&](std::span<const DocId> docs) { consume(c, docs); };
    const absl::FunctionRef<void(std::span<const DocId>)> ref(callback);
    while (!block.docs().empty()) {
      const std::span<const DocId> docs = block.docs();
      for (std::size_t start = 0; start < docs.size(); start += 64) {
        ref(docs.subspan(start, std::min<std::size_t>(64, docs.size() - start)));
      }
      block.advance();
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segment().doc_freq));
}
BENCHMARK(BM_DecodeBlocks)->Unit(benchmark::kMillisecond);

// Decoding plus the alive test every count with deletions must make: what
// the count adds to decoding, done by hand.
void BM_DecodeBlocksCountAlive(benchmark::State& state) {
  const fastfield::AliveBitSet& alive = *segment().alive;
  for (auto _ : state) {
    postings::BlockSegmentPostings block = open_blocks();
    std::uint32_t count = 0;
    while (!block.docs().empty()) {
      for (const DocId d : block.docs()) count += alive.is_alive(d) ? 1 : 0;
      block.advance();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segment().doc_freq));
}
BENCHMARK(BM_DecodeBlocksCountAlive)->Unit(benchmark::kMillisecond);

void BM_TermForEachNoScore(benchmark::State& state) {
  for (auto _ : state) {
    TermScorer scorer = unscored_term_scorer();
    Consumer c;
    auto done = for_each_no_score(scorer, MAX_DOC, [&](std::span<const DocId> docs) { consume(c, docs); });
    if (!done || c.count != segment().doc_freq) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segment().doc_freq));
}
BENCHMARK(BM_TermForEachNoScore)->Unit(benchmark::kMillisecond);

void BM_TermCountWithDeletes(benchmark::State& state) {
  for (auto _ : state) {
    TermScorer scorer = unscored_term_scorer();
    auto count = count_alive(scorer, *segment().alive, MAX_DOC);
    if (!count) std::abort();
    benchmark::DoNotOptimize(*count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segment().doc_freq));
}
BENCHMARK(BM_TermCountWithDeletes)->Unit(benchmark::kMillisecond);

// The weight's default walk: the scorer behind an owned pointer, the
// consumer behind a function reference.
void BM_AllForEachNoScore(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<Scorer> scorer = std::make_unique<AllScorer>(MAX_DOC);
    Consumer c;
    docset::CollectBlock buffer{};
    auto callback = [&](std::span<const DocId> docs) { consume(c, docs); };
    for_each_docset_buffered(*scorer, buffer, absl::FunctionRef<void(std::span<const DocId>)>(callback));
    if (c.count != MAX_DOC) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * MAX_DOC));
}
BENCHMARK(BM_AllForEachNoScore)->Unit(benchmark::kMillisecond);

void BM_PlainBlockLoop(benchmark::State& state) {
  for (auto _ : state) {
    Consumer c;
    docset::CollectBlock buffer{};
    auto callback = [&](std::span<const DocId> docs) { consume(c, docs); };
    const absl::FunctionRef<void(std::span<const DocId>)> ref(callback);
    for (DocId start = 0; start < MAX_DOC; start += 64) {
      const DocId n = std::min<DocId>(64, MAX_DOC - start);
      for (DocId i = 0; i < n; ++i) buffer[i] = start + i;
      ref(std::span<const DocId>(buffer.data(), n));
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * MAX_DOC));
}
BENCHMARK(BM_PlainBlockLoop)->Unit(benchmark::kMillisecond);

void print_ratios(const std::map<std::string, double>& seconds) {
  const auto print = [&](const char* what, const char* a, const char* b, const char* target) {
    if (const auto r = query_bench::ratio(seconds, a, b)) std::printf("  %s  %.2f  [%s]\n", what, *r, target);
  };
  print("term in 30% of 10M, for_each_no_score time / block decoding", "BM_TermForEachNoScore", "BM_DecodeBlocks",
        "<= 1.2");
  print("term in 30% of 10M, count with 10% deleted, time / block decoding", "BM_TermCountWithDeletes",
        "BM_DecodeBlocks", "<= 1.2");
  print("  the same count, time / block decoding with an alive test per document", "BM_TermCountWithDeletes",
        "BM_DecodeBlocksCountAlive", "<= 1.2");
  std::printf("  (without deletions a term's count reads only its dictionary entry, no postings)\n");
  print("all 10M documents, for_each_no_score throughput / plain 64-id block loop", "BM_PlainBlockLoop",
        "BM_AllForEachNoScore", ">= 0.9");
}
const query_bench::RegisterRatios registered(print_ratios);

}  // namespace
}  // namespace unscored_bench
