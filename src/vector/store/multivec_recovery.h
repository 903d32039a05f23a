// Bringing a multi-vector store's encoder and token storage back at open.
//
// The encoder is rebuilt from the settings kept in the storage file's
// configuration ("muvera_*" keys); the tokens from the two blobs. Damaged
// blobs cost the tokens, never the open: a blob that does not decode gives
// an empty storage, and an entry pointing past the tokens becomes empty.
// The log replay may have rewritten flushed documents at new slots (a
// metadata-only update, for instance); their token entries follow them, but
// only where the record's vector is still the encoding of those tokens, so
// a document re-stored after the flush (whose new tokens were never made
// durable) does not inherit its predecessor's tokens.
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

// None when the snapshot carries no encoder settings. Error: settings the
// encoder refuses (for example "d_proj ({}) cannot exceed token_dim ({})");
// the open then fails.
[[nodiscard]] StoreResult<std::optional<RestoredMultiVector>> restore_multi_vector_state(
    const vask::VaskSnapshot& snapshot, const WalReplayResult& replay, const RecordStore& records);

}  // namespace quorvex::store
