#include "tessary/src/tokenizer/lower_caser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::tokenizer {
namespace {

// Lowers the ASCII letters of `text` in place up to its first byte above
// 0x7F; returns that byte's index, or the size when there is none. Eight
// bytes at a time: a letter gains 0x20 where 'A' <= byte <= 'Z'.
std::size_t lower_ascii_prefix(std::string& text) noexcept {
  char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    // Per byte b < 0x80: b + (0x80 - 'A') has its top bit set iff b >= 'A',
    // b + (0x80 - 'Z' - 1) iff b > 'Z'; neither sum carries into the next byte.
    const std::uint64_t at_least_a = word + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t above_z = word + 0x2525252525252525ULL;
    const std::uint64_t upper = (at_least_a & ~above_z) & 0x8080808080808080ULL;
    word |= upper >> 2;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80) return i;
    if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + ('a' - 'A'));
  }
  return n;
}

}  // namespace

void to_lowercase(std::string& text, std::string& scratch, const LowercaseTable& table) {
  const std::size_t ascii = lower_ascii_prefix(text);
  if (ascii == text.size()) return;
  scratch.clear();
  scratch.reserve(std::max<std::size_t>(50, text.size()));
  // The prefix is already lowered, as the loop below would lower it.
  scratch.append(text, 0, ascii);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const auto* p = begin + ascii; p < end;) {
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
