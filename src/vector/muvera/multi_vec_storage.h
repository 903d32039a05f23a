// `MultiVecStorage`: the token vectors of a multi-vector store's documents,
// kept for exact MaxSim scoring beside the documents' encodings.
//
// All tokens lie back to back in one flat f32 array; `offsets`, indexed by
// record slot, gives each document's first token (in tokens, not values) and
// its token count. Slots below the highest stored one that never received
// tokens hold (0, 0): an empty document, which scores 0. A slot past the end
// of `offsets` has no entry at all. Storing a slot's tokens again appends
// them and repoints the entry; the old values stay until the store compacts.
//
// Every entry lies within the token array: `set_tokens` appends before it
// points, and `from_bytes` replaces an entry that reaches past the loaded
// tokens with (0, 0), so a damaged blob costs that document its tokens but
// never lets a read leave the array. Byte layout of the two blobs:
// docs/format/multi_vector.md.
//
// Not synchronised: the store guards it with its own reader-writer lock.
// Views returned by `get_tokens` stay valid until the next `set_tokens`.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/vector/muvera/error.h"
#include "src/vector/muvera/token_view.h"

namespace quorvex::muvera {

struct TokenRange {
  std::uint32_t start = 0;  // index of the first token in the flat array
  std::uint16_t count = 0;

  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

class MultiVecStorage {
 public:
  static constexpr std::size_t MAX_TOKENS_PER_DOCUMENT = 65535;
  static constexpr std::size_t OFFSET_ENTRY_BYTES = 6;

  // An empty storage of tokens with `dim` values each.
  explicit MultiVecStorage(std::size_t dim) : dim_(dim) {}

  // Whether a document of `token_count` tokens can be stored at `slot`:
  // "Token count overflow (>65K tokens per doc)", "Multi-vector slot overflow
  // (>4B docs)" or "Multi-vector offset overflow" (the tokens stored so far
  // no longer fit a u32 index). The store checks this before it writes the
  // record, so a refused document leaves nothing behind.
  [[nodiscard]] MuveraResult<void> check_fits(std::uint64_t slot, std::size_t token_count) const;

  // Stores `tokens` as the document at `slot`, padding the slots between the
  // last entry and `slot` with (0, 0). Refuses, changing nothing, what
  // `check_fits` refuses. Every token must have `dim` values (the callers
  // check; a wrong length is a broken invariant).
  [[nodiscard]] MuveraResult<void> set_tokens(std::uint64_t slot, std::span<const TokenView> tokens);

  // The document's tokens in order, as views into the flat array; an empty
  // list for a (0, 0) entry; nothing when `slot` has no entry.
  [[nodiscard]] std::optional<std::vector<TokenView>> get_tokens(std::uint32_t slot) const;

  // Renumbers the documents after the records were compacted: the entry of
  // every old slot in `old_to_new` moves to its new slot, and the token
  // array is rebuilt in new-slot order without gaps (tokens of dropped or
  // replaced documents go). New slots without tokens hold (0, 0).
  void compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new);

  // Moves the entry of `from` to `to` (padding with (0, 0)) and leaves
  // `from` empty; nothing happens when `from` has no entry. Used at open to
  // follow a record that the log replay rewrote at a new slot.
  void move_slot(std::uint32_t from, std::uint32_t to);

  // Empties the entry of `slot` (0 tokens) when it has one.
  void clear_slot(std::uint32_t slot) {
    if (slot < offsets_.size()) offsets_[slot] = TokenRange{};
  }

  [[nodiscard]] std::size_t dim() const { return dim_; }
  // Number of `offsets` entries (the highest stored slot + 1).
  [[nodiscard]] std::size_t slot_count() const { return offsets_.size(); }
  // Number of tokens in the flat array, live or orphaned.
  [[nodiscard]] std::uint64_t token_count() const { return token_count_; }
  [[nodiscard]] std::span<const TokenRange> offsets() const { return offsets_; }

  // The `multivec_bytes` blob: every value, f32 little-endian, in array order.
  [[nodiscard]] std::vector<std::uint8_t> vectors_to_bytes() const;
  // The `multivec_offsets` blob: per slot, u32 start then u16 count, both
  // little-endian.
  [[nodiscard]] std::vector<std::uint8_t> offsets_to_bytes() const;

  // Reads the two blobs. Errors: "Vector bytes not aligned to f32", "Offset
  // bytes not aligned to (u32, u16)", "Vector count {} not divisible by
  // dimension {}". Entries that reach past the tokens become (0, 0).
  [[nodiscard]] static MuveraResult<MultiVecStorage> from_bytes(
      std::span<const std::uint8_t> vector_bytes, std::span<const std::uint8_t> offset_bytes,
      std::size_t dim);

  friend bool operator==(const MultiVecStorage&, const MultiVecStorage&) = default;

 private:
  std::vector<float> vectors_;
  std::vector<TokenRange> offsets_;
  std::size_t dim_ = 0;
  // Kept apart from vectors_.size() / dim_ so that zero-length tokens count.
  std::uint64_t token_count_ = 0;
};

}  // namespace quorvex::muvera
