// The two steps every merge test takes: marking documents of a written
// segment deleted, and merging segments into a new one of the index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"

namespace tessary::indexer::merger_testing {

// Starts from a bitset with every document alive and clears the listed ones, so `deleted` holds
// document ids below `max_doc`. The given segment object stays as it was; pass the returned one to
// `merge`, since it carries the delete meta.
inline Segment with_deletes(const Segment& segment, const std::vector<DocId>& deleted) {
  BitSet bitset = BitSet::with_max_value_and_full(segment.meta().max_doc());
  for (const DocId doc : deleted) bitset.remove(doc);
  // The deleted count comes from the bitset: 5 documents with {1, 3} removed leave 3 bits set, so
  // 5 - 3 = 2.
  const Segment deleted_segment =
      segment.with_delete_meta(static_cast<std::uint32_t>(segment.meta().max_doc() - bitset.len()), 1'000'000);
  auto writer = deleted_segment.open_write(SegmentComponent::Delete);
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(fastfield::write_alive_bitset(bitset, *writer).has_value());
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(*writer)).has_value());
  return deleted_segment;
}

// The new segment's document count is known only once `write` returns it, so it is attached last.
// An error at any step returns early.
inline TessaryResult<Segment> merge(const Index& index, const std::vector<Segment>& inputs, MergeStopFlag stop = nullptr) {
  ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open(index.schema(), inputs, std::move(stop)));
  const Segment segment = index.new_segment();
  ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(segment));
  ASSIGN_OR_RETURN(const std::uint32_t max_doc, std::move(merger).write(std::move(serializer)));
  return segment.with_max_doc(max_doc);
}

}  // namespace tessary::indexer::merger_testing
