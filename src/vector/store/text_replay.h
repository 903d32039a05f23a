// The text changes a log replay made, for recovery to re-apply to the text
// index.
//
// Every checkpoint commits the text index before it empties the log, so the
// replayed entries cover every text change the index may have lost in a
// crash. A replayed write counts as a text write when its record's metadata
// is an object with a string under "text", which is where the database layer
// puts an item's text; a plain write that put a string there itself is
// re-indexed too, the one case this rule cannot tell apart. A write without
// one leaves the document as it was, as a plain write does; a delete removes
// it. The changes come in the order the log made them: by slot, a slot's
// write before its delete (a later write of the same id has a later slot).
//
// Reads the records through their own locks; runs before the store is shared.
#pragma once

#include <vector>

#include "src/vector/store/record_store.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/text_cell.h"

namespace quorvex::store {

[[nodiscard]] std::vector<ReplayedTextChange> replayed_text_changes(const RecordStore& records,
                                                                    const WalReplayResult& replay);

}  // namespace quorvex::store
