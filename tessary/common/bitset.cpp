// Serialized layout: docs/format/tessary_bitset.md.
#include "tessary/common/bitset.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessary {

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  return BitSet(std::vector<TinySet>(num_buckets(max_value)), 0, max_value);
}

BitSet BitSet::with_max_value_and_full(std::uint32_t max_value) {
  std::vector<TinySet> words(num_buckets(max_value), TinySet::full());
  // For max_value 70 the second word keeps only bits 0 to 5. A multiple of 64 must skip this step,
  // since `range_lower(0)` would empty a last word that belongs full; with 0 there is no last word
  // at all.
  if (max_value % 64 != 0) words.back() = TinySet::range_lower(max_value % 64);
  return BitSet(std::move(words), max_value, max_value);
}

IoResult<void> BitSet::serialize(Write& writer) const {
  // Shifting the bytes out gives little-endian order on any host.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(max_value_), static_cast<std::uint8_t>(max_value_ >> 8),
                                  static_cast<std::uint8_t>(max_value_ >> 16),
                                  static_cast<std::uint8_t>(max_value_ >> 24)};
  TRY(writer.write_all(header));
  for (const TinySet word : tinysets_) {
    const auto bytes = word.into_bytes();
    TRY(writer.write_all(bytes));
  }
  return writer.flush();
}

std::optional<std::uint32_t> BitSet::first_non_empty_bucket(std::uint32_t bucket) const noexcept {
  // A `bucket` past the last word skips the loop and gives nullopt.
  for (std::size_t i = bucket; i < tinysets_.size(); ++i) {
    if (!tinysets_[i].is_empty()) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  const std::size_t n = std::min(tinysets_.size(), other.num_tinysets());
  for (std::size_t i = 0; i < n; ++i) tinysets_[i] = tinysets_[i].intersect(other.tinyset(i));
  std::uint64_t len = 0;
  // Words beyond `other`'s end keep their members, so the recount covers the whole set and not
  // just the first n words.
  for (const TinySet word : tinysets_) len += word.len();
  len_ = len;
}

quorvex::Result<ReadOnlyBitSet, quorvex::IoError> ReadOnlyBitSet::open(OwnedBytes bytes) {
  using quorvex::IoError;
  using quorvex::IoErrorKind;
  if (bytes.len() < 4) {
    return quorvex::make_error(
        IoError(IoErrorKind::InvalidData, fmt::format("bitset of {} bytes is shorter than its 4-byte header", bytes.len())));
  }
  auto [header, words] = bytes.split(4);
  const std::uint32_t max_value = header.read_u32();
  // Must precede the word count check, whose division rounds down: 15 bytes would pass there as
  // one word.
  if (words.len() % 8 != 0) {
    return quorvex::make_error(IoError(
        IoErrorKind::InvalidData, fmt::format("bitset words take {} bytes, not a multiple of 8", words.len())));
  }
  // A word count that disagrees with max_value would make lookups of valid
  // ids fail or count ids the segment does not have.
  if (words.len() / 8 != num_buckets(max_value)) {
    return quorvex::make_error(IoError(IoErrorKind::InvalidData,
                                       fmt::format("bitset holds {} words where max value {} needs {}",
                                                   words.len() / 8, max_value, num_buckets(max_value))));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

std::uint64_t ReadOnlyBitSet::len() const noexcept {
  std::uint64_t len = 0;
  const std::size_t n = num_tinysets();
  for (std::size_t i = 0; i < n; ++i) {
    len += TinySet::from_bytes(std::span<const std::uint8_t, 8>(data_.data() + 8 * i, 8)).len();
  }
  return len;
}

// `word_` holds the members of the current word not yet returned, so each call resumes where the
// last one stopped. Empty words just send the loop round again.
void ReadOnlyBitSet::iterator::advance() noexcept {
  for (;;) {
    if (word_ != 0) {
      // Bit 3 of word 1 gives 64 + 3 = 67.
      const std::uint32_t member = chunk_base_ + static_cast<std::uint32_t>(std::countr_zero(word_));
      // Clears the lowest set bit, the member just taken: 0b1100 becomes 0b1000.
      word_ &= word_ - 1;
      if (member < set_->max_value_) {
        current_ = member;
        return;
      }
      // Every later member, in this word or the next ones, is larger still.
      done_ = true;
      return;
    }
    if (next_chunk_ >= set_->num_tinysets()) {
      // Iterators that are done compare equal whatever their `current_`, which is how the loop
      // meets `end()`.
      done_ = true;
      return;
    }
    word_ = TinySet::from_bytes(std::span<const std::uint8_t, 8>(set_->data_.data() + 8 * next_chunk_, 8)).bits();
    // Taken before `next_chunk_` moves on, so the base belongs to the word just loaded.
    chunk_base_ = static_cast<std::uint32_t>(next_chunk_ * 64);
    ++next_chunk_;
  }
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right) {
  // The loop below indexes `right` by `left`'s length, so unequal lengths must stop here.
  quorvex::check_invariant(left.max_value() == right.max_value() && left.data_.len() == right.data_.len(),
                           "intersect_bitsets requires bit sets of the same shape");
  std::vector<std::uint8_t> bytes(left.data_.len());
  // Member d sits in byte d / 8 on both sides, so a bytewise AND equals the wordwise one without
  // decoding words.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = left.data_[i] & right.data_[i];
  return ReadOnlyBitSet(OwnedBytes(std::move(bytes)), left.max_value());
}

}  // namespace tessary
