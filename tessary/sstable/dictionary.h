// The read side of a sorted-string table (layout: docs/format/sstable.md):
// opening it, streaming the keys of a range with their ordinals and values,
// and finding the ordinal of a key or of the first key after it.
//
// Ownership: a `Dictionary` shares its opened table (the block bytes' file
// slice and the loaded index) through a reference-counted pointer, so copies
// are cheap; streamers hold the bytes they read and may outlive it.
//
// Errors (I/O errors):
//   `open`/`from_bytes`: a table shorter than its 20-byte footer, an index
//     offset beyond the bytes before the footer, or an index that does not
//     decode: InvalidData "SSTable corruption"; a footer version other than
//     2 or 3: Other "Unsupported sstable version, expected one of [2, 3],
//     found {}"; the slice's read errors.
//   `into_stream`, `term_ord_or_next`: the slice's read errors; a block
//     address from the index that lies outside the table's blocks:
//     InvalidData "SSTable corruption"; `term_ord_or_next` also the block
//     decoding errors of `DeltaReader`.
//   A `Streamer` has no error path in `advance`: when a block cannot be
//   decoded it ends, and `error()` holds the error from then on. Callers
//   check `error()` after their loop.
//
// Thread safety: a `Dictionary` is immutable and shared between threads
// without locks; a `StreamerBuilder` or `Streamer` belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/fst/stream.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/sstable/delta.h"
#include "tessary/sstable/sstable.h"
#include "tessary/sstable/sstable_index.h"
#include "tessary/sstable/writer.h"

namespace tessary {
class FileSlice;
}  // namespace tessary

namespace tessary::sstable {

// Where a key stands in a table: `Exact` with its ordinal when present,
// else `Next` with the ordinal of the first greater key.
struct TermOrdHit {
  enum class Kind { Exact, Next };
  Kind kind = Kind::Next;
  std::uint64_t ord = 0;

  [[nodiscard]] static TermOrdHit exact(std::uint64_t ord) { return {Kind::Exact, ord}; }
  [[nodiscard]] static TermOrdHit next(std::uint64_t ord) { return {Kind::Next, ord}; }
  [[nodiscard]] bool is_exact() const { return kind == Kind::Exact; }
  friend bool operator==(const TermOrdHit&, const TermOrdHit&) = default;
};

// Keys are bounded with the FST's byte-string bounds.
using KeyBound = fst::Bound;

namespace detail {

// The flavour-independent part of an opened table.
class Table {
 public:
  [[nodiscard]] static IoResult<std::shared_ptr<const Table>> open(const FileSlice& slice);
  [[nodiscard]] static IoResult<std::shared_ptr<const Table>> from_bytes(OwnedBytes bytes);

  [[nodiscard]] const SSTableIndex& index() const { return index_; }
  [[nodiscard]] std::uint64_t num_terms() const { return num_terms_; }
  [[nodiscard]] std::size_t num_bytes() const { return num_bytes_; }

  // Bytes [start, end) of the blocks, refused as corruption when the range
  // lies outside them.
  [[nodiscard]] IoResult<OwnedBytes> read_range(std::uint64_t start, std::uint64_t end) const;

  // The bytes a stream over the range must read and the ordinal of their
  // first key; none when no key can be in range.
  struct Selection {
    OwnedBytes bytes;
    std::uint64_t first_ordinal = 0;
  };
  [[nodiscard]] IoResult<std::optional<Selection>> select(const KeyBound& lower, const KeyBound& upper,
                                                          std::optional<std::uint64_t> limit) const;

  Table(std::shared_ptr<const FileSlice> sstable_slice, std::size_t sstable_len, SSTableIndex index,
        std::size_t num_bytes, std::uint64_t num_terms)
      : sstable_slice_(std::move(sstable_slice)),
        sstable_len_(sstable_len),
        index_(std::move(index)),
        num_bytes_(num_bytes),
        num_terms_(num_terms) {}

 private:
  std::shared_ptr<const FileSlice> sstable_slice_;
  std::size_t sstable_len_;
  SSTableIndex index_;
  std::size_t num_bytes_;
  std::uint64_t num_terms_;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace detail

template <class S>
class Streamer {
 public:
  using Value = typename S::Value;

  // A streamer that yields nothing.
  [[nodiscard]] static Streamer empty() { return Streamer(); }

  // Moves to the next key in range: true when positioned on one.
  [[nodiscard]] bool advance();

  // The current key; valid until the next `advance`.
  [[nodiscard]] std::span<const std::uint8_t> key() const { return {key_.data(), key_len_}; }
  // The current key's value. Requires a successful `advance`.
  [[nodiscard]] const Value& value() const { return delta_reader_.value(); }
  // The current key's ordinal; 0 before the first key.
  [[nodiscard]] std::uint64_t term_ord() const { return term_ord_.value_or(0); }
  // The error that ended the stream early, if any.
  [[nodiscard]] const std::optional<IoError>& error() const { return error_; }

 private:
  template <class>
  friend class StreamerBuilder;

  Streamer() : delta_reader_(DeltaReader<typename S::ValueReader>::empty()), done_(true) {}
  Streamer(OwnedBytes bytes, std::optional<std::uint64_t> term_ord, KeyBound lower, KeyBound upper)
      : delta_reader_(std::move(bytes)), term_ord_(term_ord), upper_bound_(std::move(upper)) {
    if (lower.kind() != KeyBound::Kind::Unbounded) lower_bound_ = std::move(lower);
  }

  DeltaReader<typename S::ValueReader> delta_reader_;
  std::vector<std::uint8_t> key_;
  std::size_t key_len_ = 0;
  std::optional<std::uint64_t> term_ord_;
  std::optional<KeyBound> lower_bound_;
  KeyBound upper_bound_;
  std::optional<IoError> error_;
  bool done_ = false;
};

// A range request being assembled. `ge`/`gt` set the lower bound, `le`/`lt`
// the upper one, each replacing the earlier bound on its side; `limit`
// narrows the bytes read to about that many keys past the first block, but
// does not cap the keys the stream yields.
template <class S>
class StreamerBuilder {
 public:
  explicit StreamerBuilder(std::shared_ptr<const detail::Table> table) : table_(std::move(table)) {}

  StreamerBuilder& ge(std::span<const std::uint8_t> key) & { return set(lower_, KeyBound::included(key)); }
  StreamerBuilder& gt(std::span<const std::uint8_t> key) & { return set(lower_, KeyBound::excluded(key)); }
  StreamerBuilder& le(std::span<const std::uint8_t> key) & { return set(upper_, KeyBound::included(key)); }
  StreamerBuilder& lt(std::span<const std::uint8_t> key) & { return set(upper_, KeyBound::excluded(key)); }
  StreamerBuilder& limit(std::uint64_t limit) & {
    limit_ = limit;
    return *this;
  }
  StreamerBuilder& ge(std::string_view key) & { return ge(detail::bytes_of(key)); }
  StreamerBuilder& gt(std::string_view key) & { return gt(detail::bytes_of(key)); }
  StreamerBuilder& le(std::string_view key) & { return le(detail::bytes_of(key)); }
  StreamerBuilder& lt(std::string_view key) & { return lt(detail::bytes_of(key)); }
  template <class K>
  StreamerBuilder&& ge(const K& key) && {
    return std::move(ge(key));
  }
  template <class K>
  StreamerBuilder&& gt(const K& key) && {
    return std::move(gt(key));
  }
  template <class K>
  StreamerBuilder&& le(const K& key) && {
    return std::move(le(key));
  }
  template <class K>
  StreamerBuilder&& lt(const K& key) && {
    return std::move(lt(key));
  }
  StreamerBuilder&& limit(std::uint64_t limit) && { return std::move(this->limit(limit)); }

  [[nodiscard]] const KeyBound& lower() const { return lower_; }
  [[nodiscard]] const KeyBound& upper() const { return upper_; }

  [[nodiscard]] IoResult<Streamer<S>> into_stream() const {
    ASSIGN_OR_RETURN(auto selection, table_->select(lower_, upper_, limit_));
    if (!selection) return Streamer<S>::empty();
    std::optional<std::uint64_t> previous_ord;
    if (selection->first_ordinal > 0) previous_ord = selection->first_ordinal - 1;
    return Streamer<S>(std::move(selection->bytes), previous_ord, lower_, upper_);
  }

 private:
  StreamerBuilder& set(KeyBound& side, KeyBound bound) {
    side = std::move(bound);
    return *this;
  }

  std::shared_ptr<const detail::Table> table_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<std::uint64_t> limit_;
};

template <class S>
class Dictionary {
 public:
  using Value = typename S::Value;

  [[nodiscard]] static IoResult<Dictionary> open(const FileSlice& slice) {
    ASSIGN_OR_RETURN(auto table, detail::Table::open(slice));
    return Dictionary(std::move(table));
  }
  [[nodiscard]] static IoResult<Dictionary> from_bytes(OwnedBytes bytes) {
    ASSIGN_OR_RETURN(auto table, detail::Table::from_bytes(std::move(bytes)));
    return Dictionary(std::move(table));
  }
  // The writer of a table of this flavour.
  template <class W>
  [[nodiscard]] static Writer<S, W> builder(W output) {
    return Writer<S, W>(std::move(output));
  }

  [[nodiscard]] std::uint64_t num_terms() const { return table_->num_terms(); }
  // Size of the whole table, footer included.
  [[nodiscard]] std::size_t num_bytes() const { return table_->num_bytes(); }
  [[nodiscard]] const SSTableIndex& sstable_index() const { return table_->index(); }

  // All keys, unbounded, no limit.
  [[nodiscard]] StreamerBuilder<S> range() const { return StreamerBuilder<S>(table_); }
  [[nodiscard]] IoResult<Streamer<S>> stream() const { return range().into_stream(); }
  // The keys starting with `prefix`.
  [[nodiscard]] StreamerBuilder<S> prefix_range(std::span<const std::uint8_t> prefix) const;
  [[nodiscard]] StreamerBuilder<S> prefix_range(std::string_view prefix) const {
    return prefix_range(detail::bytes_of(prefix));
  }

  // `Exact` ordinal of `key`, or `Next`: the ordinal of the first greater
  // key. A key above every key gives `Next` of the table's key count when the
  // table has one block, and `Next` of 2^64 - 1 when it has an index.
  [[nodiscard]] IoResult<TermOrdHit> term_ord_or_next(std::span<const std::uint8_t> key) const;
  [[nodiscard]] IoResult<TermOrdHit> term_ord_or_next(std::string_view key) const {
    return term_ord_or_next(detail::bytes_of(key));
  }

 private:
  explicit Dictionary(std::shared_ptr<const detail::Table> table) : table_(std::move(table)) {}

  std::shared_ptr<const detail::Table> table_;
};

template <class S>
bool Streamer<S>::advance() {
  if (done_) return false;
  while (true) {
    auto advanced = delta_reader_.advance();
    if (!advanced) {
      error_ = std::move(advanced).error();
      done_ = true;
      return false;
    }
    if (!*advanced) {
      done_ = true;
      return false;
    }
    term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
    // The reader guarantees keep <= the previous key's length.
    const std::size_t keep = delta_reader_.common_prefix_len();
    const auto suffix = delta_reader_.suffix();
    // The buffer only grows; `key_len_` bytes of it are the key.
    if (key_.size() < keep + suffix.size()) key_.resize(std::max(keep + suffix.size(), 2 * key_.size()));
    if (!suffix.empty()) std::memcpy(key_.data() + keep, suffix.data(), suffix.size());
    key_len_ = keep + suffix.size();
    if (lower_bound_) {
      const int c = fst::compare_keys(key(), lower_bound_->key());
      const bool below = lower_bound_->kind() == KeyBound::Kind::Included ? c < 0 : c <= 0;
      if (below) continue;
      lower_bound_.reset();
    }
    if (upper_bound_.exceeded_by(key())) {
      done_ = true;
      return false;
    }
    return true;
  }
}

template <class S>
StreamerBuilder<S> Dictionary<S>::prefix_range(std::span<const std::uint8_t> prefix) const {
  StreamerBuilder<S> builder(table_);
  builder.ge(prefix);
  std::vector<std::uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  if (!upper.empty()) {
    upper.back() += 1;
    builder.lt(std::span<const std::uint8_t>(upper));
  }
  return builder;
}

template <class S>
IoResult<TermOrdHit> Dictionary<S>::term_ord_or_next(std::span<const std::uint8_t> key) const {
  ASSIGN_OR_RETURN(const auto block_id, table_->index().locate_with_key(key));
  if (!block_id) return TermOrdHit::next(UINT64_MAX);
  const auto addr = table_->index().get_block(*block_id);
  if (!addr) return quorvex::make_error(sstable_corruption());
  ASSIGN_OR_RETURN(auto bytes, table_->read_range(addr->byte_range.start, addr->byte_range.end));
  DeltaReader<typename S::ValueReader> reader(std::move(bytes));
  // m: leading bytes of `key` matched by the key before; t: current ordinal.
  std::size_t m = 0;
  std::uint64_t t = addr->first_ordinal;
  while (true) {
    ASSIGN_OR_RETURN(const bool more, reader.advance());
    if (!more) return TermOrdHit::next(t);  // no key at all: an empty table
    const std::size_t keep = reader.common_prefix_len();
    const auto suffix = reader.suffix();
    if (keep > m) {
      ++t;
      if (reader.at_block_end()) return TermOrdHit::next(t);
      continue;
    }
    if (keep < m) return TermOrdHit::next(t);
    const std::size_t n = std::min(suffix.size(), key.size() - m);
    for (std::size_t j = 0; j < n; ++j) {
      if (suffix[j] > key[m]) return TermOrdHit::next(t);
      if (suffix[j] < key[m]) break;
      ++m;
    }
    if (m < key.size()) {
      ++t;
      // Only the located block is searched: past its last key comes the
      // first key of the next block.
      if (reader.at_block_end()) return TermOrdHit::next(t);
      continue;
    }
    return keep + suffix.size() == key.size() ? TermOrdHit::exact(t) : TermOrdHit::next(t);
  }
}

}  // namespace tessary::sstable
