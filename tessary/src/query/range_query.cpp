/*
 * Chooses how a range query is executed: the field's schema entry and the type code of one bound's
 * term select a column-based weight or a term dictionary one.
 */
#include "tessary/src/query/range_query.h"

#include "src/common/invariant.h"
#include "tessary/src/query/fast_field_range_weight.h"
#include "tessary/src/query/inverted_index_range_weight.h"

namespace tessary::query {

TessaryResult<std::unique_ptr<Weight>> RangeQuery::weight(const EnableScoring& enable_scoring) const {
  const Schema& schema = enable_scoring.schema();
  // An unbounded side gives null here, so a range with only an upper bound takes its field and
  // type from that upper term.
  const Term* reference = bounds_.lower_bound.value();
  if (reference == nullptr) reference = bounds_.upper_bound.value();
  quorvex::check_invariant(reference != nullptr, "At least one bound must be set");
  const FieldEntry& entry = schema.get_field_entry(reference->field());
  const Type value_type = reference->typ();
  if (entry.is_fast() && value_type != Type::Facet) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }
  // Must follow the fast-field test: placed first, it would also refuse the fast JSON fields that
  // the column branch accepts.
  if (entry.field_type().is_json()) {
    return quorvex::make_error(
        TessaryError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
      reference->field(), bounds_.lower_bound, bounds_.upper_bound, std::nullopt));
}

}  // namespace tessary::query
