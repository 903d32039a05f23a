// The document store's multi-layer skip index of checkpoints.
//
// A checkpoint maps a document range to a byte range. Layer 0 holds one
// checkpoint per stored block; layer k >= 1 one per checkpoint block of
// layer k-1 (its byte range is the block's position in that layer's bytes).
// A checkpoint block holds 1 to 8 checkpoints as VInts: the count, the first
// document, the first byte offset, then (documents, bytes) per checkpoint.
// Byte layout: docs/format/tessary_doc_store.md.
//
// Reading checks everything taken from the bytes: a block that ends early,
// declares no checkpoint, holds a 32-bit number of more than 5 bytes or
// ranges that overflow is an InvalidData I/O error, never a read outside
// the layer.
//
// `seek` walks the layers' bytes until its first call has decoded layer 0
// once and checked that the index has exactly the shape the builder writes
// (every layer decodes to its end, each upper layer lists the blocks of the
// layer below, document ends never decrease). From then on a seek is a
// binary search over the decoded checkpoints, which gives what the walk
// gives for such an index; an index of any other shape keeps being walked,
// so damage is reported as before, by the same call.
//
// The builder belongs to one thread; an opened `SkipIndex` is immutable (but
// for the decoding done once, under a once-flag) and may be shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::store {

using tessary::DocId;

struct Checkpoint {
  DocId doc_start = 0;  // doc_range: [doc_start, doc_end)
  DocId doc_end = 0;
  std::uint64_t byte_start = 0;  // byte_range: [byte_start, byte_end)
  std::uint64_t byte_end = 0;

  // Whether this checkpoint starts where `prev` ends, in documents and bytes.
  [[nodiscard]] bool follows(const Checkpoint& prev) const noexcept {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

inline constexpr std::size_t CHECKPOINT_PERIOD = 8;

// Appends one checkpoint block of `checkpoints` (1 to 8, contiguous).
void serialize_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<std::uint8_t>& out);
// Decodes one checkpoint block from the front of `bytes` into `out`
// (replacing its content) and advances past it.
[[nodiscard]] IoResult<void> deserialize_checkpoint_block(std::span<const std::uint8_t>& bytes,
                                                          std::vector<Checkpoint>& out);

class LayerBuilder {
 public:
  // The pending checkpoints as one block appended to the layer's bytes, or
  // none when nothing is pending; returns the checkpoint of that block.
  std::optional<Checkpoint> flush_block();
  void push(const Checkpoint& checkpoint);
  [[nodiscard]] std::size_t pending() const noexcept { return block_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& buffer() const noexcept { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::vector<Checkpoint> block_;
};

class SkipIndexBuilder {
 public:
  // Adds the next layer-0 checkpoint. Precondition: it follows the previous
  // one (a broken invariant otherwise).
  void insert(Checkpoint checkpoint);
  // Writes the skip index: VInt layer count, the cumulative layer ends, the
  // layers highest first. Consumes the builder's state.
  [[nodiscard]] IoResult<void> serialize_into(Write& out);

 private:
  std::vector<LayerBuilder> layers_;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // Parses the layer count and ends; the layers are kept as slices of
  // `bytes`. InvalidData when the ends run past the bytes or decrease.
  [[nodiscard]] static IoResult<SkipIndex> open(OwnedBytes bytes);

  // The layer-0 checkpoint of the block holding `target`, or none when no
  // block holds it (also for an index without layers).
  [[nodiscard]] IoResult<std::optional<Checkpoint>> seek(DocId target) const;
  // `seek` by walking the layers' bytes from the highest layer down, block
  // by block: the reference that the decoded checkpoints must agree with.
  [[nodiscard]] IoResult<std::optional<Checkpoint>> seek_in_layers(DocId target) const;
  // Whether `seek` searches the decoded checkpoints rather than walking
  // the layers (decoding them first when no seek has yet).
  [[nodiscard]] bool seeks_decoded_checkpoints() const { return !layers_.empty() && decoded().usable; }
  // Every layer-0 checkpoint in order (empty for an index without layers).
  [[nodiscard]] IoResult<std::vector<Checkpoint>> checkpoints() const;
  // The first `limit` layer-0 checkpoints (fewer when there are fewer),
  // reading only the checkpoint blocks that hold them.
  [[nodiscard]] IoResult<std::vector<Checkpoint>> first_checkpoints(std::size_t limit) const;
  [[nodiscard]] std::size_t num_layers() const noexcept { return layers_.size(); }

 private:
  // Layer 0 decoded by the first seek; empty and unused unless the index
  // has the builder's shape.
  struct DecodedCheckpoints {
    std::once_flag once;
    bool usable = false;
    std::vector<Checkpoint> layer0;
    // Each checkpoint's `doc_end`, in the same order: the search reads a
    // sixth of the memory it would read in `layer0`.
    std::vector<DocId> ends;
  };

  const DecodedCheckpoints& decoded() const;

  // File order: highest layer first, layer 0 last.
  std::vector<OwnedBytes> layers_;
  std::unique_ptr<DecodedCheckpoints> decoded_ = std::make_unique<DecodedCheckpoints>();
};

}  // namespace tessary::store
