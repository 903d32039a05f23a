// The pattern parser: pattern text -> intermediate tree (hir.h).
//
// Accepted syntax (a deliberate subset; anything else is a Syntax error):
// - Literals: any character; escapes \n \t \r \f \v \a, \xHH (two hex
//   digits), \x{H...} (1 to 8 hex digits, a Unicode scalar value), and a
//   backslash before any ASCII punctuation or space.
// - `.`: any scalar value except line feed (with flag s, any scalar value).
// - Classes `[...]`: characters, escapes, ranges `a-z`, negation `[^...]`,
//   nested classes (union) and ASCII classes `[:alpha:]` / `[:^alpha:]`;
//   a `]` first in the class and a `-` first or last are literal. Set
//   operations (`&&`, `--`, `~~`) are refused.
// - Perl classes \d \w \s and \D \W \S, Unicode properties \pL \p{Greek}
//   \p{Script=Greek} and \P{...}, all with their Unicode meaning (ICU
//   properties); flag i adds the case closure of every character and class.
// - Repetition `?` `*` `+` `{m}` `{m,}` `{m,n}` (counts up to 2^32 - 1), each
//   optionally followed by `?` (lazy; flag U swaps the two).
// - Groups `(...)`, `(?:...)`, `(?P<name>...)`, `(?<name>...)`; flags
//   `(?flags)` for the rest of the group and `(?flags:...)`, flags among
//   i m s x U u, `-` turning the following ones off.
// - Assertions `^` `$` \A \z \b \B (parsed, then refused by the compiler).
// - Flag x ignores whitespace and `#` comments outside escapes.
// With flag u off, `.` and every class become byte classes (refused by the
// compiler) and \x escapes above 0x7F are refused.
//
// Groups, classes and repetitions nest at most 250 deep.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "tessary/regex/error.h"
#include "tessary/regex/hir.h"

namespace tessary::regex {

inline constexpr std::uint32_t NEST_LIMIT = 250;

[[nodiscard]] Result<Hir> parse(std::string_view pattern);

}  // namespace tessary::regex
