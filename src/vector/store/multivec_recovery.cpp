/*
 * Rebuilds the encoder and the token storage from a snapshot, then brings the tokens up to date
 * with the replayed log. The order matters: blobs first, then slot moves, then logged tokens, and
 * last a check of each slot touched. That check encodes the tokens again and drops them where the
 * record's vector differs.
 */
#include "src/vector/store/multivec_recovery.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvex::store {

namespace {

muvera::MultiVectorConfig config_from(const vask::PersistedMuveraConfig& persisted) {
  muvera::MultiVectorConfig config;
  config.repetitions = persisted.repetitions;
  config.partition_bits = persisted.partition_bits;
  config.d_proj = persisted.d_proj;
  config.seed = persisted.seed;
  config.pool_factor = persisted.pool_factor;
  config.max_tokens = persisted.max_tokens;
  return config;
}

// Puts the logged tokens at their records' final slots. Tokens of another
// width than the encoder's, or that the storage cannot hold, are left out:
// the slot keeps what the blobs and the moves gave it.
void apply_logged_tokens(const WalReplayResult& replay, muvera::MultiVecStorage& storage,
                         std::vector<std::uint32_t>& destinations) {
  std::vector<muvera::TokenView> views;
  for (const auto& [slot, tokens] : replay.logged_tokens) {
    // Documents without tokens are skipped too, so an empty log entry does not erase what the slot
    // has.
    if (tokens.width != storage.dim() || tokens.count() == 0) continue;
    if (!storage.check_fits(slot, tokens.count())) continue;
    views.clear();
    for (std::size_t i = 0; i < tokens.count(); ++i) views.push_back(tokens.token(i));
    // Only a slot that took the tokens joins the list to be checked.
    if (storage.set_tokens(slot, views)) destinations.push_back(slot);
  }
}

}  // namespace

bool tokens_match_record(const muvera::MuveraEncoder& encoder, const muvera::MultiVecStorage& storage,
                         const RecordStore& records, std::uint32_t slot) {
  const auto tokens = storage.get_tokens(slot);
  // No tokens means nothing can disagree, and the encoding is spared.
  if (!tokens || tokens->empty()) return true;
  const std::vector<float> encoding = encoder.encode_document(*tokens);
  return records.with_vector_by_slot(slot, [&](std::optional<std::span<const float>> vector) {
    // The comparison is exact, with no tolerance, and relies on the encoder giving the same floats
    // for the same tokens. A missing vector or another length counts as a mismatch.
    return vector.has_value() && std::equal(vector->begin(), vector->end(), encoding.begin(),
                                            encoding.end());
  });
}

StoreResult<std::optional<RestoredMultiVector>> restore_multi_vector_state(
    const vask::VaskSnapshot& snapshot, const WalReplayResult& replay, const RecordStore& records) {
  if (!snapshot.multivec_config) return std::optional<RestoredMultiVector>{};
  const vask::PersistedMuveraConfig& persisted = *snapshot.multivec_config;
  // Checked before the encoder and the storage are created with this width.
  if (persisted.token_dim > muvera::MAX_TOKEN_DIMENSION) {
    return make_error(StoreError::format("Token dimension {} exceeds maximum 1048576",
                                         persisted.token_dim));
  }
  const auto token_dim = static_cast<std::size_t>(persisted.token_dim);
  ASSIGN_OR_RETURN(muvera::MuveraEncoder encoder,
                   muvera::MuveraEncoder::create(token_dim, config_from(persisted)));

  muvera::MultiVecStorage storage(token_dim);
  // Values and offsets are only usable together; with one missing, the storage stays empty.
  if (snapshot.multivec_bytes && snapshot.multivec_offsets) {
    auto decoded =
        muvera::MultiVecStorage::from_bytes(*snapshot.multivec_bytes, *snapshot.multivec_offsets,
                                            token_dim);
    if (decoded) storage = std::move(*decoded);
  }

  std::vector<std::uint32_t> destinations;
  for (const auto& [from, to] : replay.slot_moves) {
    storage.move_slot(from, to);
    destinations.push_back(to);
  }
  // Runs after the moves so that a document's own logged tokens replace any that were moved to its
  // slot.
  apply_logged_tokens(replay, storage, destinations);
  // A slot can be listed twice, say 7 as the target of a move and again for logged tokens. Since
  // each check encodes a whole document, duplicates are removed first; unique needs them adjacent,
  // hence the sort.
  std::sort(destinations.begin(), destinations.end());
  destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
  for (const std::uint32_t slot : destinations) {
    if (!tokens_match_record(encoder, storage, records, slot)) storage.clear_slot(slot);
  }
  return std::optional<RestoredMultiVector>(
      RestoredMultiVector{std::move(encoder), std::move(storage)});
}

}  // namespace quorvex::store
