#include "tessary/src/tokenizer/lower_caser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::tokenizer {
namespace {

bool is_ascii(const std::string& text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
    p += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void to_lowercase(std::string& text, std::string& scratch, const LowercaseTable& table) {
  if (is_ascii(text)) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  scratch.clear();
  scratch.reserve(std::max<std::size_t>(50, text.size()));
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const auto* p = begin; p < end;) {
    if (*p < 0x80) {
      const char c = static_cast<char>(*p);
      scratch.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++p;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(p, end, cp);
    if (len == 0) {
      scratch.push_back(static_cast<char>(*p));
      ++p;
      continue;
    }
    const std::string_view lower = table.lookup(cp);
    if (lower.empty()) {
      scratch.append(reinterpret_cast<const char*>(p), len);
    } else {
      scratch.append(lower);
    }
    p += len;
  }
  text.swap(scratch);
}

}  // namespace tessary::tokenizer
