// The lexical rules of the query grammar: words, numbers, quoted texts,
// field names, regular-expression literals, boost and slop values.
//
// Internal to the grammar. Each rule reads valid UTF-8 `text` from byte
// `pos`; on success it moves `pos` past what it consumed and returns its
// result, on failure it returns nothing and leaves `pos` alone. Only the
// pieces a rule returns are copied. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar::detail {

// Zero or more grammar whitespace characters.
void skip_ws(std::string_view text, std::size_t& pos) noexcept;
// One or more; false (nothing consumed) when none.
[[nodiscard]] bool skip_ws1(std::string_view text, std::size_t& pos) noexcept;

// "-" digits+ ["." digits+], as written.
[[nodiscard]] std::optional<std::string_view> negative_number(std::string_view text, std::size_t& pos);
// A first character that is not a relaxed-start stop, then characters that
// are not relaxed stops.
[[nodiscard]] std::optional<std::string_view> relaxed_word(std::string_view text, std::size_t& pos);
// A bare word, escapes resolved, written to `out`; the raw texts AND, OR, NOT
// and IN are refused.
[[nodiscard]] bool word(std::string_view text, std::size_t& pos, std::string& out);
// negative number | 'single-quoted' | "double-quoted" | word: the delimiter,
// with the text written to `out`.
[[nodiscard]] std::optional<Delimiter> simple_term(std::string_view text, std::size_t& pos, std::string& out);
// A field name with its escapes resolved, and the colon with whitespace
// around it.
[[nodiscard]] std::optional<std::string> field_name(std::string_view text, std::size_t& pos);
// "/pattern/" followed by grammar whitespace, ")" or the end; the pattern with
// every "\/" turned into "/".
[[nodiscard]] std::optional<std::string> regex_pattern(std::string_view text, std::size_t& pos);
// digits+ ["." digits+], as the nearest f64.
[[nodiscard]] std::optional<double> positive_float_number(std::string_view text, std::size_t& pos);
// "~" digits+ whose value fits in u32.
[[nodiscard]] std::optional<std::uint32_t> slop_value(std::string_view text, std::size_t& pos);

}  // namespace tessary::query_grammar::detail
