// The FST term dictionary of one field: term bytes -> ordinal in an FST, and
// ordinal -> `TermInfo` in the term-info store (byte layout:
// docs/format/term_dictionary.md).
//
// Ownership: a `TermDictionary` shares its FST and store bytes (slices of
// the usually memory-mapped term file) by reference count; copies are
// cheap and streams keep the bytes alive on their own.
//
// Errors (all `IoError`): opening fails with Other for an unsupported FST
// version and with InvalidData for bytes that cannot be a dictionary;
// lookups and streams report damaged FST nodes or a damaged store as
// InvalidData ("Fst data is corrupted: ..." for the FST) and never read
// outside the bytes. The builder turns FST errors (order, duplicate key,
// sink failure) into kind Other carrying the FST error's text.
//
// Thread safety: a `TermDictionary` is immutable and may be read by any
// number of threads at once. Builders, stream builders and streams belong
// to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessary/common/file_slice.h"
#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/fst/fst.h"
#include "tessary/src/termdict/term_info.h"
#include "tessary/src/termdict/term_info_store.h"

namespace tessary::termdict {

// The only FST term file version written and read.
inline constexpr std::uint32_t TERM_DICT_FST_VERSION = 1;

// The last word of a term file: which dictionary format the file holds.
enum class DictionaryType : std::uint32_t { Fst = 1, SSTable = 2 };

// "Fst" or "SSTable".
[[nodiscard]] std::string_view dictionary_type_name(DictionaryType type);

namespace fst_termdict {

// An FST error raised while building: kind Other with the FST error's text.
[[nodiscard]] IoError convert_fst_error(const fst::Error& error);
// Damaged FST bytes met while opening or reading: InvalidData "Fst data is
// corrupted: {debug form of the FST error}".
[[nodiscard]] IoError corrupted_fst_error(const fst::Error& error);

template <fst::Automaton A>
class TermStreamer;
template <fst::Automaton A>
class TermStreamerBuilder;

class TermDictionary {
 public:
  // Opens the dictionary from its file without the dictionary-type word:
  // FST || store || u64 store length || u32 FST version. Reads only the
  // footer words, the FST header and footer and the store's head.
  [[nodiscard]] static IoResult<TermDictionary> open(const FileSlice& file);

  [[nodiscard]] std::uint64_t num_terms() const { return term_info_store_.num_terms(); }

  [[nodiscard]] IoResult<std::optional<std::uint64_t>> term_ord(std::span<const std::uint8_t> key) const;
  [[nodiscard]] IoResult<std::optional<std::uint64_t>> term_ord(std::string_view key) const {
    return term_ord(fst::as_byte_span(key));
  }
  [[nodiscard]] IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const;
  [[nodiscard]] IoResult<std::optional<TermInfo>> get(std::string_view key) const { return get(fst::as_byte_span(key)); }
  // The `TermInfo` of an ordinal below `num_terms` (else an error value).
  [[nodiscard]] IoResult<TermInfo> term_info_from_ord(std::uint64_t term_ord) const {
    return term_info_store_.get(term_ord);
  }

  // All terms, to be narrowed with ge/gt/le/lt.
  [[nodiscard]] TermStreamerBuilder<fst::AlwaysMatch> range() const;
  // The terms `aut` accepts.
  template <fst::Automaton A>
  [[nodiscard]] TermStreamerBuilder<A> search(A aut) const;
  // All terms.
  [[nodiscard]] IoResult<TermStreamer<fst::AlwaysMatch>> stream() const;

  [[nodiscard]] const fst::Map& fst_index() const { return *fst_index_; }
  [[nodiscard]] const TermInfoStore& term_info_store() const { return term_info_store_; }

 private:
  TermDictionary(std::shared_ptr<const fst::Map> fst_index, TermInfoStore store)
      : fst_index_(std::move(fst_index)), term_info_store_(std::move(store)) {}

  std::shared_ptr<const fst::Map> fst_index_;
  TermInfoStore term_info_store_;
};

// A stream over the terms of a dictionary in increasing byte order, each
// with its ordinal and `TermInfo`.
template <fst::Automaton A>
class TermStreamer {
 public:
  // Moves to the next term: false at the end (and from then on), an
  // InvalidData error when the FST or the store is damaged.
  [[nodiscard]] IoResult<bool> advance() {
    const auto item = stream_.next();
    if (!item) {
      if (stream_.corrupted()) {
        return quorvex::make_error(invalid_data("Fst data is corrupted: a term stream met damaged FST nodes"));
      }
      return false;
    }
    current_key_.assign(item->key.begin(), item->key.end());
    term_ord_ = item->output.value();
    ASSIGN_OR_RETURN(current_value_, fst_map_.term_info_from_ord(term_ord_));
    return true;
  }

  // The current term, valid until the next `advance`.
  [[nodiscard]] std::span<const std::uint8_t> key() const { return current_key_; }
  [[nodiscard]] std::uint64_t term_ord() const { return term_ord_; }
  [[nodiscard]] const TermInfo& value() const { return current_value_; }

 private:
  friend class TermStreamerBuilder<A>;
  friend class TermMerger;

  TermStreamer(TermDictionary dict, fst::StreamWithState<A> stream)
      : fst_map_(std::move(dict)), stream_(std::move(stream)) {
    current_key_.reserve(100);
  }

  TermDictionary fst_map_;
  fst::StreamWithState<A> stream_;
  std::uint64_t term_ord_ = 0;
  std::vector<std::uint8_t> current_key_;
  TermInfo current_value_;
};

// Collects the bounds of a term stream; each call replaces the earlier bound
// on its side.
template <fst::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dict, fst::StreamBuilder<A> builder)
      : fst_map_(std::move(dict)), stream_builder_(std::move(builder)) {}

  TermStreamerBuilder& ge(std::span<const std::uint8_t> k) & { return (stream_builder_.ge(k), *this); }
  TermStreamerBuilder& gt(std::span<const std::uint8_t> k) & { return (stream_builder_.gt(k), *this); }
  TermStreamerBuilder& le(std::span<const std::uint8_t> k) & { return (stream_builder_.le(k), *this); }
  TermStreamerBuilder& lt(std::span<const std::uint8_t> k) & { return (stream_builder_.lt(k), *this); }
  TermStreamerBuilder&& ge(std::span<const std::uint8_t> k) && { return std::move(ge(k)); }
  TermStreamerBuilder&& gt(std::span<const std::uint8_t> k) && { return std::move(gt(k)); }
  TermStreamerBuilder&& le(std::span<const std::uint8_t> k) && { return std::move(le(k)); }
  TermStreamerBuilder&& lt(std::span<const std::uint8_t> k) && { return std::move(lt(k)); }
  TermStreamerBuilder& ge(std::string_view k) & { return ge(fst::as_byte_span(k)); }
  TermStreamerBuilder& gt(std::string_view k) & { return gt(fst::as_byte_span(k)); }
  TermStreamerBuilder& le(std::string_view k) & { return le(fst::as_byte_span(k)); }
  TermStreamerBuilder& lt(std::string_view k) & { return lt(fst::as_byte_span(k)); }
  TermStreamerBuilder&& ge(std::string_view k) && { return std::move(ge(fst::as_byte_span(k))); }
  TermStreamerBuilder&& gt(std::string_view k) && { return std::move(gt(fst::as_byte_span(k))); }
  TermStreamerBuilder&& le(std::string_view k) && { return std::move(le(fst::as_byte_span(k))); }
  TermStreamerBuilder&& lt(std::string_view k) && { return std::move(lt(fst::as_byte_span(k))); }

  // The stream, positioned before its first term; InvalidData when the FST
  // root or the path to the lower bound is damaged.
  [[nodiscard]] IoResult<TermStreamer<A>> into_stream() const {
    fst::StreamWithState<A> stream = stream_builder_.into_stream();
    if (stream.corrupted()) {
      return quorvex::make_error(invalid_data("Fst data is corrupted: a term stream met damaged FST nodes"));
    }
    return TermStreamer<A>(fst_map_, std::move(stream));
  }

 private:
  TermDictionary fst_map_;
  fst::StreamBuilder<A> stream_builder_;
};

template <fst::Automaton A>
TermStreamerBuilder<A> TermDictionary::search(A aut) const {
  return TermStreamerBuilder<A>(*this, fst_index_->search(std::move(aut)));
}

namespace detail {

inline IoError to_io_error(IoError e) { return e; }
inline IoError to_io_error(const IoErrorPtr& e) { return *e; }
inline IoError to_io_error(const fst::Error& e) { return convert_fst_error(e); }

}  // namespace detail

// Writes the term file of one field: terms in strictly increasing byte
// order, each followed by its `TermInfo`.
//
// `W` is the sink, held by value (use `fst::SinkRef` to borrow one): any
// `fst::ByteWriter`. `finish` consumes the builder; a builder dropped
// earlier leaves an unfinished file in the sink.
template <fst::ByteWriter W>
class TermDictionaryBuilder {
 public:
  // Writes the FST header.
  [[nodiscard]] static IoResult<TermDictionaryBuilder> create(W w) {
    auto b = fst::MapBuilder<W>::create(std::move(w));
    if (!b) return quorvex::make_error(convert_fst_error(b.error()));
    return TermDictionaryBuilder(std::move(*b));
  }

  // Adds the next term with the next ordinal. An FST error (out of order,
  // duplicate, sink failure) becomes kind Other with its text; the refused
  // term takes no ordinal.
  [[nodiscard]] IoResult<void> insert_key(std::span<const std::uint8_t> key) {
    auto r = fst_builder_.insert(key, term_ord_);
    if (!r) return quorvex::make_error(convert_fst_error(r.error()));
    term_ord_ += 1;
    return {};
  }
  [[nodiscard]] IoResult<void> insert_key(std::string_view key) { return insert_key(fst::as_byte_span(key)); }

  // The `TermInfo` of the term inserted last (see TermInfoStoreWriter for
  // what it refuses).
  [[nodiscard]] IoResult<void> insert_value(const TermInfo& term_info) {
    return term_info_store_writer_.write_term_info(term_info);
  }

  // Finishes the FST, writes the store, the store length, the FST version
  // and the dictionary type, and hands the sink back.
  [[nodiscard]] IoResult<W> finish() && {
    auto fst_done = std::move(fst_builder_).into_inner();
    if (!fst_done) return quorvex::make_error(convert_fst_error(fst_done.error()));
    W w = std::move(*fst_done);
    auto to_io = [](auto&& e) { return detail::to_io_error(e); };
    ASSIGN_OR_RETURN(const std::uint64_t store_len, term_info_store_writer_.serialize(w, to_io));
    std::vector<std::uint8_t> footer;
    footer.reserve(16);
    TermInfoStoreWriter::append_u64(footer, store_len);
    for (const std::uint32_t word :
         {TERM_DICT_FST_VERSION, static_cast<std::uint32_t>(DictionaryType::Fst)}) {
      for (int i = 0; i < 4; ++i) footer.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    auto r = w.write_all(std::span<const std::uint8_t>(footer));
    if (!r) return quorvex::make_error(to_io(std::move(r).error()));
    return w;
  }

 private:
  explicit TermDictionaryBuilder(fst::MapBuilder<W> b) : fst_builder_(std::move(b)) {}

  fst::MapBuilder<W> fst_builder_;
  TermInfoStoreWriter term_info_store_writer_;
  std::uint64_t term_ord_ = 0;
};

}  // namespace fst_termdict
}  // namespace tessary::termdict
