// SparseIndex::to_bytes and SparseIndex::from_bytes; the byte layout is
// docs/format/sparse_index.md.
#include <algorithm>
#include <cmath>
#include <utility>

#include "src/common/codec.h"
#include "src/vector/sparse/sparse_index.h"

namespace quorvex::sparse {
namespace {

// Every map and list holds at most one entry per u32 key (slot or
// dimension), so no valid blob has a larger count.
constexpr std::size_t MAX_COUNT = std::size_t{1} << 32;
// Smallest encodings: a posting entry is a dimension and an element count;
// an element a slot and an f32; a vector entry a slot and two counts; an
// index one varint byte; a value an f32.
constexpr std::size_t MIN_POSTING_ENTRY_BYTES = 2;
constexpr std::size_t MIN_ELEMENT_BYTES = 5;
constexpr std::size_t MIN_VECTOR_ENTRY_BYTES = 3;
constexpr std::size_t MIN_INDEX_BYTES = 1;
constexpr std::size_t MIN_VALUE_BYTES = 4;
// A hash map entry costs far more memory than its bytes in the blob; beyond
// this many entries the maps grow as entries are actually read.
constexpr std::size_t MAP_RESERVE_CAP = std::size_t{1} << 16;

}  // namespace

SparseResult<std::vector<std::uint8_t>> SparseIndex::to_bytes() const {
  std::size_t estimate = 20;
  for (const auto& [dimension, list] : postings_) estimate += 10 + 9 * list.elements.size();
  for (const auto& [slot, vector] : vectors_) estimate += 15 + 9 * vector.size();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(estimate);
  codec::Encoder out(std::move(buffer));

  out.put_len(postings_.size());
  for (const auto& [dimension, list] : postings_) {
    out.put_u32(dimension);
    out.put_len(list.elements.size());
    for (const PostingElement& element : list.elements) {
      out.put_u32(element.id);
      out.put_f32(element.weight);
    }
  }
  out.put_len(vectors_.size());
  for (const auto& [slot, vector] : vectors_) {
    out.put_u32(slot);
    out.put_len(vector.indices_.size());
    for (const std::uint32_t index : vector.indices_) out.put_u32(index);
    out.put_len(vector.values_.size());
    for (const float value : vector.values_) out.put_f32(value);
  }
  out.put_u64(vectors_.size());

  auto bytes = std::move(out).finish();
  if (!bytes) {
    return make_error(SparseError::format("SparseIndex serialize: {}", bytes.error().message()));
  }
  return std::move(*bytes);
}

SparseResult<SparseIndex> SparseIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  codec::Decoder in(bytes);
  SparseIndex index;
  const auto decoded = [&]() -> codec::CodecResult<void> {
    ASSIGN_OR_RETURN(const std::size_t posting_count, in.read_len(MIN_POSTING_ENTRY_BYTES, MAX_COUNT));
    index.postings_.reserve(std::min(posting_count, MAP_RESERVE_CAP));
    for (std::size_t p = 0; p < posting_count; ++p) {
      ASSIGN_OR_RETURN(const std::uint32_t dimension, in.read_u32());
      ASSIGN_OR_RETURN(const std::size_t element_count, in.read_len(MIN_ELEMENT_BYTES, MAX_COUNT));
      PostingList list;
      list.elements.reserve(element_count);
      for (std::size_t e = 0; e < element_count; ++e) {
        ASSIGN_OR_RETURN(const std::uint32_t id, in.read_u32());
        ASSIGN_OR_RETURN(const float weight, in.read_f32());
        list.elements.push_back(PostingElement{id, weight});
        // Posting lists are taken as stored, whatever slots they name.
        index.note_slot(id);
      }
      index.postings_.insert_or_assign(dimension, std::move(list));
    }

    ASSIGN_OR_RETURN(const std::size_t vector_count, in.read_len(MIN_VECTOR_ENTRY_BYTES, MAX_COUNT));
    index.vectors_.reserve(std::min(vector_count, MAP_RESERVE_CAP));
    for (std::size_t v = 0; v < vector_count; ++v) {
      ASSIGN_OR_RETURN(const std::uint32_t slot, in.read_u32());
      ASSIGN_OR_RETURN(const std::size_t index_count, in.read_len(MIN_INDEX_BYTES, MAX_COUNT));
      std::vector<std::uint32_t> indices;
      indices.reserve(index_count);
      for (std::size_t i = 0; i < index_count; ++i) {
        ASSIGN_OR_RETURN(const std::uint32_t dimension, in.read_u32());
        indices.push_back(dimension);
      }
      ASSIGN_OR_RETURN(const std::size_t value_count, in.read_len(MIN_VALUE_BYTES, MAX_COUNT));
      std::vector<float> values;
      values.reserve(value_count);
      for (std::size_t i = 0; i < value_count; ++i) {
        ASSIGN_OR_RETURN(const float value, in.read_f32());
        values.push_back(value);
      }
      index.vectors_.insert_or_assign(slot, SparseVector(std::move(indices), std::move(values)));
    }

    // The stored count is read so that a blob cut before it is refused, but
    // the map's own size is what counts.
    TRY(in.read_u64());
    return {};
  }();
  if (!decoded) {
    return make_error(SparseError::format("SparseIndex deserialize: {}", decoded.error().message()));
  }

  for (const auto& [slot, vector] : index.vectors_) {
    const auto& indices = vector.indices_;
    const auto& values = vector.values_;
    if (indices.size() != values.size()) {
      return make_error(
          SparseError::format("Corrupted SparseIndex: vector at slot {} has mismatched lengths", slot));
    }
    for (std::size_t i = 1; i < indices.size(); ++i) {
      if (indices[i] <= indices[i - 1]) {
        return make_error(
            SparseError::format("Corrupted SparseIndex: vector at slot {} has unsorted indices", slot));
      }
    }
    for (const float value : values) {
      if (!std::isfinite(value)) {
        return make_error(SparseError::format(
            "Corrupted SparseIndex: vector at slot {} has non-finite weight", slot));
      }
    }
  }
  return index;
}

}  // namespace quorvex::sparse
