/*
 * Compiles a fuzzy query into the weight that finds dictionary terms near the query term. The
 * term's distance, type and bytes are checked first; then the shared builder turns the text into a
 * Levenshtein automaton, which an automaton weight takes over. The generic weight call only boxes
 * that result, so both entry points refuse the same terms.
 */
#include "tessary/src/query/fuzzy_term_query.h"

#include <algorithm>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "src/common/utf8.h"
#include "tessary/levenshtein/automaton_builder.h"

namespace tessary::query {
namespace {

using levenshtein::AUTOMATON_BUILDER;
using levenshtein::AutomatonBuilderTable;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TessaryError invalid(std::string message) { return TessaryError::invalid_argument(std::move(message)); }

}  // namespace

std::string FuzzyTermQuery::debug_string() const {
  return fmt::format("FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
                     term_.debug_string(), distance_, transposition_cost_one_, prefix_);
}

TessaryResult<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const EnableScoring& /*enable_scoring*/) const {
  ASSIGN_OR_RETURN(AutomatonWeight<DfaWrapper> weight, specialized_weight());
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<DfaWrapper>>(std::move(weight)));
}

TessaryResult<AutomatonWeight<DfaWrapper>> FuzzyTermQuery::specialized_weight() const {
  // The distance selects the builder, so it is checked before the lookup: 2 passes, 3 is refused
  // here.
  if (distance_ >= AutomatonBuilderTable::ROWS) {
    return quorvex::make_error(invalid(fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                                                   distance_, AutomatonBuilderTable::ROWS)));
  }
  const levenshtein::LevenshteinAutomatonBuilder* builder = AUTOMATON_BUILDER.get(distance_, transposition_cost_one_);
  const std::span<const std::uint8_t> value = term_.serialized_value_bytes();
  const std::string_view text = as_text(value);
  // For a JSON term with a path: the path and its end-of-path byte.
  std::span<const std::uint8_t> json_path_bytes;
  switch (term_.typ()) {
    case Type::Str:
      if (!quorvex::is_valid_utf8(text)) return quorvex::make_error(invalid("The fuzzy term query requires a string term."));
      break;
    case Type::Json: {
      // The first zero byte ends the path. For path `a` and string `hi` the bytes are a, 0x00, s,
      // h, i: the zero is found at offset 1, and the path kept below is 2 bytes long.
      const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
      if (end_of_path != value.end()) {
        const std::optional<Type> value_type = term_.value().json_path_type();
        quorvex::check_invariant(value_type.has_value(), "A JSON term with a path must carry a value type");
        if (*value_type != Type::Str) {
          return quorvex::make_error(
              invalid(fmt::format("The fuzzy term query requires a string path type for a json term. Found {}",
                                  type_debug_name(*value_type))));
        }
        json_path_bytes = value.first(static_cast<std::size_t>(end_of_path - value.begin()) + 1);
      }
      // Tested after the value type, so a number whose bytes are not UTF-8 is still reported by
      // its type.
      if (!quorvex::is_valid_utf8(text)) {
        return quorvex::make_error(invalid("Failed to convert json term value bytes to utf8 string."));
      }
      break;
    }
    default:
      return quorvex::make_error(invalid("The fuzzy term query requires a string term."));
  }
  auto dfa = builder->build_dfa(text, prefix_);
  // The text was checked above; a refusal here would be the same fault.
  if (!dfa) return quorvex::make_error(invalid("The fuzzy term query requires a string term."));
  auto automaton = std::make_shared<const DfaWrapper>(std::move(*dfa));
  // The automaton alone could spend edits on the path: at distance 1, path `b` would match a term
  // for path `a`. These bytes prevent that; they are empty for text terms and for JSON terms
  // without a zero byte.
  if (!json_path_bytes.empty()) {
    return AutomatonWeight<DfaWrapper>::new_for_json_path(term_.field(), std::move(automaton), json_path_bytes);
  }
  return AutomatonWeight<DfaWrapper>(term_.field(), std::move(automaton));
}

}  // namespace tessary::query
