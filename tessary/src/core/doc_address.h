// The address of a document within one searcher: the segment's position in
// the searcher, then the document's id in that segment. Ordered by segment,
// then document. Valid only for the searcher that produced it.
#pragma once

#include <compare>
#include <cstdint>

#include "tessary/common/doc_id.h"

namespace tessary {

struct DocAddress {
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend constexpr auto operator<=>(const DocAddress&, const DocAddress&) noexcept = default;
};

}  // namespace tessary
