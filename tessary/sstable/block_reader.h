// Reads the blocks of a sorted-string table out of memory
// (layout: docs/format/sstable.md).
//
// A block is a u32 length L, a flag byte and L - 1 content bytes. A length
// below 2 ends the blocks (the table's u32 0 end marker); the reader then
// stays at the end. The current block's content is a view into the bytes
// being read, kept alive by the reader; it is valid until the next
// `read_block`.
//
// Errors (I/O errors):
//   fewer than 4 bytes where a length is due: UnexpectedEof "failed to read block_len"
//   fewer than L bytes after the length:      UnexpectedEof "failed to read block content"
//   flag byte 1 (a compressed block):         Unsupported "zstd-compression feature is not enabled"
// Any other flag value is read as a plain block. A failed read leaves the
// reader at the end.
//
// Thread safety: a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::sstable {

class BlockReader {
 public:
  // Reads the blocks of `bytes`.
  explicit BlockReader(OwnedBytes bytes);
  // Reads the blocks of each of `readers` in turn; a block never spans two
  // of them.
  explicit BlockReader(std::vector<OwnedBytes> readers);

  // Loads the next block: true when one was loaded, false at the end.
  [[nodiscard]] IoResult<bool> read_block();

  // The unread rest of the current block's content.
  [[nodiscard]] std::span<const std::uint8_t> buffer() const { return block_.as_slice().subspan(offset_); }
  // Skips `n` bytes of the current block. Requires n <= buffer().size().
  void advance(std::size_t n) {
    quorvex::check_invariant(n <= block_.len() - offset_, "assertion failed: n <= buffer.len()");
    offset_ += n;
  }
  // Read position within the current block's content.
  [[nodiscard]] std::size_t offset() const { return offset_; }

 private:
  OwnedBytes block_;
  std::size_t offset_ = 0;
  OwnedBytes reader_;
  // Further readers, the next one last.
  std::vector<OwnedBytes> next_readers_;
  bool ended_ = false;
};

}  // namespace tessary::sstable
