// Merge throughput: 8 segments of 100,000 short documents (an id and about
// 10 tokens from a skewed 10,000-word vocabulary, the text index's own
// schema) merged into one, against writing the surviving documents into one
// new segment with one segment writer, the work a merge saves. Run without
// deletes and with 5 % of each input deleted, on the
// RAM directory, inputs written beforehand, the best of three alternating
// rounds. Prints documents per second and the ratio beside its target. Usage:
//   tessary_merge_bench [docs_per_segment]   (default 100,000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"
#include "bench/tessary_merge/corpus.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;
using tessary_bench::Doc;
using tessary_bench::make_docs;
using tessary_bench::write_segment;

constexpr std::size_t NUM_SEGMENTS = 8;
Segment delete_some(const Segment& segment, double share, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution dead(share);
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  for (DocId d = 0; d < segment.meta().max_doc(); ++d) {
    if (dead(rng)) alive.remove(d);
  }
  const Segment deleted =
      segment.with_delete_meta(static_cast<std::uint32_t>(segment.meta().max_doc() - alive.len()), 1);
  auto out = deleted.open_write(SegmentComponent::Delete);
  if (!out || !fastfield::write_alive_bitset(alive, *out) || !TerminatingWrite::terminate(std::move(*out))) {
    std::abort();
  }
  return deleted;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `ROUNDS` runs of each contender, alternating, so that the
// load of a shared machine and first-touch page faults weigh less.
constexpr int ROUNDS = 3;

void run(const char* name, const Index& index, const Schema& schema, const std::vector<Segment>& inputs,
         const std::vector<const Doc*>& survivors, double target) {
  double merge_seconds = 1e300;
  double reindex_seconds = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    auto merger = indexer::IndexMerger::open(schema, inputs);
    if (!merger) std::abort();
    auto serializer = indexer::SegmentSerializer::for_segment(index.new_segment());
    if (!serializer) std::abort();
    auto merged = std::move(*merger).write(std::move(*serializer));
    if (!merged || *merged != survivors.size()) std::abort();
    merge_seconds = std::min(merge_seconds, seconds_since(start));

    start = Clock::now();
    (void)write_segment(index, schema, survivors);
    reindex_seconds = std::min(reindex_seconds, seconds_since(start));
  }
  const auto n = static_cast<double>(survivors.size());
  std::printf("%-16s %9zu docs  merge %10.0f docs/s  re-index %10.0f docs/s  ratio %5.2fx  (target >= %.0fx)\n",
              name, survivors.size(), n / merge_seconds, n / reindex_seconds, reindex_seconds / merge_seconds,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_segment = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const Schema schema = tessary_bench::merge_schema();
  const Index index = Index::create_in_ram(schema);

  std::vector<std::vector<Doc>> corpora;
  std::vector<Segment> inputs;
  for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) {
    corpora.push_back(make_docs(per_segment, s + 1));
    std::vector<const Doc*> docs;
    for (const Doc& d : corpora.back()) docs.push_back(&d);
    inputs.push_back(write_segment(index, schema, docs));
  }

  std::vector<const Doc*> all;
  for (const auto& corpus : corpora) {
    for (const Doc& d : corpus) all.push_back(&d);
  }
  run("no deletes", index, schema, inputs, all, 3);

  std::vector<Segment> deleted;
  std::vector<const Doc*> survivors;
  for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) {
    deleted.push_back(delete_some(inputs[s], 0.05, 100 + s));
    auto reader = SegmentReader::open(deleted.back());
    if (!reader) std::abort();
    for (const DocId d : reader->doc_ids_alive()) survivors.push_back(&corpora[s][d]);
  }
  run("5 % deleted", index, schema, deleted, survivors, 2);
  return 0;
}
