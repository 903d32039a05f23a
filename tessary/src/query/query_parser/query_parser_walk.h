// The steps of `QueryParser::parse_query`, over one parser's settings: the
// lenient tree walk (query_parser.cpp) and the conversion of each leaf
// (query_parser_leaves.cpp). Internal to the parser library.
//
// One walk serves one parse on one thread; it only reads the parser. The
// analyzers it takes from the parser's registry are kept for the rest of the
// walk: a copy of an analyzer costs a clone of its tokenizer and the lock of
// the registry, and a query of several words would pay it once per word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "src/common/result.h"
#include "tessary/query-grammar/user_input_ast.h"
#include "tessary/src/query/query_parser/logical_ast.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/query/query_parser/query_parser_error.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/tokenizer/text_analyzer.h"

namespace tessary::query {

using QueryParserErrors = std::vector<QueryParserError>;
// A literal gives one logical literal per field in nearly every query.
using LogicalLiterals = absl::InlinedVector<LogicalLiteral, 1>;

class QueryParserWalk {
 public:
  explicit QueryParserWalk(const QueryParser& parser) noexcept : parser_(parser) {}

  // The tree of a whole query with every error met, in order, and
  // AllButQueryForbidden last when the query only excludes.
  [[nodiscard]] LogicalAst compute_logical_ast_lenient(const query_grammar::UserInputAst& ast,
                                                       QueryParserErrors& errors) const;

 private:
  struct PathTriplet {
    Field field;
    std::string json_path;
    std::string_view phrase;
  };
  using PathTriplets = absl::InlinedVector<PathTriplet, 1>;

  [[nodiscard]] LogicalAst compute_logical_ast_with_occur_lenient(const query_grammar::UserInputAst& ast,
                                                                  QueryParserErrors& errors) const;
  [[nodiscard]] std::optional<LogicalAst> compute_logical_ast_from_leaf_lenient(
      const query_grammar::UserInputLeaf& leaf, QueryParserErrors& errors) const;

  [[nodiscard]] LogicalAst compute_literal(const query_grammar::UserInputLiteral& literal,
                                           QueryParserErrors& errors) const;
  [[nodiscard]] std::optional<LogicalAst> compute_range(const query_grammar::UserInputLeaf::Range& range,
                                                        QueryParserErrors& errors) const;
  [[nodiscard]] std::optional<LogicalAst> compute_set(const query_grammar::UserInputLeaf::Set& set,
                                                      QueryParserErrors& errors) const;
  [[nodiscard]] std::optional<LogicalAst> compute_regex(const query_grammar::UserInputLeaf::Regex& regex,
                                                        QueryParserErrors& errors) const;

  [[nodiscard]] quorvex::Result<PathTriplets, QueryParserError> compute_path_triplets_for_literal(
      const query_grammar::UserInputLiteral& literal) const;
  [[nodiscard]] quorvex::Result<LogicalLiterals, QueryParserError> compute_logical_ast_for_leaf(
      Field field, std::string_view json_path, std::string_view phrase, std::uint32_t slop, bool prefix) const;
  [[nodiscard]] quorvex::Result<LogicalLiterals, QueryParserError> generate_literals_for_str(
      Field field, std::string_view phrase, std::uint32_t slop, bool prefix) const;
  [[nodiscard]] quorvex::Result<LogicalLiterals, QueryParserError> generate_literals_for_json_object(
      Field field, std::string_view json_path, std::string_view phrase) const;
  [[nodiscard]] Bound<Term> resolve_bound(Field field, std::string_view json_path,
                                          const query_grammar::UserInputBound& bound, QueryParserErrors& errors) const;
  [[nodiscard]] quorvex::Result<Term, QueryParserError> compute_boundary_term(Field field, std::string_view json_path,
                                                                              std::string_view text) const;
  [[nodiscard]] float field_boost(Field field) const;
  // The registry's analyzer of `name`, taken once per walk; null when the
  // registry has none. Valid until the walk's next call of `analyzer`.
  [[nodiscard]] tokenizer::TextAnalyzer* analyzer(const std::string& name) const;

  const QueryParser& parser_;
  mutable absl::InlinedVector<std::pair<std::string, tokenizer::TextAnalyzer>, 1> analyzers_;
};

// The f64 factor rounded to the nearest f32, overflowing to infinity the way
// the hardware conversion does (a plain cast of an out-of-range value is
// undefined).
[[nodiscard]] float narrow_boost(double factor) noexcept;

// Whether a boost is close enough to 1 to be left out.
[[nodiscard]] bool is_unit_boost(float boost) noexcept;

}  // namespace tessary::query
