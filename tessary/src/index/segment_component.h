// The component files of a segment and their name suffixes.
//
// A component's file is named by the segment id in 32 hex digits followed by
// the suffix; the delete file also carries the delete opstamp
// ("<id>.<opstamp>.del"). The codes are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessary {

enum class SegmentComponent : std::uint8_t {
  Postings = 0,   // ".idx"
  Positions = 1,  // ".pos"
  FastFields = 2,  // ".fast"
  FieldNorms = 3,  // ".fieldnorm"
  Terms = 4,       // ".term"
  Store = 5,       // ".store"
  Delete = 6,      // ".<opstamp>.del"
};

inline constexpr std::array<SegmentComponent, 7> ALL_SEGMENT_COMPONENTS = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,   SegmentComponent::Store,
    SegmentComponent::Delete};

}  // namespace tessary
