// A merge seen from the writer: commit latency while 8 committed segments
// of 100,000 short documents merge in the background, against the same
// commits with no merge running; and the time the writer's destruction
// (kill and shutdown of the segment updater) takes at five points of that
// 800,000-document merge. On disk in a fresh temporary folder, so every commit
// makes meta.json durable. Prints medians and the ratio beside its target.
// Usage:
//   tessary_merge_updater_bench [docs_per_segment]   (default 100,000)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tessary_merge/corpus.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/merge_operation.h"
#include "tessary/src/indexer/segment_updater.h"

namespace {

using namespace tessary;
using namespace tessary::indexer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t NUM_SEGMENTS = 8;
constexpr int IDLE_COMMITS = 30;

class NoMerges final : public MergePolicy {
 public:
  std::string fmt() const override { return "NoMerges"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An updater over `index` that merges only when told to.
struct Updater {
  explicit Updater(const Index& index) : stamper(index.load_metas().value_or(IndexMeta{}).opstamp + 1) {
    auto created = SegmentUpdater::create(index, stamper, queue.cursor());
    if (!created) std::abort();
    updater.emplace(std::move(*created));
    updater->set_merge_policy(std::make_shared<NoMerges>());
  }
  ~Updater() {
    updater->kill();
    updater->shutdown();
  }

  double timed_commit() {
    const auto start = Clock::now();
    if (!std::move(updater->schedule_commit(stamper.stamp(), std::nullopt)).wait()) std::abort();
    return seconds_since(start);
  }

  // Merges every committed segment in the background.
  FutureResult<std::optional<SegmentMeta>> start_merge_of_all() {
    std::vector<SegmentId> ids;
    for (const SegmentMeta& meta : updater->load_meta()->segments) ids.push_back(meta.id());
    return updater->start_merge(MergeOperation(updater->merge_operations(), updater->load_meta()->opstamp, ids));
  }

  bool merging() const { return !updater->merge_operations().list().empty(); }

  DeleteQueue queue;
  Stamper stamper;
  std::optional<SegmentUpdater> updater;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_segment = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::string folder = (std::filesystem::temp_directory_path() / "tessary-merge-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  {
    const Schema schema = tessary_bench::merge_schema();
    auto created = Index::create_in_dir(folder, schema);
    if (!created) std::abort();
    const Index index = std::move(*created);
    {
      Updater w(index);
      for (std::size_t s = 0; s < NUM_SEGMENTS; ++s) {
        const std::vector<tessary_bench::Doc> corpus = tessary_bench::make_docs(per_segment, s + 1);
        std::vector<const tessary_bench::Doc*> docs;
        for (const auto& d : corpus) docs.push_back(&d);
        const Segment segment = tessary_bench::write_segment(index, schema, docs);
        DeleteCursor cursor = w.queue.cursor();
        cursor.skip_to(w.stamper.stamp());
        if (!std::move(w.updater->schedule_add_segment(SegmentEntry(segment.meta(), cursor, std::nullopt))).wait()) {
          std::abort();
        }
      }
      (void)w.timed_commit();
    }

    // Destruction first, at several points of the merge: a killed merge
    // leaves the inputs committed for the next round.
    std::vector<double> destruction;
    for (const int after_ms : {100, 300, 500, 700, 900}) {
      Updater w(index);
      auto merge = w.start_merge_of_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      const auto start = Clock::now();
      w.updater->kill();
      w.updater->shutdown();
      destruction.push_back(seconds_since(start));
      (void)std::move(merge).wait();
    }

    Updater w(index);
    std::vector<double> idle;
    for (int i = 0; i < IDLE_COMMITS; ++i) idle.push_back(w.timed_commit());
    std::vector<double> during;
    const auto merge_start = Clock::now();
    auto merge = w.start_merge_of_all();
    while (w.merging()) during.push_back(w.timed_commit());
    if (!std::move(merge).wait()) std::abort();
    const double merge_seconds = seconds_since(merge_start);

    std::printf("commit latency  idle %8.3f ms  during a %zu-document merge (%.2f s, %zu commits) %8.3f ms  "
                "ratio %5.2fx  (target <= 2x)\n",
                median(idle) * 1e3, NUM_SEGMENTS * per_segment, merge_seconds, during.size(), median(during) * 1e3,
                median(during) / median(idle));
    std::printf("destruction during a %zu-document merge, 0.1 to 0.9 s in  median %6.1f ms  slowest %6.1f ms  "
                "(target <= 100 ms)\n",
                NUM_SEGMENTS * per_segment, median(destruction) * 1e3,
                *std::max_element(destruction.begin(), destruction.end()) * 1e3);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
