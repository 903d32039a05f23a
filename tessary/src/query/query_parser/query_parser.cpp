/*
 * Turns query text into a `Query` by two routes. `parse_query` first tries `parse_plain_words`, a
 * shortcut for bare words in one text field; a null from it is no error but sends the text through
 * the grammar, a `QueryParserWalk` over the syntax tree, simplification and conversion. The walk
 * collects errors in a list as it goes, and `parse_query_to_logical_ast` hands back the first
 * entry, so the order in which nodes are visited decides which error a user sees. The shortcut
 * must give the same query as the long route, so a change to one has to be matched in the other.
 */
#include "tessary/src/query/query_parser/query_parser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <absl/container/inlined_vector.h>

#include "tessary/query-grammar/char_classes.h"
#include "tessary/query-grammar/grammar.h"
#include "tessary/src/error/overloaded.h"
#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/query_parser/query_parser_walk.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::query {

namespace {

using query_grammar::UserInputAst;

// Boosts may nest, so the loop goes on until another kind of node turns up: a boost of a boost of
// a clause gives the clause. The reference points into `tree` and lives no longer than it.
const LogicalAst& through_boosts(const LogicalAst& tree) {
  const LogicalAst* node = &tree;
  while (const auto* boost = std::get_if<LogicalAst::Boost>(&node->value)) node = boost->ast.get();
  return *node;
}

// Past this many distinct words a query is left to the grammar, whose search
// for repeated words does not compare every pair.
constexpr std::size_t PLAIN_WORDS_LIMIT = 32;

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when no path through `Should` or `Must` children reaches a leaf: `-a` and `+(-a -b)` are
// all negative, `-a b` is not. A clause without children counts as negative too, since the loop
// finds nothing against it.
bool all_negative(const LogicalAst& tree) {
  const LogicalAst::Clause* clause = through_boosts(tree).as_clause();
  if (clause == nullptr) return false;
  for (const LogicalClauseChild& child : clause->children) {
    if (child.occur != Occur::MustNot && !all_negative(child.ast)) return false;
  }
  return true;
}

// A clause of `MustNot` children has nothing to subtract from; the added `All` child supplies
// every document as the starting set. A bare leaf is left as it is.
void make_non_negative(LogicalAst& tree) {
  LogicalAst* node = &tree;
  while (auto* boost = std::get_if<LogicalAst::Boost>(&node->value)) node = boost->ast.get();
  if (LogicalAst::Clause* clause = node->as_clause()) {
    clause->children.push_back(
        LogicalClauseChild{Occur::Should, LogicalAst::leaf(LogicalLiteral{LogicalLiteral::All{}})});
  }
}

}  // namespace

float narrow_boost(double factor) noexcept {
  // NaN fails both comparisons below and would come out as infinity, so it has to leave first.
  if (std::isnan(factor)) return std::numeric_limits<float>::quiet_NaN();
  // Converting a double beyond the float range is undefined in C++, so the cast is made only
  // within it and larger values are rounded by hand: 1e39 becomes infinity and -1e39 minus
  // infinity.
  if (std::fabs(factor) <= static_cast<double>(FLT_MAX)) return static_cast<float>(factor);
  // Past FLT_MAX, round to nearest: up to half a unit in the last place
  // above it still reads as FLT_MAX (the tie goes to infinity, the even
  // neighbour).
  const double rounds_to_max = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  const float magnitude = std::fabs(factor) < rounds_to_max ? FLT_MAX : std::numeric_limits<float>::infinity();
  return factor < 0 ? -magnitude : magnitude;
}

// The comparison is strict, so 1.0 passes but the next float above it, exactly `FLT_EPSILON` away,
// is kept as a real boost. NaN compares false and is kept as well.
bool is_unit_boost(float boost) noexcept { return std::fabs(boost - 1.0F) < FLT_EPSILON; }

LogicalAst QueryParserWalk::compute_logical_ast_lenient(const UserInputAst& ast, QueryParserErrors& errors) const {
  LogicalAst tree = compute_logical_ast_with_occur_lenient(ast, errors);
  // An empty clause would pass `all_negative`, yet it excludes nothing: it stands for text that
  // gave no terms or a leaf whose error is already recorded.
  if (const LogicalAst::Clause* clause = tree.as_clause(); clause != nullptr && clause->children.empty()) {
    return tree;
  }
  if (all_negative(tree)) {
    // Pushed after the walk, so an error from any leaf comes before it.
    errors.push_back(QueryParserError::all_but_query_forbidden());
    make_non_negative(tree);
  }
  return tree;
}

LogicalAst QueryParserWalk::compute_logical_ast_with_occur_lenient(const UserInputAst& ast,
                                                                   QueryParserErrors& errors) const {
  return std::visit(Overloaded{
                        [&](const UserInputAst::Clause& clause) {
                          const Occur default_occur = parser_.conjunction_by_default_ ? Occur::Must : Occur::Should;
                          std::vector<LogicalClauseChild> children;
                          children.reserve(clause.children.size());
                          for (const query_grammar::ClauseChild& child : clause.children) {
                            // The child is resolved before the next one is looked at, which puts
                            // errors in the list left to right and depth first.
                            LogicalAst sub = compute_logical_ast_with_occur_lenient(child.ast, errors);
                            children.push_back(LogicalClauseChild{child.occur.value_or(default_occur), std::move(sub)});
                          }
                          return LogicalAst::clause(std::move(children));
                        },
                        [&](const UserInputAst::Boost& boost) {
                          LogicalAst inner = compute_logical_ast_with_occur_lenient(*boost.ast, errors);
                          const float factor = narrow_boost(boost.factor);
                          // A factor of one would change no score, so the wrapper is dropped and
                          // later steps see the inner tree directly.
                          if (is_unit_boost(factor)) return inner;
                          return LogicalAst::boost(std::move(inner), factor);
                        },
                        [&](const UserInputAst::Leaf& leaf) {
                          std::optional<LogicalAst> tree = compute_logical_ast_from_leaf_lenient(*leaf.leaf, errors);
                          // A leaf without a tree still fills its place in the parent clause, as
                          // an empty clause with the occur it was given.
                          return tree ? std::move(*tree) : LogicalAst::empty_clause();
                        },
                    },
                    ast.value);
}

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

QueryParserResult<LogicalAst> QueryParser::parse_query_to_logical_ast(std::string_view query) const {
  auto ast = query_grammar::parse_query(query);
  if (!ast) return quorvex::make_error(QueryParserError::syntax_error(std::string(query)));
  QueryParserErrors errors;
  LogicalAst tree = QueryParserWalk(*this).compute_logical_ast_lenient(*ast, errors);
  // A single recorded error fails the whole query; the partial tree is discarded and never
  // simplified.
  if (!errors.empty()) return quorvex::make_error(std::move(errors.front()));
  return LogicalAst::simplify(std::move(tree));
}

std::unique_ptr<Query> QueryParser::parse_plain_words(std::string_view query) const {
  // Boosts, fuzziness, `Must` by default or several default fields would each change the shape of
  // the result, which this shortcut does not model.
  if (!boost_.empty() || !fuzzy_.empty() || conjunction_by_default_ || default_fields_.size() != 1) return nullptr;
  absl::InlinedVector<std::string_view, 4> words;
  bool repeated = false;
  std::size_t pos = 0;
  while (true) {
    while (pos < query.size() && query_grammar::is_grammar_whitespace(static_cast<unsigned char>(query[pos]))) ++pos;
    if (pos == query.size()) break;
    const std::size_t start = pos;
    while (pos < query.size() && is_ascii_alnum(query[pos])) ++pos;
    // Also catches a word that starts with another character: for `+a` the scan stops at once on
    // the plus sign. A word that gets past here is therefore never empty.
    if (pos < query.size() && !query_grammar::is_grammar_whitespace(static_cast<unsigned char>(query[pos]))) {
      return nullptr;
    }
    const std::string_view word = query.substr(start, pos - start);
    if (word == "AND" || word == "OR" || word == "NOT" || word == "IN") return nullptr;
    // The grammar keeps the first of words written alike, before analysis:
    // "a a" is a clause of one word, "A a" one of two.
    if (std::find(words.begin(), words.end(), word) != words.end()) {
      // Remembered because `a a` must give a `BooleanQuery` with one clause, while `a` alone gives
      // a bare `TermQuery`.
      repeated = true;
      continue;
    }
    // Only distinct words count, as repeats have already gone back to the loop; the 33rd distinct
    // word ends the attempt.
    if (words.size() == PLAIN_WORDS_LIMIT) return nullptr;
    words.push_back(word);
  }
  if (words.empty()) return nullptr;

  const Field field = default_fields_.front();
  const FieldType& type = schema_.get_field_entry(field).field_type();
  if (type.kind() != FieldType::Kind::Str || !type.is_indexed()) return nullptr;
  const auto& indexing = type.text_options()->get_indexing_options();
  if (!indexing) return nullptr;
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizer_manager_.get(indexing->tokenizer());
  if (!analyzer) return nullptr;

  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(words.size());
  for (const std::string_view word : words) {
    tokenizer_api::BoxTokenStream stream = analyzer->token_stream(word);
    const tokenizer_api::Token* token = stream.next();
    if (token == nullptr) return nullptr;
    auto term = std::make_unique<TermQuery>(Term::from_field_text(field, token->text), IndexRecordOption::WithFreqs);
    // Exactly one token per word is required, as none or several would need the tree's empty
    // clause or phrase. The term is built before this call, so `token` is not read once the stream
    // has moved on.
    if (stream.next() != nullptr) return nullptr;
    if (words.size() == 1 && !repeated) return term;
    clauses.emplace_back(Occur::Should, std::move(term));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

QueryParserResult<std::unique_ptr<Query>> QueryParser::parse_query(std::string_view query) const {
  if (std::unique_ptr<Query> plain = parse_plain_words(query)) return plain;
  ASSIGN_OR_RETURN(LogicalAst tree, parse_query_to_logical_ast(query));
  return convert_to_query(fuzzy_, std::move(tree));
}

}  // namespace tessary::query
