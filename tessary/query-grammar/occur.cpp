/*
 * Maps each Occur to a string literal, so the returned view never dangles.
 */
#include "tessary/query-grammar/occur.h"

namespace tessary::query_grammar {

std::string_view occur_debug_name(Occur occur) noexcept {
  switch (occur) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  // Only a value outside the enumerators gets here.
  return "Should";
}

}  // namespace tessary::query_grammar
