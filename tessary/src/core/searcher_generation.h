// One generation of an index as a searcher sees it: which segments, with
// which deletes, and the generation's id (unique per reader, increasing).
//
// Generations are registered in the reader's `GenerationInventory`; each
// searcher holds its generation's tracking handle, so the inventory lists a
// generation for as long as any searcher of it lives. Immutable; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "tessary/common/inventory.h"
#include "tessary/src/index/segment_id.h"
#include "tessary/src/index/segment_reader/segment_reader.h"

namespace tessary {

class SearcherGeneration {
 public:
  // Segment id to its delete opstamp (absent without deletes).
  using SegmentMap = std::map<SegmentId, std::optional<Opstamp>>;

  [[nodiscard]] static SearcherGeneration from_segment_readers(std::span<const SegmentReader> segment_readers,
                                                               std::uint64_t generation_id) {
    return SearcherGeneration(segments_of(segment_readers), generation_id);
  }
  [[nodiscard]] static SegmentMap segments_of(std::span<const SegmentReader> segment_readers) {
    SegmentMap segments;
    for (const SegmentReader& reader : segment_readers) segments.emplace(reader.segment_id(), reader.delete_opstamp());
    return segments;
  }

  [[nodiscard]] const SegmentMap& segments() const noexcept { return segments_; }
  [[nodiscard]] std::uint64_t generation_id() const noexcept { return generation_id_; }

 private:
  SearcherGeneration(SegmentMap segments, std::uint64_t generation_id)
      : segments_(std::move(segments)), generation_id_(generation_id) {}

  SegmentMap segments_;
  std::uint64_t generation_id_;
};

using GenerationInventory = Inventory<SearcherGeneration>;
using TrackedGeneration = GenerationInventory::TrackedObject;

}  // namespace tessary
