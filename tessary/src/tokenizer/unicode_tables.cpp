#include "tessary/src/tokenizer/unicode_tables.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <map>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/utf8.h"

namespace tessary::tokenizer {
namespace {

using quorvex::append_utf8;

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The ranges [first, limit) of code points that can be alphanumeric or have
// a lowercase mapping, in increasing order: every general category but
// unassigned, private use and surrogate, whose code points are neither. The
// tables are built on first use, by the first document indexed or query
// parsed; asking ICU about the 150,000 assigned code points instead of all
// 1,114,112 makes that several times cheaper.
std::vector<std::pair<char32_t, char32_t>> candidate_ranges() {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  u_enumCharTypes(
      [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
        if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE) return true;
        auto& out = *static_cast<std::vector<std::pair<char32_t, char32_t>>*>(const_cast<void*>(context));
        if (!out.empty() && out.back().second == static_cast<char32_t>(start)) {
          out.back().second = static_cast<char32_t>(limit);
        } else {
          out.emplace_back(static_cast<char32_t>(start), static_cast<char32_t>(limit));
        }
        return true;
      },
      &ranges);
  return ranges;
}

}  // namespace

bool icu_is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string icu_lowercase(char32_t cp) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dest[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dest, 16, src, src_len, "", &status);
  std::string out;
  if (U_FAILURE(status) || len > 16) {
    // Full mappings are at most three code points; anything else would be a
    // broken ICU, and the identity keeps the text intact.
    append_utf8(out, cp);
    return out;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(dest, i, len, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

AlphanumericTable::AlphanumericTable() {
  std::vector<std::array<std::uint64_t, 4>> all_bits((MAX_CODE_POINT >> 8) + 1);
  for (const auto& [first, limit] : candidate_ranges()) {
    for (char32_t cp = first; cp < limit; ++cp) {
      if (!is_surrogate(cp) && icu_is_alphanumeric(cp)) {
        all_bits[cp >> 8][(cp & 0xFF) >> 6] |= std::uint64_t{1} << (cp & 63);
      }
    }
  }
  std::map<std::array<std::uint64_t, 4>, std::uint16_t> seen;
  for (char32_t block = 0; block <= (MAX_CODE_POINT >> 8); ++block) {
    const std::array<std::uint64_t, 4>& bits = all_bits[block];
    auto [it, inserted] = seen.try_emplace(bits, static_cast<std::uint16_t>(blocks_.size()));
    if (inserted) blocks_.push_back(bits);
    index_[block] = it->second;
  }
}

const AlphanumericTable& alphanumeric_table() {
  static const AlphanumericTable table;
  return table;
}

LowercaseTable::LowercaseTable() {
  for (const auto& [first, limit] : candidate_ranges()) {
    for (char32_t cp = first; cp < limit; ++cp) {
      if (is_surrogate(cp)) continue;
      const auto c = static_cast<UChar32>(cp);
      // Changes_When_Lowercased is defined over the NFD form; the simple
      // mapping check catches any code point where the two could disagree.
      if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED) && u_tolower(c) == c) continue;
      const std::string lower = icu_lowercase(cp);
      std::string self;
      append_utf8(self, cp);
      if (lower == self) continue;
      quorvex::check_invariant(lower.size() < 256 && pool_.size() < (std::size_t{1} << 24),
                               "lowercase mapping table overflow");
      std::uint16_t& page = index_[cp >> 8];
      if (page == 0) {
        pages_.emplace_back();
        pages_.back().fill(0);
        page = static_cast<std::uint16_t>(pages_.size());
      }
      pages_[page - 1][cp & 0xFF] = static_cast<std::uint32_t>(pool_.size() << 8 | lower.size());
      pool_ += lower;
    }
  }
}

const LowercaseTable& lowercase_table() {
  static const LowercaseTable table;
  return table;
}

}  // namespace tessary::tokenizer
