// Key entries of sorted-string-table blocks: the encoding of one key
// against the key before it, the block being written, and the reader that
// decodes keys and values block by block (layout: docs/format/sstable.md).
//
// Thread safety: every type here belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/common/writer.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/sstable/block_reader.h"
#include "tessary/sstable/value.h"
#include "tessary/sstable/varint.h"

namespace tessary::sstable {

// Block length limit: a block is flushed after the key entry that takes its
// key bytes past this many bytes. Values do not count.
inline constexpr std::size_t BLOCK_LEN = 4000;

// Appends one key entry: keep (bytes shared with the previous key of the
// block) and the suffix that follows. Keep and suffix length both at most 15
// give one byte `add << 4 | keep`; otherwise 0x01, varint keep, varint add.
void append_key_entry(std::vector<std::uint8_t>& block, std::size_t keep, std::span<const std::uint8_t> suffix);

namespace detail {

template <class W>
auto& sink_of(W& w) {
  if constexpr (requires { *w; }) {
    return *w;
  } else {
    return w;
  }
}

}  // namespace detail

// The table's output: an 8,192-byte buffer and a count of every byte handed
// to it, from which block ranges and the index offset are taken. `W` is the
// sink held by value (a `VecSink`, a `Write*`, a `unique_ptr` to a writer or
// any type with `write_all(span) -> IoResult<void>` and `flush()`).
template <class W>
class BufferedCountingWriter {
 public:
  static constexpr std::size_t CAPACITY = 8192;

  explicit BufferedCountingWriter(W sink) : sink_(std::move(sink)) { buffer_.reserve(CAPACITY); }

  [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > CAPACITY) {
      TRY(flush_buffer());
      if (bytes.size() >= CAPACITY) {
        TRY(detail::sink_of(sink_).write_all(bytes));
        count_ += bytes.size();
        return {};
      }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    count_ += bytes.size();
    return {};
  }
  // Writes out the buffer and flushes the sink.
  [[nodiscard]] IoResult<void> flush() {
    TRY(flush_buffer());
    return detail::sink_of(sink_).flush();
  }
  // Writes out the buffer and gives the sink back.
  [[nodiscard]] IoResult<W> finish() && {
    TRY(flush_buffer());
    return std::move(sink_);
  }
  [[nodiscard]] std::uint64_t count() const { return count_; }

 private:
  IoResult<void> flush_buffer() {
    if (buffer_.empty()) return {};
    TRY(detail::sink_of(sink_).write_all(std::span<const std::uint8_t>(buffer_)));
    buffer_.clear();
    return {};
  }

  W sink_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t count_ = 0;
};

// The block being written: its key entries, its values, and the output.
template <class VW, class W>
class DeltaWriter {
 public:
  explicit DeltaWriter(W output) : write_(std::move(output)) { block_.reserve(8000); }

  void write_suffix(std::size_t keep, std::span<const std::uint8_t> suffix) { append_key_entry(block_, keep, suffix); }
  template <class V>
  void write_value(const V& value) {
    value_writer_.write(value);
  }

  // Flushes the block when its key bytes exceed the limit; the byte range
  // of the block written, if any.
  [[nodiscard]] IoResult<std::optional<ByteRange>> flush_block_if_required() {
    if (block_.size() > block_len_) return flush_block();
    return std::optional<ByteRange>();
  }

  // Writes the block (length, flag 0, values, keys); none when it is empty.
  [[nodiscard]] IoResult<std::optional<ByteRange>> flush_block() {
    if (block_.empty()) return std::optional<ByteRange>();
    const std::uint64_t start = write_.count();
    value_writer_.serialize_block(stateless_buffer_);
    const std::size_t len = block_.size() + stateless_buffer_.size() + 1;
    quorvex::check_invariant(len <= UINT32_MAX, "sstable block longer than 4 GiB");
    const auto len32 = static_cast<std::uint32_t>(len);
    const std::uint8_t head[5] = {static_cast<std::uint8_t>(len32), static_cast<std::uint8_t>(len32 >> 8),
                                  static_cast<std::uint8_t>(len32 >> 16), static_cast<std::uint8_t>(len32 >> 24), 0};
    TRY(write_.write_all(head));
    TRY(write_.write_all(stateless_buffer_));
    TRY(write_.write_all(block_));
    block_.clear();
    stateless_buffer_.clear();
    return std::optional<ByteRange>(ByteRange{start, write_.count()});
  }

  // Gives the output back for the end marker, index and footer; the block
  // and scratch buffers go with this writer.
  [[nodiscard]] BufferedCountingWriter<W> finish() && { return std::move(write_); }

 private:
  std::vector<std::uint8_t> block_;
  BufferedCountingWriter<W> write_;
  VW value_writer_;
  std::vector<std::uint8_t> stateless_buffer_;
  std::size_t block_len_ = BLOCK_LEN;
};

// Decodes keys and values, forward only. Each key comes as keep (the bytes
// it shares with the previous key) and its suffix; callers rebuild keys if
// they need them.
//
// Errors: the block reader's I/O errors, and InvalidData for a malformed
// block: a block with values but no key, a varint past the block's end, a
// keep longer than the previous key, a suffix or a value list shorter than
// the keys need. After an error the reader yields nothing more.
template <class VR>
class DeltaReader {
 public:
  using Value = typename VR::Value;

  explicit DeltaReader(OwnedBytes bytes) : block_reader_(std::move(bytes)) {}
  explicit DeltaReader(BlockReader block_reader) : block_reader_(std::move(block_reader)) {}
  [[nodiscard]] static DeltaReader empty() { return DeltaReader(OwnedBytes::empty()); }

  // True when a further key was decoded; false at the end.
  [[nodiscard]] IoResult<bool> advance() {
    if (done_) return false;
    if (advance_in_block()) return true;
    auto result = advance_inner();
    if (!result || !*result) done_ = true;
    return result;
  }

  // True when the current block has no key left.
  [[nodiscard]] bool at_block_end() const { return block_reader_.buffer().empty(); }
  [[nodiscard]] std::size_t common_prefix_len() const { return keep_; }
  [[nodiscard]] std::span<const std::uint8_t> suffix() const { return suffix_; }
  // The current key's value. Requires a successful `advance`.
  [[nodiscard]] const Value& value() const { return value_reader_.value(idx_); }

 private:
  // The common case of `advance`, small enough to inline: decodes the next
  // key of the current block when its entry uses one-byte numbers and every
  // check passes. Otherwise changes nothing and returns false, leaving the
  // case (next block, end or error) to `advance_inner`.
  bool advance_in_block() {
    const auto buf = block_reader_.buffer();
    if (buf.empty()) return false;
    std::size_t keep = buf[0] & 0x0F;
    std::size_t add = buf[0] >> 4;
    std::size_t pos = 1;
    if (buf[0] == 0x01) {
      // The escape form with two one-byte varints.
      if (buf.size() < 3 || buf[1] >= 0x80 || buf[2] >= 0x80) return false;
      keep = buf[1];
      add = buf[2];
      pos = 3;
    }
    if (keep > previous_key_len_ || add > buf.size() - pos || !value_reader_.has_value(idx_ + 1)) return false;
    ++idx_;
    keep_ = keep;
    suffix_ = buf.subspan(pos, add);
    previous_key_len_ = keep + add;
    block_reader_.advance(pos + add);
    return true;
  }

  IoResult<bool> advance_inner() {
    if (block_reader_.buffer().empty()) {
      ASSIGN_OR_RETURN(const bool loaded, block_reader_.read_block());
      if (!loaded) return false;
      ASSIGN_OR_RETURN(const std::size_t consumed, value_reader_.load(block_reader_.buffer()));
      block_reader_.advance(consumed);
      idx_ = 0;
      previous_key_len_ = 0;
      if (block_reader_.buffer().empty()) return quorvex::make_error(block_corruption("block without keys"));
    } else {
      ++idx_;
    }
    const auto buf = block_reader_.buffer();
    std::size_t pos = 1;
    std::uint64_t keep = buf[0] & 0x0F;
    std::uint64_t add = buf[0] >> 4;
    if (buf[0] == 0x01) {
      const auto k = read_varint(buf, pos);
      const auto a = k ? read_varint(buf, pos) : std::nullopt;
      if (!k || !a) return quorvex::make_error(block_corruption("malformed key entry"));
      keep = *k;
      add = *a;
    }
    if (keep > previous_key_len_) return quorvex::make_error(block_corruption("keep longer than the previous key"));
    if (add > buf.size() - pos) return quorvex::make_error(block_corruption("key suffix past the end of the block"));
    if (!value_reader_.has_value(idx_)) return quorvex::make_error(block_corruption("fewer values than keys"));
    keep_ = static_cast<std::size_t>(keep);
    suffix_ = buf.subspan(pos, static_cast<std::size_t>(add));
    previous_key_len_ = keep_ + suffix_.size();
    block_reader_.advance(pos + suffix_.size());
    return true;
  }

  VR value_reader_;
  BlockReader block_reader_;
  std::size_t keep_ = 0;
  std::span<const std::uint8_t> suffix_;
  std::size_t idx_ = 0;
  std::size_t previous_key_len_ = 0;
  bool done_ = false;
};

}  // namespace tessary::sstable
