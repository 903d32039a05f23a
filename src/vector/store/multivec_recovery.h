// Bringing a multi-vector store's encoder and token storage back at open.
//
// The encoder is rebuilt from the settings kept in the storage file's
// configuration ("muvera_*" keys); the tokens from the two blobs. Damaged
// blobs cost the tokens, never the open: a blob that does not decode gives
// an empty storage, and an entry pointing past the tokens becomes empty.
// The log replay may have rewritten flushed documents at new slots (a
// metadata-only update, for instance); their token entries follow them, but
// only where the record's vector is still the encoding of those tokens, so
// a document re-stored after the flush does not inherit its predecessor's
// tokens. A document's write logs its tokens; the replay puts them at the
// record's final slot, over what the blobs and the moves left there.
//
// Single-threaded, before the store is shared.
#pragma once

#include <optional>

#include "src/common/store_error.h"
#include "src/vask/vask_file.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/multi_vec_storage.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/recovery.h"

namespace quorvex::store {

struct RestoredMultiVector {
  muvera::MuveraEncoder encoder;
  muvera::MultiVecStorage storage;
};

// Whether the record at `slot` still carries the document encoding of the
// tokens stored there (true when there are none).
[[nodiscard]] bool tokens_match_record(const muvera::MuveraEncoder& encoder, const muvera::MultiVecStorage& storage,
                                       const RecordStore& records, std::uint32_t slot);

// None when the snapshot carries no encoder settings. Error: settings the
// encoder refuses (for example "d_proj ({}) cannot exceed token_dim ({})");
// the open then fails.
[[nodiscard]] StoreResult<std::optional<RestoredMultiVector>> restore_multi_vector_state(
    const vask::VaskSnapshot& snapshot, const WalReplayResult& replay, const RecordStore& records);

}  // namespace quorvex::store
