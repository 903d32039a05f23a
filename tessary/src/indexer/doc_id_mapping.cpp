/*
 * Numbers the alive documents of a merge's inputs one input after another and notes whether an
 * input has deletes.
 */
#include "tessary/src/indexer/doc_id_mapping.h"

namespace tessary::indexer {

SegmentDocIdMapping get_doc_id_from_concatenated_data(const std::vector<SegmentReader>& readers) {
  SegmentDocIdMapping mapping;
  std::size_t total = 0;
  for (const SegmentReader& reader : readers) total += reader.num_docs();
  mapping.new_doc_id_to_old_doc_addr.reserve(total);
  for (std::size_t s = 0; s < readers.size(); ++s) {
    for (const DocId doc : readers[s].doc_ids_alive()) {
      mapping.new_doc_id_to_old_doc_addr.push_back(DocAddress{static_cast<std::uint32_t>(s), doc});
    }
    const auto& alive = readers[s].alive_bitset();
    // Pushed for every reader, as nullopt when it has no alive set, so that the list can be
    // indexed by segment ordinal.
    mapping.alive_bitsets.push_back(alive ? std::optional<ReadOnlyBitSet>(alive->bitset()) : std::nullopt);
    if (readers[s].has_deletes()) mapping.mapping_type = MappingType::StackedWithDeletes;
  }
  return mapping;
}

}  // namespace tessary::indexer
