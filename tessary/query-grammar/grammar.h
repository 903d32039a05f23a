// The user query language: `parse_query` turns a query text into its syntax
// tree, or fails.
//
// The language: terms and numbers, quoted phrases with ~slop or a * prefix
// marker, `field:` prefixes and `field:(...)` groups, + and - prefixes,
// AND / OR / NOT, parentheses, ^boosts, ranges (`[a TO b}`, `>=a`), sets
// (`IN [a b]`), /regular expressions/, `field:*` (exists) and `*` (all). The
// grammar knows nothing of the schema: names, terms and bounds stay text.
//
// Parsing is strict: the whole text must be consumed, and a failure carries
// nothing (the query parser reports it as its syntax error with the whole
// text). Input must be UTF-8; bytes that are not fail. Choices are ordered and
// never reconsidered once taken, an optional part that matched is never retried
// as absent, and a repetition keeps what it has.
//
// Parentheses, NOT and field groups together nest at most NEST_LIMIT deep;
// deeper input fails. Parsing is linear in the input length, recurses at most
// a few small frames per nesting level, never throws, and copies only the
// pieces it keeps. The returned tree has gone through `rewrite_ast`.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar {

// The same limit as the regular-expression parser's.
inline constexpr std::uint32_t NEST_LIMIT = 250;

// A query text outside the language; it carries nothing.
struct ParseFailure {
  friend bool operator==(const ParseFailure&, const ParseFailure&) = default;
};

[[nodiscard]] quorvex::Result<UserInputAst, ParseFailure> parse_query(std::string_view query);

// Resolves the backslashes of a bare word: a backslash is dropped before
// Unicode whitespace and before the characters that cannot start a word
// (" ' ( ) : [ \ ] ^ ` { } -), and kept before any other character; a
// backslash that ends the text is dropped. Bytes that are not UTF-8 are
// copied unchanged, and nothing past `raw` is read.
[[nodiscard]] std::string interpret_escape(std::string_view raw);

}  // namespace tessary::query_grammar
