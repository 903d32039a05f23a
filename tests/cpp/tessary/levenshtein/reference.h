// The oracle of the automaton tests: edit distances by the textbook table
// over decoded characters, written for clarity, not speed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/utf8.h"
#include "tessary/levenshtein/dfa.h"

namespace tessary::levenshtein::testing {

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = quorvex::utf8_sequence_length(s, i);
    const auto lead = static_cast<std::uint8_t>(s[i]);
    std::uint32_t c = len == 1 ? lead : lead & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    out.push_back(static_cast<char32_t>(c));
    i += len;
  }
  return out;
}

// Row i of the result holds the distances of key[0..i) to every query[0..j),
// with a swap of adjacent characters costing one edit when `transposition`
// (no character edited twice), else two.
inline std::vector<std::vector<unsigned>> distance_table(const std::u32string& query, const std::u32string& key,
                                                         bool transposition) {
  const std::size_t n = query.size();
  std::vector<std::vector<unsigned>> d(key.size() + 1, std::vector<unsigned>(n + 1));
  for (std::size_t j = 0; j <= n; ++j) d[0][j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= key.size(); ++i) {
    d[i][0] = static_cast<unsigned>(i);
    for (std::size_t j = 1; j <= n; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (key[i - 1] == query[j - 1] ? 0u : 1u)});
      if (transposition && i >= 2 && j >= 2 && key[i - 1] == query[j - 2] && key[i - 2] == query[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d;
}

// The distance the automaton promises for `key` (any bytes): in plain mode
// that of the key, absent unless it is UTF-8; in prefix mode the least over
// the key's prefixes that end on a character boundary before any malformed
// byte.
inline std::optional<unsigned> reference_distance(std::string_view query, std::string_view key, bool transposition,
                                                  bool prefix) {
  const auto error = quorvex::find_utf8_error(key);
  if (error && !prefix) return std::nullopt;
  const std::string_view valid = error ? key.substr(0, error->valid_up_to) : key;
  const std::u32string q = decode(query);
  const auto table = distance_table(q, decode(valid), transposition);
  if (!prefix) return table.back().back();
  unsigned best = ~0u;
  for (const auto& row : table) best = std::min(best, row.back());
  return best;
}

inline Dfa::State run(const Dfa& dfa, std::string_view key) {
  Dfa::State s = dfa.start();
  for (const char c : key) s = dfa.accept(s, static_cast<std::uint8_t>(c));
  return s;
}

// Characters of one to four bytes, several sharing a lead byte, so that the
// byte-level spelling of character classes is exercised.
inline const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> chars = {"a",  "b",        "c",        "d",           "\xc3\xa9" /* é */,
                                                 "\xc3\xbc" /* ü */, "\xe2\x82\xac" /* € */,
                                                 "\xe2\x82\xb9" /* ₹ */, "\xf0\x9f\x98\x80" /* 😀 */,
                                                 "\xf0\x9f\x98\x81" /* 😁 */};
  return chars;
}

inline std::string random_word(std::mt19937& rng, std::size_t max_len) {
  std::string w;
  const std::size_t len = rng() % (max_len + 1);
  for (std::size_t i = 0; i < len; ++i) w += alphabet()[rng() % alphabet().size()];
  return w;
}

// `word` after up to `edits` random character edits (insert, delete,
// substitute, swap), so keys near the query are common.
inline std::string mutate(std::mt19937& rng, const std::string& word, unsigned edits) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t len = quorvex::utf8_sequence_length(word, i);
    chars.push_back(word.substr(i, len));
    i += len;
  }
  const unsigned count = static_cast<unsigned>(rng() % (edits + 1));
  for (unsigned e = 0; e < count; ++e) {
    const std::string& c = alphabet()[rng() % alphabet().size()];
    const std::size_t at = chars.empty() ? 0 : rng() % chars.size();
    switch (rng() % 4) {
      case 0:
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(rng() % (chars.size() + 1)), c);
        break;
      case 1:
        if (!chars.empty()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        if (!chars.empty()) chars[at] = c;
        break;
      default:
        if (at + 1 < chars.size()) std::swap(chars[at], chars[at + 1]);
        break;
    }
  }
  std::string out;
  for (const auto& c : chars) out += c;
  return out;
}

}  // namespace tessary::levenshtein::testing
