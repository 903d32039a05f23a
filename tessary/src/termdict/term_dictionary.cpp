// Byte layout: docs/format/term_dictionary.md.
#include "tessary/src/termdict/term_dictionary.h"

#include <fmt/format.h>

#include "src/common/invariant.h"

namespace tessary::termdict {

// Opens a term dictionary by splitting off the 4-byte type word at the end of the file and passing
// the rest to the FST dictionary once the word proves to be the FST type. The dictionary without
// terms skips that check: its bytes come from a builder run once, on first use, lose their type
// word and go straight to the FST dictionary.
const OwnedBytes& LazyEmptyTermDictFile::get() const {
  // Never destroyed: a thread that outlives `exit` may still open a field
  // without terms.
  static const OwnedBytes* const bytes = new OwnedBytes([] {
    auto builder = TermDictionaryBuilder<VecSink>::create(VecSink());
    quorvex::check_invariant(builder.has_value(), "building the empty term dictionary failed");
    auto sink = std::move(*builder).finish();
    quorvex::check_invariant(sink.has_value(), "building the empty term dictionary failed");
    std::vector<std::uint8_t> file = sink->take();
    // Guards the erase below, whose `end() - 4` would point before the start of a shorter vector.
    quorvex::check_invariant(file.size() >= 4, "the empty term dictionary lacks its type word");
    // The dictionary-type word is not part of these bytes.
    file.erase(file.end() - 4, file.end());
    return OwnedBytes(std::move(file));
  }());
  return *bytes;
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& file) {
  if (file.len() < 4) {
    return quorvex::make_error(
        invalid_data(fmt::format("term dictionary of {} bytes is too short for its dictionary type", file.len())));
  }
  auto [main_slice, type_slice] = file.split_from_end(4);
  ASSIGN_OR_RETURN(const OwnedBytes type_bytes, type_slice.read_bytes());
  std::uint32_t type = 0;
  // Assembles the word least significant byte first, whatever the host's byte order: bytes 2, 1,
  // 0, 0 give 2 + 256 = 258.
  for (int i = 0; i < 4; ++i) type |= std::uint32_t{type_bytes[static_cast<std::size_t>(i)]} << (8 * i);
  if (type == static_cast<std::uint32_t>(DictionaryType::SSTable)) {
    return quorvex::make_error(
        IoError(IoErrorKind::Other, fmt::format("Unsupported dictionary type, compiled tessary with {}, but got {}",
                                                dictionary_type_name(DictionaryType::Fst),
                                                dictionary_type_name(DictionaryType::SSTable))));
  }
  if (type != static_cast<std::uint32_t>(DictionaryType::Fst)) {
    return quorvex::make_error(IoError(IoErrorKind::Other, fmt::format("Unsupported dictionary type, found {}", type)));
  }
  ASSIGN_OR_RETURN(auto inner, fst_termdict::TermDictionary::open(main_slice));
  return TermDictionary(std::move(inner));
}

TermDictionary TermDictionary::empty() {
  // Calls the FST dictionary's own `open`, since `TermDictionary::open` would take the last 4
  // bytes of this content for a type word.
  auto inner = fst_termdict::TermDictionary::open(FileSlice::from_owned_bytes(EMPTY_TERM_DICT_FILE.get()));
  quorvex::check_invariant(inner.has_value(), "opening the empty term dictionary failed");
  return TermDictionary(std::move(*inner));
}

}  // namespace tessary::termdict
