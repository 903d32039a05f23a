/*
 * Keeps the token vectors of all documents in one flat float array, with a table that maps each
 * slot to a start and a count, both in tokens. Writing a slot appends its tokens and repoints the
 * table entry, so replaced tokens stay in the array until `compact` rebuilds it from the slots
 * that are kept. The byte functions store the two arrays separately, and `from_bytes` checks them
 * against each other when they are loaded.
 */
#include "src/vector/muvera/multi_vec_storage.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "src/common/invariant.h"

namespace quorvex::muvera {

namespace {

constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();

// Assembled by shifts, so the stored order is low byte first on any host: bytes 01 02 00 00 give
// 513.
std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8);
}

void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

MuveraResult<void> MultiVecStorage::check_fits(std::uint64_t slot, std::size_t token_count) const {
  if (token_count > MAX_TOKENS_PER_DOCUMENT) {
    return make_error(MuveraError("Token count overflow (>65K tokens per doc)"));
  }
  if (slot > U32_LIMIT) return make_error(MuveraError("Multi-vector slot overflow (>4B docs)"));
  // token_count_ is where the next document would start, and only that start is stored in 32 bits.
  // The end of the range may lie beyond, which is why readers add start and count in 64 bits.
  if (token_count_ > U32_LIMIT) return make_error(MuveraError("Multi-vector offset overflow"));
  return {};
}

MuveraResult<void> MultiVecStorage::set_tokens(std::uint64_t slot,
                                               std::span<const TokenView> tokens) {
  // The limits and token lengths are checked before anything is changed, so a refused call leaves
  // the storage as it was. The narrowing casts below rely on these limits.
  TRY(check_fits(slot, tokens.size()));
  for (const TokenView& token : tokens) {
    check_invariant(token.size() == dim_, "MultiVecStorage: token of the wrong dimension");
  }
  const TokenRange range{static_cast<std::uint32_t>(token_count_),
                         static_cast<std::uint16_t>(tokens.size())};
  // No exact reserve here: growing to the exact size on every document
  // would copy the whole token array each time.
  for (const TokenView& token : tokens) vectors_.insert(vectors_.end(), token.begin(), token.end());
  // Counts every token in the array, including those no slot points to any more, because it also
  // serves as the next start position.
  token_count_ += tokens.size();
  if (slot >= offsets_.size()) offsets_.resize(slot + 1);
  offsets_[slot] = range;
  return {};
}

std::optional<std::vector<TokenView>> MultiVecStorage::get_tokens(std::uint32_t slot) const {
  if (slot >= offsets_.size()) return std::nullopt;
  const TokenRange range = offsets_[slot];
  // Added in 64 bits: start 4294967295 with count 2 would wrap to 1 in 32 bits and pass.
  check_invariant(std::uint64_t{range.start} + range.count <= token_count_,
                  "MultiVecStorage: offsets entry past the token data");
  std::vector<TokenView> tokens;
  tokens.reserve(range.count);
  for (std::size_t i = 0; i < range.count; ++i) {
    // The views point into vectors_, so they must not be used after `set_tokens` or `compact`,
    // which can reallocate or replace that array.
    tokens.emplace_back(vectors_.data() + (std::size_t{range.start} + i) * dim_, dim_);
  }
  return tokens;
}

// Rebuilds both arrays from the slots named in the map; other slots and replaced tokens are
// dropped. Tokens are laid out in new-slot order: with 5 -> 0 and 2 -> 1, old slot 5's tokens come
// first. The new arrays are filled beside the old ones because the saved ranges still refer to the
// old positions.
void MultiVecStorage::compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new) {
  struct Moved {
    std::uint32_t new_slot;
    TokenRange old_range;
  };
  std::vector<Moved> moved;
  std::uint32_t highest = 0;
  for (const auto& [old_slot, new_slot] : old_to_new) highest = std::max(highest, new_slot);
  for (std::size_t slot = 0; slot < offsets_.size(); ++slot) {
    const auto it = old_to_new.find(static_cast<std::uint32_t>(slot));
    if (it != old_to_new.end()) moved.push_back({it->second, offsets_[slot]});
  }
  std::sort(moved.begin(), moved.end(),
            [](const Moved& a, const Moved& b) { return a.new_slot < b.new_slot; });

  std::vector<float> vectors;
  std::vector<TokenRange> offsets;
  // An empty map also leaves highest at 0, so without this test the table would keep one entry
  // instead of none.
  if (!old_to_new.empty()) offsets.resize(std::size_t{highest} + 1);
  std::uint64_t token_count = 0;
  for (const Moved& m : moved) {
    const std::size_t begin = std::size_t{m.old_range.start} * dim_;
    const std::size_t end = begin + std::size_t{m.old_range.count} * dim_;
    vectors.insert(vectors.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(begin),
                   vectors_.begin() + static_cast<std::ptrdiff_t>(end));
    // The new array holds at most the old one's tokens, so the start fits.
    offsets[m.new_slot] = {static_cast<std::uint32_t>(token_count), m.old_range.count};
    token_count += m.old_range.count;
  }
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
  token_count_ = token_count;
}

void MultiVecStorage::move_slot(std::uint32_t from, std::uint32_t to) {
  if (from >= offsets_.size() || from == to) return;
  // Only the table entry moves; the tokens stay in place. What `to` pointed at before becomes
  // unreachable and is reclaimed by the next `compact`.
  const TokenRange range = offsets_[from];
  offsets_[from] = TokenRange{};
  if (to >= offsets_.size()) offsets_.resize(std::size_t{to} + 1);
  offsets_[to] = range;
}

std::vector<std::uint8_t> MultiVecStorage::vectors_to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(vectors_.size() * sizeof(float));
  // The bit pattern is written, not a converted number, so -0 and NaN values come back unchanged
  // through `from_bytes`.
  for (float value : vectors_) write_u32(out, std::bit_cast<std::uint32_t>(value));
  return out;
}

std::vector<std::uint8_t> MultiVecStorage::offsets_to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(offsets_.size() * OFFSET_ENTRY_BYTES);
  // Written field by field, so no struct padding gets in: start 513 with count 3 gives 01 02 00 00
  // 03 00.
  for (const TokenRange& range : offsets_) {
    write_u32(out, range.start);
    out.push_back(static_cast<std::uint8_t>(range.count));
    out.push_back(static_cast<std::uint8_t>(range.count >> 8));
  }
  return out;
}

MuveraResult<MultiVecStorage> MultiVecStorage::from_bytes(std::span<const std::uint8_t> vector_bytes,
                                                          std::span<const std::uint8_t> offset_bytes,
                                                          std::size_t dim) {
  if (vector_bytes.size() % sizeof(float) != 0) {
    return make_error(MuveraError("Vector bytes not aligned to f32"));
  }
  if (offset_bytes.size() % OFFSET_ENTRY_BYTES != 0) {
    return make_error(MuveraError("Offset bytes not aligned to (u32, u16)"));
  }
  const std::size_t value_count = vector_bytes.size() / sizeof(float);
  // Testing dim == 0 first keeps the modulo from dividing by zero. No values at all is accepted
  // with any dimension, while 10 values with dimension 4 are refused.
  if (value_count != 0 && (dim == 0 || value_count % dim != 0)) {
    return make_error(
        MuveraError::format("Vector count {} not divisible by dimension {}", value_count, dim));
  }

  MultiVecStorage storage(dim);
  storage.vectors_.resize(value_count);
  for (std::size_t i = 0; i < value_count; ++i) {
    storage.vectors_[i] = std::bit_cast<float>(read_u32(vector_bytes.data() + i * sizeof(float)));
  }
  storage.token_count_ = value_count == 0 ? 0 : value_count / dim;

  const std::size_t entries = offset_bytes.size() / OFFSET_ENTRY_BYTES;
  storage.offsets_.resize(entries);
  for (std::size_t slot = 0; slot < entries; ++slot) {
    const std::uint8_t* p = offset_bytes.data() + slot * OFFSET_ENTRY_BYTES;
    const TokenRange range{read_u32(p), read_u16(p + 4)};
    // A damaged entry must not send a later read past the tokens; its
    // document keeps its record and loses only its tokens.
    if (std::uint64_t{range.start} + range.count <= storage.token_count_) {
      // With 10 stored tokens, start 8 and count 2 is kept, but count 3 would end at 11 and leaves
      // the slot's default entry.
      storage.offsets_[slot] = range;
    }
  }
  return storage;
}

}  // namespace quorvex::muvera
