/*
 * Builds and searches the layered index that leads from a document id to the byte range of its
 * block. `SkipIndexBuilder` collects checkpoints in order, and each full block of a layer becomes
 * one checkpoint of the layer above; `serialize_into` closes the unfinished blocks and writes the
 * top layer first. `SkipIndex::open` only splits the bytes into layers. The first `seek` decodes
 * them all and, if they agree with each other, later seeks use a binary search over the bottom
 * layer; otherwise each seek walks the layers from the top.
 */
#include "tessary/src/store/skip_index.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/common/binary_serializable.h"

namespace tessary::store {

// Only the first checkpoint's starts are written, the rest being lengths, so the checkpoints must
// adjoin in documents and bytes to be read back unchanged. Documents 0-10 at bytes 0-100 and 10-25
// at 100-180 give the numbers 2, 0, 0, 10, 100, 15, 80.
void serialize_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<std::uint8_t>& out) {
  vint_serialize_into_vec(checkpoints.size(), out);
  if (checkpoints.empty()) return;
  vint_serialize_into_vec(checkpoints.front().doc_start, out);
  vint_serialize_into_vec(checkpoints.front().byte_start, out);
  for (const Checkpoint& cp : checkpoints) {
    vint_serialize_into_vec(cp.doc_end - cp.doc_start, out);
    vint_serialize_into_vec(cp.byte_end - cp.byte_start, out);
  }
}

// Advances `bytes` past the block, so callers can loop until nothing remains. After an error,
// `bytes` and `out` may be left partway through.
IoResult<void> deserialize_checkpoint_block(std::span<const std::uint8_t>& bytes, std::vector<Checkpoint>& out) {
  out.clear();
  ASSIGN_OR_RETURN(const std::uint32_t n, try_read_u32_vint(bytes));
  if (n == 0) return quorvex::make_error(invalid_data("doc store checkpoint block declares no checkpoint"));
  // Each checkpoint takes two bytes at least.
  if (n > bytes.size() / 2) {
    return quorvex::make_error(invalid_data(fmt::format("doc store checkpoint block of {} checkpoints ends early", n)));
  }
  ASSIGN_OR_RETURN(std::uint32_t doc, try_read_u32_vint(bytes));
  ASSIGN_OR_RETURN(std::uint64_t byte, VInt::deserialize_u64(bytes));
  // The count was checked against the bytes left, so a damaged one cannot ask for a huge
  // reservation.
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(const std::uint32_t num_docs, try_read_u32_vint(bytes));
    ASSIGN_OR_RETURN(const std::uint32_t num_bytes, try_read_u32_vint(bytes));
    // Compares with the room left because the sum itself could wrap: at doc 4294967290 only 5 more
    // documents fit.
    if (num_docs > std::numeric_limits<std::uint32_t>::max() - doc ||
        num_bytes > std::numeric_limits<std::uint64_t>::max() - byte) {
      return quorvex::make_error(invalid_data("doc store checkpoint range overflows"));
    }
    out.push_back(Checkpoint{doc, doc + num_docs, byte, byte + num_bytes});
    doc += num_docs;
    byte += num_bytes;
  }
  return {};
}

// Compares within the pending block only. Each serialized block carries its own starts, so
// adjoining matters just inside a block.
void LayerBuilder::push(const Checkpoint& checkpoint) {
  if (!block_.empty()) {
    quorvex::check_invariant(checkpoint.follows(block_.back()), "doc store checkpoint does not follow the previous one");
  }
  block_.push_back(checkpoint);
}

// The byte range returned is relative to this layer's buffer, not to the file. If the buffer held
// 40 bytes and the block adds 25, the range is 40 to 65, which is why the start is taken before
// serializing.
std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (block_.empty()) return std::nullopt;
  const std::uint64_t start = buffer_.size();
  serialize_checkpoint_block(block_, buffer_);
  const Checkpoint result{block_.front().doc_start, block_.back().doc_end, start, buffer_.size()};
  block_.clear();
  return result;
}

// Works like a carry in addition: a layer that fills up is flushed and its summary goes one layer
// up, until some layer still has room. With a period of 8, the 64th insert would flush layers 0
// and 1 and open layer 2.
void SkipIndexBuilder::insert(Checkpoint checkpoint) {
  for (std::size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    layers_[layer].push(checkpoint);
    if (layers_[layer].pending() < CHECKPOINT_PERIOD) return;
    // Holds a value, since the block has just received a checkpoint.
    const std::optional<Checkpoint> up = layers_[layer].flush_block();
    checkpoint = *up;
  }
}

IoResult<void> SkipIndexBuilder::serialize_into(Write& out) {
  std::optional<Checkpoint> from_below;
  // Bottom to top, so that each unfinished block's summary reaches the layer above before that
  // layer is closed. The top layer was not flushed earlier, or a layer above it would exist, so
  // its one block needs no parent.
  for (LayerBuilder& layer : layers_) {
    if (from_below) layer.push(*from_below);
    from_below = layer.flush_block();
  }
  std::vector<std::uint8_t> head;
  vint_serialize_into_vec(layers_.size(), head);
  std::uint64_t end = 0;
  // The ends are running totals in writing order: a top layer of 5 bytes over a bottom layer of 30
  // gives the header 2, 5, 35.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer().size();
    vint_serialize_into_vec(end, head);
  }
  TRY(out.write_all(head));
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) TRY(out.write_all(it->buffer()));
  return {};
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  std::span<const std::uint8_t> reader = bytes.as_slice();
  ASSIGN_OR_RETURN(const std::uint64_t num_layers, VInt::deserialize_u64(reader));
  // Each layer end takes at least one byte, so a larger count is damage and is refused before the
  // reservation.
  if (num_layers > reader.size()) {
    return quorvex::make_error(invalid_data(fmt::format("doc store skip index lists {} layers in {} bytes", num_layers,
                                                        reader.size())));
  }
  std::vector<std::uint64_t> ends;
  ends.reserve(static_cast<std::size_t>(num_layers));
  for (std::uint64_t i = 0; i < num_layers; ++i) {
    ASSIGN_OR_RETURN(const std::uint64_t end, VInt::deserialize_u64(reader));
    ends.push_back(end);
  }
  // The header is read by now; the layer ends count from here.
  const std::size_t region_start = bytes.len() - reader.size();
  const std::size_t region_len = reader.size();
  SkipIndex index;
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    // Ends must not decrease or pass the region, which keeps each slice within bounds.
    if (end < start || end > region_len) {
      return quorvex::make_error(
          invalid_data(fmt::format("doc store skip index layer ends at {}, outside its {} bytes", end, region_len)));
    }
    index.layers_.push_back(bytes.slice(region_start + start, region_start + end));
    start = end;
  }
  return index;
}

namespace {

// Every checkpoint of one layer, decoded block after block to its end, and
// the checkpoint that each block has in the layer above; none when a block
// cannot be decoded or the layer is empty.
struct DecodedLayer {
  std::vector<Checkpoint> checkpoints;
  std::vector<Checkpoint> blocks;
};

std::optional<DecodedLayer> decode_layer(const OwnedBytes& layer) {
  DecodedLayer decoded;
  const std::span<const std::uint8_t> all = layer.as_slice();
  std::span<const std::uint8_t> remaining = all;
  std::vector<Checkpoint> block;
  while (!remaining.empty()) {
    const std::uint64_t byte_start = all.size() - remaining.size();
    if (!deserialize_checkpoint_block(remaining, block)) return std::nullopt;
    decoded.blocks.push_back(
        Checkpoint{block.front().doc_start, block.back().doc_end, byte_start, all.size() - remaining.size()});
    decoded.checkpoints.insert(decoded.checkpoints.end(), block.begin(), block.end());
  }
  if (decoded.checkpoints.empty()) return std::nullopt;
  return decoded;
}

}  // namespace

// Runs the decoding once, even with concurrent callers. Each early return leaves before `usable`
// is set, so `seek` falls back to the layers without decoding everything again.
const SkipIndex::DecodedCheckpoints& SkipIndex::decoded() const {
  std::call_once(decoded_->once, [this] {
    // Bottom-up: each layer must list exactly the blocks of the one below.
    std::optional<DecodedLayer> below;
    std::vector<Checkpoint> layer0;
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      std::optional<DecodedLayer> layer = decode_layer(*it);
      if (!layer) return;
      if (below) {
        // Equality with the blocks found below means the upper layers lead to the same checkpoints
        // as a search of the bottom layer alone.
        if (layer->checkpoints != below->blocks) return;
      } else {
        const auto decreasing = [](const Checkpoint& a, const Checkpoint& b) { return b.doc_end < a.doc_end; };
        // The binary search needs ends in order; equal neighbours are accepted.
        if (std::adjacent_find(layer->checkpoints.begin(), layer->checkpoints.end(), decreasing) !=
            layer->checkpoints.end()) {
          return;
        }
        layer0 = std::move(layer->checkpoints);
      }
      // For the bottom layer the checkpoints have been moved out already, but only `blocks` is
      // read from `below`.
      below = std::move(layer);
    }
    decoded_->ends.reserve(layer0.size());
    for (const Checkpoint& checkpoint : layer0) decoded_->ends.push_back(checkpoint.doc_end);
    decoded_->layer0 = std::move(layer0);
    decoded_->usable = true;
  });
  return *decoded_;
}

IoResult<std::optional<Checkpoint>> SkipIndex::seek(DocId target) const {
  if (layers_.empty()) return std::optional<Checkpoint>();
  const DecodedCheckpoints& decoded_checkpoints = decoded();
  if (!decoded_checkpoints.usable) return seek_in_layers(target);
  // The walk stops at the first checkpoint ending after `target`; with
  // ends in order, that is the one a binary search finds. The search halves
  // without a branch on the comparison: a document store's hits land in
  // blocks at random, and each mispredicted half cost more than the step.
  const std::vector<DocId>& ends = decoded_checkpoints.ends;
  if (ends.empty()) return std::optional<Checkpoint>();
  const DocId* first = ends.data();
  std::size_t count = ends.size();
  // Document ends are exclusive, so an end equal to `target` is passed over. For ends 10, 25, 40,
  // 60 and target 25, the first step stays at 10 because 40 is larger, the second moves to 25, and
  // the line after the loop adds 1 to reach the checkpoint ending at 40.
  while (count > 1) {
    const std::size_t half = count / 2;
    first = first[half] <= target ? first + half : first;
    count -= half;
  }
  const std::size_t found = static_cast<std::size_t>(first - ends.data()) + (*first <= target ? 1 : 0);
  // The target lies at or past the last end.
  if (found == ends.size()) return std::optional<Checkpoint>();
  return std::optional<Checkpoint>(decoded_checkpoints.layer0[found]);
}

IoResult<std::optional<Checkpoint>> SkipIndex::seek_in_layers(DocId target) const {
  if (layers_.empty()) return std::optional<Checkpoint>();
  // A made-up checkpoint that starts the walk at byte 0 of the top layer; each layer then replaces
  // it with the one to follow downwards.
  Checkpoint current{0, 1, 0, layers_.front().len()};
  std::vector<Checkpoint> block;
  for (const OwnedBytes& layer : layers_) {
    // Checked first because `subspan` with an offset past the end is undefined.
    if (current.byte_start > layer.len()) {
      return quorvex::make_error(invalid_data("doc store skip index points outside its layer"));
    }
    std::span<const std::uint8_t> remaining = layer.as_slice().subspan(static_cast<std::size_t>(current.byte_start));
    bool found = false;
    while (!found && !remaining.empty()) {
      TRY(deserialize_checkpoint_block(remaining, block));
      for (const Checkpoint& cp : block) {
        // The first checkpoint ending after the target wins. Its `byte_start` says where to begin
        // in the next layer, or, from the bottom layer, is part of the result.
        if (cp.doc_end > target) {
          current = cp;
          found = true;
          break;
        }
      }
    }
    if (!found) return std::optional<Checkpoint>();
  }
  return std::optional<Checkpoint>(current);
}

IoResult<std::vector<Checkpoint>> SkipIndex::checkpoints() const {
  return first_checkpoints(std::numeric_limits<std::size_t>::max());
}

IoResult<std::vector<Checkpoint>> SkipIndex::first_checkpoints(std::size_t limit) const {
  std::vector<Checkpoint> all;
  if (layers_.empty()) return all;
  // The bottom layer, stored last, lists the checkpoints that were inserted.
  std::span<const std::uint8_t> remaining = layers_.back().as_slice();
  std::vector<Checkpoint> block;
  while (!remaining.empty() && all.size() < limit) {
    TRY(deserialize_checkpoint_block(remaining, block));
    all.insert(all.end(), block.begin(), block.end());
  }
  // Blocks are decoded whole, so the last one can overshoot the limit.
  if (all.size() > limit) all.resize(limit);
  return all;
}

}  // namespace tessary::store
