// Byte layout: docs/format/term_dictionary.md.
#include "tessary/src/termdict/fst_termdict.h"

#include <fmt/format.h>

namespace tessary::termdict {

std::string_view dictionary_type_name(DictionaryType type) {
  switch (type) {
    case DictionaryType::Fst:
      return "Fst";
    case DictionaryType::SSTable:
      return "SSTable";
  }
  // The enum has a fixed 32-bit underlying type, so a word cast from a file can hold a value
  // outside both enumerators; such a value ends up here.
  return "Unknown";
}

namespace fst_termdict {
namespace {

// Reads the first `n` bytes as a little-endian integer: bytes 2C 01 with `n` = 2 give 0x2C + (0x01
// << 8) = 300. `bytes` must hold at least `n` bytes, and `n` must not exceed 8, since a shift by
// 64 or more is undefined.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Footer after the store: u64 store length, u32 FST version.
constexpr std::size_t FOOTER_LEN = 12;

}  // namespace

IoError convert_fst_error(const fst::Error& error) { return IoError(IoErrorKind::Other, error.to_string()); }

IoError corrupted_fst_error(const fst::Error& error) {
  return invalid_data(fmt::format("Fst data is corrupted: {}", error.debug_string()));
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& file) {
  if (file.len() < FOOTER_LEN) {
    return quorvex::make_error(
        invalid_data(fmt::format("term dictionary of {} bytes is too short for its 12-byte footer", file.len())));
  }
  auto [main_slice, footer_slice] = file.split_from_end(FOOTER_LEN);
  ASSIGN_OR_RETURN(const OwnedBytes footer, footer_slice.read_bytes());
  const std::uint64_t store_len = load_le(footer.as_slice(), 8);
  const auto version = static_cast<std::uint32_t>(load_le(footer.as_slice().subspan(8), 4));
  // Checked before the store length is used and the FST parsed, so an unsupported version is
  // reported as such and not as corruption.
  if (version != TERM_DICT_FST_VERSION) {
    return quorvex::make_error(IoError(
        IoErrorKind::Other, fmt::format("Unsupported fst version, expected {}, found {}", TERM_DICT_FST_VERSION, version)));
  }
  // Compared as u64 before the cast to `size_t`, which keeps the split in range. In a 100-byte
  // file 88 bytes precede the footer: a store length of 30 leaves 58 for the FST, and 89 is
  // refused.
  if (store_len > main_slice.len()) {
    return quorvex::make_error(invalid_data(
        fmt::format("term info store length {} exceeds the {} bytes before the footer", store_len, main_slice.len())));
  }
  auto [fst_slice, store_slice] = main_slice.split_from_end(static_cast<std::size_t>(store_len));
  ASSIGN_OR_RETURN(OwnedBytes fst_bytes, fst_slice.read_bytes());
  auto fst = fst::Fst::open(std::move(fst_bytes));
  if (!fst) return quorvex::make_error(corrupted_fst_error(fst.error()));
  ASSIGN_OR_RETURN(OwnedBytes store_bytes, store_slice.read_bytes());
  ASSIGN_OR_RETURN(TermInfoStore store, TermInfoStore::open(std::move(store_bytes)));
  return TermDictionary(std::make_shared<const fst::Map>(std::move(*fst)), std::move(store));
}

IoResult<std::optional<std::uint64_t>> TermDictionary::term_ord(std::span<const std::uint8_t> key) const {
  // The FST output is the ordinal the builder counted up from 0 at insertion, so it also indexes
  // the store. A missing key is an empty optional, not an error.
  auto r = fst_index_->get(key);
  if (!r) return quorvex::make_error(corrupted_fst_error(r.error()));
  return *r;
}

IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const std::uint8_t> key) const {
  ASSIGN_OR_RETURN(const auto ord, term_ord(key));
  // An absent term returns before the store is read.
  if (!ord) return std::optional<TermInfo>();
  ASSIGN_OR_RETURN(TermInfo info, term_info_from_ord(*ord));
  return std::optional<TermInfo>(info);
}

TermStreamerBuilder<fst::AlwaysMatch> TermDictionary::range() const {
  // The builder gets a copy of this dictionary, whose shared pointer keeps the map alive for the
  // streams made from it.
  return TermStreamerBuilder<fst::AlwaysMatch>(*this, fst_index_->range());
}

IoResult<TermStreamer<fst::AlwaysMatch>> TermDictionary::stream() const { return range().into_stream(); }

}  // namespace fst_termdict
}  // namespace tessary::termdict
