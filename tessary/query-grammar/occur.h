// How a clause takes part in its parent: shared by the user syntax tree, the
// query parser's logical tree and boolean queries.
//
// A plain enum; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::query_grammar {

enum class Occur : std::uint8_t {
  Should = 0,   // may match; adds to the score
  Must = 1,     // has to match
  MustNot = 2,  // must not match
};

// "Should", "Must" or "MustNot".
[[nodiscard]] std::string_view occur_debug_name(Occur occur) noexcept;

}  // namespace tessary::query_grammar
