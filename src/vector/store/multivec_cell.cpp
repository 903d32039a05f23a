/*
 * Guards the token storage with one lock per operation: reads and serialisation take it shared,
 * changes take it exclusively. Each operation first checks that a storage exists, because the cell
 * is empty until one is installed. The recovery helpers supply the restored state and the test of
 * whether tokens still belong to a record.
 */
#include "src/vector/store/multivec_cell.h"

#include <string>
#include <utility>

#include "src/vector/store/multivec_recovery.h"

namespace quorvex::store {

bool MultiVecCell::has_documents() const {
  const auto storage = shared();
  return storage->has_value() && (*storage)->slot_count() > 0;
}

// The storage hands out views of its tokens, so they are copied while the shared lock is held; the
// result stays valid after a later write.
std::optional<std::vector<std::vector<float>>> MultiVecCell::tokens(std::uint32_t slot) const {
  const auto storage = shared();
  if (!storage->has_value()) return std::nullopt;
  auto tokens = (*storage)->get_tokens(slot);
  if (!tokens) return std::nullopt;
  std::vector<std::vector<float>> copy;
  copy.reserve(tokens->size());
  for (const muvera::TokenView& token : *tokens) copy.emplace_back(token.begin(), token.end());
  return copy;
}

StoreResult<void> MultiVecCell::set_tokens(std::uint32_t slot, vask::wal::LoggedTokens tokens) {
  const auto storage = exclusive();
  if (!storage->has_value()) return make_error(StoreError(std::string(STORAGE_MISSING)));
  TRY((*storage)->set_tokens(slot, tokens));
  return {};
}

void MultiVecCell::follow_rewrite(std::uint32_t old_slot, std::uint32_t new_slot,
                                  const muvera::MuveraEncoder& encoder, const RecordStore& records) {
  const auto storage = exclusive();
  if (!storage->has_value()) return;
  const auto tokens = (*storage)->get_tokens(old_slot);
  // Without tokens to carry over, the new slot is left as it is.
  if (!tokens || tokens->empty()) return;
  (*storage)->move_slot(old_slot, new_slot);
  // The check reads tokens and vector at one and the same slot, so it can only follow the move. A
  // rewrite that changed the vector loses its tokens here.
  if (!tokens_match_record(encoder, **storage, records, new_slot)) (*storage)->clear_slot(new_slot);
}

std::optional<MultiVecBlobs> MultiVecCell::blobs(const muvera::MuveraEncoder& encoder) const {
  const auto storage = shared();
  if (!storage->has_value()) return std::nullopt;
  const muvera::MultiVectorConfig& config = encoder.config();
  vask::PersistedMuveraConfig persisted;
  persisted.repetitions = config.repetitions;
  persisted.partition_bits = config.partition_bits;
  persisted.seed = config.seed;
  persisted.token_dim = encoder.token_dimension();
  persisted.d_proj = config.d_proj;
  persisted.pool_factor = config.pool_factor;
  persisted.max_tokens = config.max_tokens;
  // Both blobs are taken under the one shared lock, so the offsets describe exactly these values.
  return MultiVecBlobs{(*storage)->vectors_to_bytes(), (*storage)->offsets_to_bytes(), persisted};
}

void MultiVecCell::compact(const SlotRemap& remap) {
  const auto storage = exclusive();
  if (storage->has_value()) (*storage)->compact(remap);
}

StoreResult<std::optional<muvera::MuveraEncoder>> MultiVecCell::restore(
    const RecoveryContext& context, const WalReplayResult& replay, const RecordStore& records) {
  // The restoring runs without this cell's lock, which is taken only to move the finished storage
  // in.
  ASSIGN_OR_RETURN(std::optional<RestoredMultiVector> restored,
                   restore_multi_vector_state(context.snapshot, replay, records));
  // Returns before the assignment, so whatever the cell held stays.
  if (!restored) return std::optional<muvera::MuveraEncoder>();
  *exclusive() = std::move(restored->storage);
  return std::optional<muvera::MuveraEncoder>(std::move(restored->encoder));
}

}  // namespace quorvex::store
