// The engine's term dictionary of one field in one segment: the FST term
// dictionary behind the dictionary-type word that ends every term file
// (byte layout: docs/format/term_dictionary.md).
//
// Ownership, errors and thread safety are those of
// `fst_termdict::TermDictionary`. `open` additionally refuses a type word
// other than `DictionaryType::Fst` (kind Other) and a file too short to hold
// one (InvalidData).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/src/termdict/fst_termdict.h"
#include "tessary/src/termdict/term_merger.h"

namespace tessary::termdict {

using fst_termdict::TermDictionaryBuilder;
using fst_termdict::TermStreamer;
using fst_termdict::TermStreamerBuilder;

// The bytes of a dictionary without terms, without the dictionary-type
// word: the 35-byte FST without keys, u64 0, u64 0, u64 16, u32 1 (63
// bytes). `EMPTY_TERM_DICT_FILE.get()` builds them once, on first use, from
// any thread, and shares them for the life of the process.
struct LazyEmptyTermDictFile {
  [[nodiscard]] const OwnedBytes& get() const;
};
inline constexpr LazyEmptyTermDictFile EMPTY_TERM_DICT_FILE{};

class TermDictionary {
 public:
  [[nodiscard]] static IoResult<TermDictionary> open(const FileSlice& file);
  // The dictionary over `EMPTY_TERM_DICT_FILE`: no terms.
  [[nodiscard]] static TermDictionary empty();

  [[nodiscard]] std::uint64_t num_terms() const { return inner_.num_terms(); }
  [[nodiscard]] IoResult<std::optional<std::uint64_t>> term_ord(std::span<const std::uint8_t> key) const {
    return inner_.term_ord(key);
  }
  [[nodiscard]] IoResult<std::optional<std::uint64_t>> term_ord(std::string_view key) const {
    return inner_.term_ord(key);
  }
  [[nodiscard]] IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const {
    return inner_.get(key);
  }
  [[nodiscard]] IoResult<std::optional<TermInfo>> get(std::string_view key) const { return inner_.get(key); }
  [[nodiscard]] IoResult<TermInfo> term_info_from_ord(std::uint64_t term_ord) const {
    return inner_.term_info_from_ord(term_ord);
  }
  [[nodiscard]] TermStreamerBuilder<fst::AlwaysMatch> range() const { return inner_.range(); }
  template <fst::Automaton A>
  [[nodiscard]] TermStreamerBuilder<A> search(A aut) const {
    return inner_.search(std::move(aut));
  }
  [[nodiscard]] IoResult<TermStreamer<fst::AlwaysMatch>> stream() const { return inner_.stream(); }

  [[nodiscard]] const fst_termdict::TermDictionary& fst_dictionary() const { return inner_; }

 private:
  explicit TermDictionary(fst_termdict::TermDictionary inner) : inner_(std::move(inner)) {}

  fst_termdict::TermDictionary inner_;
};

}  // namespace tessary::termdict
