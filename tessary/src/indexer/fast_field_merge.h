// The fast-field side of a segment merge: which columns the schema
// requires, and the row order the columnar merge follows.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessary/columnar/column_type.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/src/indexer/doc_id_mapping.h"
#include "tessary/src/schema/schema.h"

namespace tessary::indexer {

// (field name, column type) of every fast field in schema field order; JSON
// object fields have no fixed column and are left out.
[[nodiscard]] std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const Schema& schema);

// Stacked mappings become the stacked order (the mapping's lists are not
// needed); the others an explicit row list, moved out of the mapping with
// its alive sets.
[[nodiscard]] columnar::MergeRowOrder convert_to_merge_order(
    const std::vector<std::shared_ptr<const columnar::ColumnarReader>>& columnars, SegmentDocIdMapping doc_id_mapping);

}  // namespace tessary::indexer
