// `MultiVecCell`: the token storage of a multi-vector store (present exactly
// on those stores) behind its own reader-writer lock, with the checkpoint's,
// compaction's and recovery's share of it. A document's tokens sit at its
// record's slot.
//
// Lock order (→: taken while holding): the storage lock → this lock (a
// checkpoint reads the blobs); this lock → the mutable segment's lock → the
// record store's locks (token searches hold it shared throughout).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/common/store_error.h"
#include "src/vask/storage_backend.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/multi_vec_storage.h"
#include "src/vector/store/guarded.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/slot_remap.h"

namespace quorvex::store {

struct RecoveryContext;
struct WalReplayResult;

// The error of a multi-vector step on a store without token storage.
inline constexpr std::string_view STORAGE_MISSING = "MultiVecStorage not initialized";

// The token blobs and encoder settings a checkpoint writes.
struct MultiVecBlobs {
  std::vector<std::uint8_t> values;
  std::vector<std::uint8_t> offsets;
  vask::PersistedMuveraConfig config;
};

class MultiVecCell : public Guarded<std::optional<muvera::MultiVecStorage>> {
 public:
  // Whether a storage holding at least one token entry exists.
  [[nodiscard]] bool has_documents() const;
  // A copy of the tokens at `slot`; none without storage or entry.
  [[nodiscard]] std::optional<std::vector<std::vector<float>>> tokens(std::uint32_t slot) const;

  // A document's write: its tokens at its record's slot. Errors: no storage,
  // or tokens the storage cannot hold (nothing changed).
  [[nodiscard]] StoreResult<void> set_tokens(std::uint32_t slot, vask::wal::LoggedTokens tokens);
  // A record rewritten from `old_slot` to `new_slot` without tokens of its
  // own (a text or metadata update) keeps its document's tokens while its
  // vector is still their encoding, as the log's replay decides.
  void follow_rewrite(std::uint32_t old_slot, std::uint32_t new_slot, const muvera::MuveraEncoder& encoder,
                      const RecordStore& records);

  // Checkpoint: the blobs, with `encoder`'s settings; none without storage.
  [[nodiscard]] std::optional<MultiVecBlobs> blobs(const muvera::MuveraEncoder& encoder) const;
  // Compaction: the token entries move to their records' new slots.
  void compact(const SlotRemap& remap);
  // Recovery: installs the storage restored from the snapshot's blobs and
  // hands back the encoder rebuilt from its settings; none (nothing
  // installed) when the snapshot carries no encoder settings. Errors: the
  // encoder's, which fail the open.
  [[nodiscard]] StoreResult<std::optional<muvera::MuveraEncoder>> restore(
      const RecoveryContext& context, const WalReplayResult& replay, const RecordStore& records);
};

}  // namespace quorvex::store
