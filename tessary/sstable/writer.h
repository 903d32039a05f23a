// Writes a sorted-string table (layout: docs/format/sstable.md).
//
// Keys come in strictly increasing byte order, each followed by its value.
// Key entries are collected per block; a block is written to the output as
// soon as its key bytes pass 4,000 bytes, so the output receives the table
// front to back. `finish` writes the last block, the end marker, the index
// and the footer and hands the output back; a table is valid only then.
//
// Ownership: the writer owns its output `W`, held by value: a `VecSink`, a
// `Write*` or `unique_ptr` to a writer the caller keeps, or any type with
// `write_all(span) -> IoResult<void>` and `flush() -> IoResult<void>`.
//
// Errors: `insert` fails only with the output's I/O error (when it wrote a
// block), `finish` with the output's error or the index writer's. After an
// error the writer is unusable: every later call returns that error.
// A key that is not greater than the key before it is a caller bug: it
// throws `quorvex::InvariantViolation` "Keys should be increasing. ({} > {})"
// (both keys as lossy UTF-8 in quoted debug form), or "assertion failed:
// &left[..] < right" when it opens a block; so does a range value that does
// not start where the block's previous range ended.
//
// Thread safety: a writer belongs to one thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/sstable/delta.h"
#include "tessary/sstable/sstable.h"
#include "tessary/sstable/sstable_index.h"

namespace tessary::sstable {

// The format version written into every table's footer.
inline constexpr std::uint32_t SSTABLE_VERSION = 3;

// Throws the order-check failure for `previous` followed by `key`.
[[noreturn]] void fail_keys_not_increasing(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key);

template <class S, class W>
class Writer {
 public:
  using Value = typename S::Value;

  explicit Writer(W output) : delta_writer_(std::move(output)) { previous_key_.reserve(50); }

  [[nodiscard]] IoResult<void> insert(std::span<const std::uint8_t> key, const Value& value) {
    if (error_) return quorvex::make_error(*error_);
    insert_key(key);
    return insert_value(value);
  }
  [[nodiscard]] IoResult<void> insert(std::string_view key, const Value& value) {
    return insert(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), value);
  }
  // A key without a value, for flavours whose values carry nothing.
  template <class K>
    requires std::same_as<Value, VoidValue>
  [[nodiscard]] IoResult<void> insert(const K& key) {
    return insert(key, VoidValue{});
  }

  // The two halves of `insert`; `insert_value` must follow every
  // `insert_key`.
  void insert_key(std::span<const std::uint8_t> key);
  [[nodiscard]] IoResult<void> insert_value(const Value& value);

  [[nodiscard]] IoResult<W> finish() &&;

  [[nodiscard]] std::uint64_t num_terms() const { return num_terms_; }

 private:
  void record_block(const ByteRange& range) {
    index_builder_.add_block(previous_key_, range, first_ordinal_of_the_block_);
    first_ordinal_of_the_block_ = num_terms_;
    previous_key_.clear();
  }

  std::vector<std::uint8_t> previous_key_;
  SSTableIndexBuilder index_builder_;
  DeltaWriter<typename S::ValueWriter, W> delta_writer_;
  std::uint64_t num_terms_ = 0;
  std::uint64_t first_ordinal_of_the_block_ = 0;
  std::optional<IoError> error_;
};

template <class S, class W>
void Writer<S, W>::insert_key(std::span<const std::uint8_t> key) {
  if (first_ordinal_of_the_block_ == num_terms_) index_builder_.shorten_last_block_key_given_next_key(key);
  const auto mismatch = std::mismatch(previous_key_.begin(), previous_key_.end(), key.begin(), key.end());
  const auto keep = static_cast<std::size_t>(mismatch.first - previous_key_.begin());
  const std::size_t add = key.size() - keep;
  const bool extends = add > 0 && keep == previous_key_.size();
  const bool greater_at_keep = keep < previous_key_.size() && keep < key.size() && previous_key_[keep] < key[keep];
  if (!extends && !previous_key_.empty() && !greater_at_keep) fail_keys_not_increasing(previous_key_, key);
  previous_key_.assign(key.begin(), key.end());
  delta_writer_.write_suffix(keep, key.subspan(keep));
}

template <class S, class W>
IoResult<void> Writer<S, W>::insert_value(const Value& value) {
  if (error_) return quorvex::make_error(*error_);
  delta_writer_.write_value(value);
  num_terms_ += 1;
  auto flushed = delta_writer_.flush_block_if_required();
  if (!flushed) {
    error_ = flushed.error();
    return quorvex::make_error(std::move(flushed).error());
  }
  if (*flushed) record_block(**flushed);
  return {};
}

template <class S, class W>
IoResult<W> Writer<S, W>::finish() && {
  if (error_) return quorvex::make_error(*error_);
  ASSIGN_OR_RETURN(const auto last_block, delta_writer_.flush_block());
  if (last_block) record_block(*last_block);
  auto out = std::move(delta_writer_).finish();
  const auto put_le = [](std::vector<std::uint8_t>& bytes, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> tail;
  put_le(tail, 0, 4);
  TRY(out.write_all(tail));
  const std::uint64_t index_offset = out.count();
  ASSIGN_OR_RETURN(const std::uint64_t fst_len, index_builder_.serialize(out));
  tail.clear();
  put_le(tail, fst_len, 8);
  put_le(tail, index_offset, 8);
  put_le(tail, num_terms_, 8);
  put_le(tail, SSTABLE_VERSION, 4);
  TRY(out.write_all(tail));
  return std::move(out).finish();
}

}  // namespace tessary::sstable
