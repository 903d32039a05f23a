/*
 * Walks length-prefixed blocks across one or more byte sources, exposing one block's content at a
 * time; once the end or an error is reached, every later read returns false.
 */
#include "tessary/sstable/block_reader.h"

#include <algorithm>
#include <utility>

namespace tessary::sstable {

BlockReader::BlockReader(OwnedBytes bytes) : reader_(std::move(bytes)) {}

BlockReader::BlockReader(std::vector<OwnedBytes> readers) {
  // Reversed so that pop_back yields the sources in their given order without shifting the rest.
  std::reverse(readers.begin(), readers.end());
  next_readers_ = std::move(readers);
  if (!next_readers_.empty()) {
    reader_ = std::move(next_readers_.back());
    next_readers_.pop_back();
  }
}

IoResult<bool> BlockReader::read_block() {
  // Cleared first, so no stale content remains after the end or a failure.
  block_ = OwnedBytes();
  offset_ = 0;
  if (ended_) return false;
  // A loop, because several sources in a row may be empty.
  while (reader_.is_empty()) {
    if (next_readers_.empty()) {
      ended_ = true;
      return false;
    }
    reader_ = std::move(next_readers_.back());
    next_readers_.pop_back();
  }
  if (reader_.len() < 4) {
    ended_ = true;
    return quorvex::make_error(IoError(IoErrorKind::UnexpectedEof, "failed to read block_len"));
  }
  const std::uint32_t block_len = reader_.read_u32();
  if (block_len < 2) {
    ended_ = true;
    return false;
  }
  if (reader_.len() < block_len) {
    ended_ = true;
    return quorvex::make_error(IoError(IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const std::uint8_t flag = reader_.read_u8();
  if (flag == 1) {
    ended_ = true;
    return quorvex::make_error(IoError(IoErrorKind::Unsupported, "zstd-compression feature is not enabled"));
  }
  // The length counts the flag byte already consumed.
  const std::size_t content_len = block_len - 1;
  block_ = reader_.slice(0, content_len);
  reader_.advance(content_len);
  return true;
}

}  // namespace tessary::sstable
