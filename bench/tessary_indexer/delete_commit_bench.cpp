// A commit that applies 10,000 term deletions to 10 segments of 100,000
// documents each (every deletion names one document id; the deleted
// documents are spread over all segments), against the same 10,000 term
// lookups and postings walks run directly on segment readers of the same
// segments. Target: the commit <= 2x the direct walks. Everything runs on a
// RAM directory so that the comparison measures the deletion work, not the
// disk. Both are measured in CPU time of the thread that runs them (the
// machine is shared), in 3 rounds on fresh segments, and report medians. Usage:
//   tessary_delete_commit_bench [segments (10)] [docs per segment (100,000)] [deletions (10,000)]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessary/common/doc_id.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/indexer/term_deletion.h"

namespace {

using namespace tessary;

struct Fields {
  Schema schema;
  Field id;
  Field text;
};

Fields make_schema() {
  SchemaBuilder builder;
  Fields f;
  f.id = builder.add_text_field("id", TextOptions().set_stored().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));
  f.text = builder.add_text_field("text", TextOptions().set_indexing_options(
                                              TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  f.schema = std::move(builder).build();
  return f;
}

std::string doc_id(std::size_t n) { return fmt::format("doc{}", n); }

// CPU time of the calling thread: unlike wall time, it does not grow while
// the shared machine runs other work.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Round {
  double commit = 0;  // CPU seconds of the updater thread
  double direct = 0;  // CPU seconds of this thread
  std::size_t deleted = 0;
  std::size_t matched = 0;
};

// One run on fresh segments; false on any error.
bool run_round(std::size_t num_segments, std::size_t per_segment, std::size_t deletions, Round& out) {
  const std::size_t total = num_segments * per_segment;
  const Fields fields = make_schema();
  const Index index = Index::create_in_ram(fields.schema);

  indexer::DeleteQueue queue;
  indexer::Stamper stamper(1);
  auto updater = indexer::SegmentUpdater::create(index, stamper, queue.cursor());
  if (!updater) return false;

  std::vector<Segment> segments;
  for (std::size_t s = 0; s < num_segments; ++s) {
    indexer::DeleteCursor cursor = queue.cursor();
    Segment segment = index.new_segment();
    auto writer = indexer::SegmentWriter::for_segment(200'000'000, segment);
    if (!writer) return false;
    for (std::size_t i = 0; i < per_segment; ++i) {
      document::CompactDoc doc;
      doc.add_field_value(fields.id, std::string_view(doc_id(s * per_segment + i)));
      doc.add_field_value(fields.text, std::string_view("some words of text"));
      if (!writer->add_document(indexer::AddOperation{stamper.stamp(), std::move(doc)})) return false;
    }
    if (!std::move(*writer).finalize()) return false;
    segment = segment.with_max_doc(static_cast<std::uint32_t>(per_segment));
    if (!std::move(updater->schedule_add_segment(indexer::SegmentEntry(segment.meta(), cursor, std::nullopt))).wait()) {
      return false;
    }
    segments.push_back(segment);
  }

  // Deleted ids spread evenly over all documents.
  std::vector<Term> terms;
  for (std::size_t k = 0; k < deletions; ++k) terms.push_back(Term::from_field_text(fields.id, doc_id(k * (total / deletions))));

  // Direct: the same lookups and walks on segment readers.
  std::vector<SegmentReader> readers;
  for (const Segment& segment : segments) {
    auto reader = SegmentReader::open(segment);
    if (!reader) return false;
    readers.push_back(std::move(*reader));
  }
  const double direct_start = thread_cpu_seconds();
  for (const SegmentReader& reader : readers) {
    auto inverted = reader.inverted_index(fields.id);
    if (!inverted) return false;
    for (const Term& term : terms) {
      auto postings = (*inverted)->read_postings(term, IndexRecordOption::Basic);
      if (!postings) return false;
      if (!*postings) continue;
      for (DocId doc = (*postings)->doc(); doc != TERMINATED; doc = (*postings)->advance()) ++out.matched;
    }
  }
  out.direct = thread_cpu_seconds() - direct_start;

  // Queued as `IndexWriter::delete_term` queues a term of an indexed field.
  for (const Term& term : terms) {
    queue.push_term_stamped(stamper, std::make_shared<const indexer::TermDeletion>(term, index.schema()));
  }
  // Tasks run in order on the updater thread: its clock read before and
  // after frames the commit task.
  auto cpu_clock = [&] {
    return std::move(updater->schedule_task<double>([]() -> TessaryResult<double> { return thread_cpu_seconds(); }))
        .wait();
  };
  const auto commit_start = cpu_clock();
  auto committed = std::move(updater->schedule_commit(stamper.stamp(), std::nullopt)).wait();
  const auto commit_end = cpu_clock();
  if (!commit_start || !commit_end) return false;
  out.commit = *commit_end - *commit_start;
  if (!committed) {
    std::fprintf(stderr, "commit: %s\n", committed.error().to_string().c_str());
    return false;
  }
  for (const SegmentMeta& meta : updater->load_meta()->segments) out.deleted += meta.num_deleted_docs();
  updater->kill();
  updater->shutdown();
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t num_segments = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const std::size_t per_segment = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const std::size_t deletions = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10'000;
  constexpr int ROUNDS = 3;
  if (num_segments == 0 || per_segment == 0 || deletions == 0 || deletions > num_segments * per_segment) return 1;
  std::vector<double> commit, direct;
  Round last;
  for (int round = 0; round < ROUNDS; ++round) {
    Round r;
    if (!run_round(num_segments, per_segment, deletions, r)) return 1;
    commit.push_back(r.commit);
    direct.push_back(r.direct);
    last = r;
  }
  const double commit_s = median(commit), direct_s = median(direct);
  std::printf("segments: %zu x %zu documents, %zu term deletions, %d rounds\n", num_segments, per_segment, deletions,
              ROUNDS);
  std::printf("commit applying the deletions: %8.1f ms CPU (%zu documents deleted)\n", commit_s * 1e3, last.deleted);
  std::printf("direct lookups and walks:      %8.1f ms CPU (%zu documents matched)\n", direct_s * 1e3, last.matched);
  std::printf("commit / direct: %.2fx (target <= 2.0)\n", commit_s / direct_s);
  return 0;
}
