/*
 * Runs one merge from start to finish on its own copies of the entries. Deletions come first
 * because the segments handed to the merger are looked up from the entries' metas, which that step
 * updates. A failing step returns its error at once, so a merged entry comes back only after the
 * merger has finished writing.
 */
#include "tessary/src/indexer/run_merge.h"

#include <cstdint>

#include "tessary/src/indexer/delete_application.h"

namespace tessary::indexer {

namespace {
// A null pointer and an empty std::function both count as no hook.
void call(const std::function<void()>* hook) {
  if (hook != nullptr && *hook) (*hook)();
}
}  // namespace

TessaryResult<std::optional<SegmentEntry>> run_merge(const Index& index, std::vector<SegmentEntry> entries,
                                                     Opstamp target_opstamp, MergeStopFlag stop,
                                                     const MergeHooks* hooks) {
  std::uint64_t num_docs = 0;
  for (const SegmentEntry& entry : entries) num_docs += entry.meta.num_docs();
  // An empty list also ends here, so entries.front() below has an element.
  if (num_docs == 0) return std::optional<SegmentEntry>();

  // Tracked in the index's meta inventory: garbage collection keeps its
  // files while the merge runs.
  Segment merged_segment = index.new_segment();

  for (SegmentEntry& entry : entries) {
    TRY(advance_deletes(index.segment(entry.meta), entry, target_opstamp));
  }
  call(hooks != nullptr ? &hooks->after_advance_deletes : nullptr);
  // Every input has been brought up to the same target_opstamp, so one cursor can stand for the
  // merged segment.
  DeleteCursor delete_cursor = entries.front().delete_cursor;

  std::vector<Segment> segments;
  segments.reserve(entries.size());
  for (const SegmentEntry& entry : entries) segments.push_back(index.segment(entry.meta));

  ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open(index.schema(), segments, std::move(stop)));
  ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(merged_segment));
  ASSIGN_OR_RETURN(std::uint32_t merged_docs, std::move(merger).write(std::move(serializer)));
  call(hooks != nullptr ? &hooks->after_write : nullptr);

  // num_docs was counted before the deletions ran, so the size comes from the merger's own count.
  SegmentMeta meta = index.new_segment_meta(merged_segment.id(), merged_docs);
  return std::optional<SegmentEntry>(SegmentEntry(std::move(meta), std::move(delete_cursor), std::nullopt));
}

}  // namespace tessary::indexer
