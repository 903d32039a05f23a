// Where each document of a merged segment comes from: the inputs' alive
// documents one input after another, each input's in increasing id order,
// numbered from 0 without gaps.
//
// A plain value built once per merge; the alive sets share their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/common/doc_id.h"
#include "tessary/src/index/segment_reader/segment_reader.h"

namespace tessary::indexer {

struct DocAddress {
  // The input's position among the merge's readers.
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend bool operator==(const DocAddress&, const DocAddress&) = default;
};

enum class MappingType : std::uint8_t {
  // No input has deleted documents: the plain concatenation.
  Stacked = 0,
  StackedWithDeletes = 1,
};

struct SegmentDocIdMapping {
  // Indexed by the new document id.
  std::vector<DocAddress> new_doc_id_to_old_doc_addr;
  // One per reader: its alive documents, none without deletes.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;
  MappingType mapping_type = MappingType::Stacked;
};

// The mapping of the documents of `readers`, in reader order.
[[nodiscard]] SegmentDocIdMapping get_doc_id_from_concatenated_data(const std::vector<SegmentReader>& readers);

}  // namespace tessary::indexer
