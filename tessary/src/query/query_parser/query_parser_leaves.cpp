/*
 * Resolves the leaves of the syntax tree against the schema: literals, ranges, sets and patterns
 * become logical literals holding typed terms. A literal is first expanded to the fields it may
 * search, then each field turns the phrase into terms by its type, and the results are joined as
 * alternatives. Ranges and sets name one field and go through `compute_boundary_term`, which wants
 * exactly one term per text. Helpers below the leaf level return their error, or in
 * `resolve_bound` record it, and the `compute_` methods for whole leaves append to the shared
 * list, so the order of calls is the order of errors. Analyzers are fetched once per walk and kept
 * in `analyzers_`.
 */
#include <iterator>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "tessary/common/parse_float.h"
#include "tessary/src/core/json_utils.h"
#include "tessary/src/document/rfc3339.h"
#include "tessary/src/error/overloaded.h"
#include "tessary/src/query/query_parser/base64.h"
#include "tessary/src/query/query_parser/literal_values.h"
#include "tessary/src/query/query_parser/query_parser_walk.h"
#include "tessary/src/schema/facet.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::query {

namespace {

using query_grammar::UserInputBound;
using query_grammar::UserInputLeaf;
using query_grammar::UserInputLiteral;
using Literals = LogicalLiterals;

// Used for sets without a field as well as ranges, so both give the same message.
constexpr std::string_view RANGE_NEEDS_FIELD = "Range query need to target a specific field.";

LogicalLiteral term_literal(Term term) { return LogicalLiteral{LogicalLiteral::TermLiteral{std::move(term)}}; }

// Indexing skips JSON keys holding a NUL byte, so such a path matches
// nothing; the JSON term helpers must not see it either (a NUL reads as the
// end of the path there).
bool json_path_is_searchable(std::string_view json_path) { return json_path.find('\0') == std::string_view::npos; }

// The value of `text` typed by the field's type, shared by literals and
// bounds; text and JSON fields are handled by the callers. `date_for_search`
// truncates dates to whole seconds as they are indexed.
quorvex::Result<Term, QueryParserError> typed_term(Field field, const FieldType& type, std::string_view text,
                                                   bool date_for_search) {
  // Each case parses the whole text by the field's type and wraps a failure in the error kind for
  // that type. Nothing falls back to another type: `abc` on a U64 field is an `ExpectedInt` error,
  // not a text term.
  switch (type.kind()) {
    case FieldType::Kind::U64: {
      auto value = parse_u64(text);
      if (!value) return quorvex::make_error(QueryParserError::expected_int(value.error()));
      return Term::from_field_u64(field, *value);
    }
    case FieldType::Kind::I64: {
      auto value = parse_i64(text);
      if (!value) return quorvex::make_error(QueryParserError::expected_int(value.error()));
      return Term::from_field_i64(field, *value);
    }
    case FieldType::Kind::F64: {
      const std::optional<double> value = parse_f64(text);
      if (!value) {
        // `parse_f64` returns only an optional, so the reason has to be worked out here: empty
        // text gives `EmptyText` and everything else `InvalidFloat`.
        return quorvex::make_error(QueryParserError::expected_float(
            {text.empty() ? FloatParseError::Kind::EmptyText : FloatParseError::Kind::InvalidFloat}));
      }
      return Term::from_field_f64(field, *value);
    }
    case FieldType::Kind::Bool: {
      auto value = parse_bool(text);
      if (!value) return quorvex::make_error(QueryParserError::expected_bool(value.error()));
      return Term::from_field_bool(field, *value);
    }
    case FieldType::Kind::Date: {
      const std::optional<DateTime> value = document::parse_rfc3339(text);
      if (!value) return quorvex::make_error(QueryParserError::date_format_error({}));
      // Literals look for equality with indexed values and need the truncated form; bounds and set
      // elements keep the date as parsed.
      return date_for_search ? Term::from_field_date_for_search(field, *value) : Term::from_field_date(field, *value);
    }
    case FieldType::Kind::Facet: {
      auto facet = Facet::from_text(text);
      if (!facet) return quorvex::make_error(QueryParserError::facet_format_error(std::move(facet).error()));
      return Term::from_facet(field, *facet);
    }
    case FieldType::Kind::Bytes: {
      auto bytes = decode_base64(text);
      if (!bytes) return quorvex::make_error(QueryParserError::expected_base64(bytes.error()));
      return Term::from_field_bytes(field, *bytes);
    }
    case FieldType::Kind::IpAddr: {
      auto addr = parse_ip_addr(text);
      if (!addr) return quorvex::make_error(QueryParserError::ip_format_error(addr.error()));
      return Term::from_field_ip_addr(field, *addr);
    }
    case FieldType::Kind::Str:
    case FieldType::Kind::JsonObject:
      break;
  }
  // Both callers branch off for text and JSON fields before they come here, so arriving means that
  // a caller broke this precondition.
  quorvex::fail_invariant("text and JSON fields are typed by their analyzer");
}

// A phrase match compares token positions, so frequencies alone are not enough. A field without
// indexing options has no positions either.
bool has_positions(const std::optional<TextFieldIndexing>& indexing) {
  return indexing && indexing->index_option() == IndexRecordOption::WithFreqsAndPositions;
}

}  // namespace

// Looks in the walk's own cache before asking the manager, so a query with many words in one field
// fetches its analyzer once. The manager's result is moved into the cache and the pointer refers
// to that entry; callers use it at once and ask again next time instead of holding it. A name the
// manager does not know returns null and is not cached.
tokenizer::TextAnalyzer* QueryParserWalk::analyzer(const std::string& name) const {
  for (auto& [known, analyzer] : analyzers_) {
    if (known == name) return &analyzer;
  }
  std::optional<tokenizer::TextAnalyzer> found = parser_.tokenizer_manager_.get(name);
  if (!found) return nullptr;
  return &analyzers_.emplace_back(name, std::move(*found)).second;
}

// A field without an entry gets exactly 1, which `is_unit_boost` recognises, so its literals are
// not wrapped.
float QueryParserWalk::field_boost(Field field) const {
  const auto it = parser_.boost_.find(field);
  return it == parser_.boost_.end() ? 1.0F : it->second;
}

// An empty optional means that the leaf gives no tree, usually with an error recorded; the caller
// puts an empty clause in its place. `compute_literal` does that itself and always returns a tree.
std::optional<LogicalAst> QueryParserWalk::compute_logical_ast_from_leaf_lenient(const UserInputLeaf& leaf,
                                                                                 QueryParserErrors& errors) const {
  return std::visit(Overloaded{
                        [&](const UserInputLeaf::Literal& literal) -> std::optional<LogicalAst> {
                          return compute_literal(literal, errors);
                        },
                        [&](const UserInputLeaf::All&) -> std::optional<LogicalAst> {
                          return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::All{}});
                        },
                        [&](const UserInputLeaf::Range& range) { return compute_range(range, errors); },
                        [&](const UserInputLeaf::Set& set) { return compute_set(set, errors); },
                        [&](const UserInputLeaf::Exists&) -> std::optional<LogicalAst> {
                          errors.push_back(QueryParserError::unsupported_query("Exists queries are not supported."));
                          return std::nullopt;
                        },
                        [&](const UserInputLeaf::Regex& regex) { return compute_regex(regex, errors); },
                    },
                    leaf.value);
}

// One literal may search several fields, and each field may give no, one or several logical
// literals. They all land in one flat list of alternatives, so a match in any field satisfies the
// literal.
LogicalAst QueryParserWalk::compute_literal(const UserInputLiteral& literal, QueryParserErrors& errors) const {
  auto triplets = compute_path_triplets_for_literal(literal);
  if (!triplets) {
    errors.push_back(std::move(triplets).error());
    return LogicalAst::empty_clause();
  }
  absl::InlinedVector<LogicalAst, 1> trees;
  // Held apart from `errors` until every field has been tried, because these errors count only if
  // no field gives a tree.
  QueryParserErrors field_errors;
  for (const PathTriplet& triplet : *triplets) {
    auto literals =
        compute_logical_ast_for_leaf(triplet.field, triplet.json_path, triplet.phrase, literal.slop, literal.prefix);
    if (!literals) {
      field_errors.push_back(std::move(literals).error());
      continue;
    }
    // The boost wraps each literal on its own, not the joined clause, since fields in the same
    // clause may have different boosts.
    const float boost = field_boost(triplet.field);
    for (LogicalLiteral& logical : *literals) {
      LogicalAst tree = LogicalAst::leaf(std::move(logical));
      trees.push_back(is_unit_boost(boost) ? std::move(tree) : LogicalAst::boost(std::move(tree), boost));
    }
  }
  // Either each field failed or some gave no tokens. With one failing field and one whose analyzer
  // drops the word, the failure is still reported; with no failure at all the result is an empty
  // clause and no error.
  if (trees.empty()) {
    for (QueryParserError& error : field_errors) errors.push_back(std::move(error));
    return LogicalAst::empty_clause();
  }
  // One field that accepts the literal is enough: the others' errors go.
  if (trees.size() == 1) return std::move(trees.front());
  std::vector<LogicalClauseChild> children;
  children.reserve(trees.size());
  // Children are `Should` whatever the parser's default, as they are alternatives for one item.
  // The occur of the item itself is set by the enclosing clause.
  for (LogicalAst& tree : trees) children.push_back(LogicalClauseChild{Occur::Should, std::move(tree)});
  return LogicalAst::clause(std::move(children));
}

quorvex::Result<QueryParserWalk::PathTriplets, QueryParserError>
QueryParserWalk::compute_path_triplets_for_literal(const UserInputLiteral& literal) const {
  PathTriplets triplets;
  // Default fields are searched with an empty JSON path. Without any, the literal has nowhere to
  // go and fails, even though the grammar accepted it.
  if (!literal.field_name) {
    if (parser_.default_fields_.empty()) return quorvex::make_error(QueryParserError::no_default_field_declared());
    for (const Field field : parser_.default_fields_) triplets.push_back(PathTriplet{field, {}, literal.phrase});
    return triplets;
  }
  const std::string& full_path = *literal.field_name;
  // `find_field` gives the field and the rest of the name as a JSON path. A name found in the
  // schema wins over the same name read as a path in a default JSON field.
  if (const auto found = parser_.schema_.find_field(full_path)) {
    triplets.push_back(PathTriplet{found->first, std::string(found->second), literal.phrase});
    return triplets;
  }
  // An unknown name may be a path inside the JSON fields searched by
  // default.
  for (const Field field : parser_.default_fields_) {
    const JsonObjectOptions* json = parser_.schema_.get_field_entry(field).field_type().json_object_options();
    // With a default JSON field `attrs`, the query `color:red` searches the path `color` inside
    // `attrs`. JSON fields without text indexing are passed over, so if no other field qualifies
    // the error is an unknown field and not an unindexed one.
    if (json != nullptr && json->get_text_indexing_options()) {
      triplets.push_back(PathTriplet{field, full_path, literal.phrase});
    }
  }
  if (triplets.empty()) return quorvex::make_error(QueryParserError::field_does_not_exist(full_path));
  return triplets;
}

// Gives the literals of one field. An empty list is a valid result and means that the phrase has
// nothing to search for there; a failure is returned and `compute_literal` decides whether it
// matters.
quorvex::Result<Literals, QueryParserError> QueryParserWalk::compute_logical_ast_for_leaf(
    Field field, std::string_view json_path, std::string_view phrase, std::uint32_t slop, bool prefix) const {
  const FieldEntry& entry = parser_.schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  if (!type.is_indexed()) return quorvex::make_error(QueryParserError::field_not_indexed(entry.name()));
  // Only JSON fields have paths inside them, so `title.sub` on a text field `title` is reported as
  // the unknown field `title.sub`.
  if (!json_path.empty() && !type.is_json()) {
    return quorvex::make_error(QueryParserError::field_does_not_exist(fmt::format("{}.{}", entry.name(), json_path)));
  }
  switch (type.kind()) {
    case FieldType::Kind::Str:
      // Only text fields receive `slop` and `prefix`; for JSON and the typed fields below they
      // have no effect.
      return generate_literals_for_str(field, phrase, slop, prefix);
    case FieldType::Kind::JsonObject:
      return generate_literals_for_json_object(field, json_path, phrase);
    default:
      break;
  }
  ASSIGN_OR_RETURN(Term term, typed_term(field, type, phrase, /*date_for_search=*/true));
  Literals literals;
  literals.push_back(term_literal(std::move(term)));
  return literals;
}

// The number of tokens picks the result: none gives an empty list, one gives a term, and two or
// more give a phrase. The choice follows the analyzer, not the quotes, so an unquoted word that
// the analyzer splits becomes a phrase too.
quorvex::Result<Literals, QueryParserError> QueryParserWalk::generate_literals_for_str(Field field,
                                                                                       std::string_view phrase,
                                                                                       std::uint32_t slop,
                                                                                       bool prefix) const {
  const FieldEntry& entry = parser_.schema_.get_field_entry(field);
  const auto& indexing = entry.field_type().text_options()->get_indexing_options();
  if (!indexing) return quorvex::make_error(QueryParserError::field_not_indexed(entry.name()));
  tokenizer::TextAnalyzer* analyzer = this->analyzer(indexing->tokenizer());
  if (analyzer == nullptr) {
    return quorvex::make_error(QueryParserError::unknown_tokenizer(indexing->tokenizer(), entry.name()));
  }

  // A word is one token: its term stays inline, and only a phrase moves its
  // terms to the vector the phrase keeps.
  absl::InlinedVector<std::pair<std::size_t, Term>, 1> terms;
  {
    tokenizer_api::BoxTokenStream stream = analyzer->token_stream(phrase);
    while (const tokenizer_api::Token* token = stream.next()) {
      // The position comes from the token and not from a counter, so a gap left by a dropped token
      // stays in the phrase.
      terms.emplace_back(token->position, Term::from_field_text(field, token->text));
    }
  }
  Literals literals;
  if (terms.size() >= 2) {
    // Checked only for phrases: on a field without positions `fox` works and `"brown fox"` is
    // refused.
    if (!has_positions(indexing)) {
      return quorvex::make_error(QueryParserError::field_does_not_have_positions_indexed(entry.name()));
    }
    std::vector<std::pair<std::size_t, Term>> phrase_terms(std::make_move_iterator(terms.begin()),
                                                           std::make_move_iterator(terms.end()));
    literals.push_back(LogicalLiteral{LogicalLiteral::Phrase{std::move(phrase_terms), slop, prefix}});
    return literals;
  }
  // A prefix phrase needs a full term before the last, partial one. Text that analyzes to one
  // token or none is therefore an error here, where without the prefix it would be a term or an
  // empty list.
  if (prefix) {
    return quorvex::make_error(
        QueryParserError::phrase_prefix_requires_at_least_two_terms(std::string(phrase), indexing->tokenizer()));
  }
  if (terms.size() == 1) literals.push_back(term_literal(std::move(terms.front().second)));
  return literals;
}

// JSON values carry no declared type, so a phrase can be searched both as a typed value and as
// text. A `42` that converts gives a typed term and, if the analyzer keeps it, a text term, which
// `compute_literal` joins as alternatives.
quorvex::Result<Literals, QueryParserError> QueryParserWalk::generate_literals_for_json_object(
    Field field, std::string_view json_path, std::string_view phrase) const {
  const FieldEntry& entry = parser_.schema_.get_field_entry(field);
  const JsonObjectOptions& options = *entry.field_type().json_object_options();
  const auto& indexing = options.get_text_indexing_options();
  if (!indexing) return quorvex::make_error(QueryParserError::field_not_indexed(entry.name()));
  tokenizer::TextAnalyzer* analyzer = this->analyzer(indexing->tokenizer());
  if (analyzer == nullptr) {
    return quorvex::make_error(QueryParserError::unknown_tokenizer(indexing->tokenizer(), entry.name()));
  }

  Literals literals;
  // No literal and no error: the query stays valid and this path adds nothing to it.
  if (!json_path_is_searchable(json_path)) return literals;
  const Term path_term = Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
  if (std::optional<Term> typed = core::convert_to_fast_value_and_append_to_json_term(path_term, phrase, true)) {
    literals.push_back(term_literal(std::move(*typed)));
  }
  std::vector<std::pair<std::size_t, Term>> terms;
  {
    tokenizer_api::BoxTokenStream stream = analyzer->token_stream(phrase);
    while (const tokenizer_api::Token* token = stream.next()) {
      // Appending changes the term in place, so each token starts from a fresh copy of the path.
      // Without the copy the second token would be added behind the first.
      Term term = path_term;
      term.append_type_and_str(token->text);
      terms.emplace_back(token->position, std::move(term));
    }
  }
  // Covers no token and one token alike. The typed literal pushed above stays in the list, so text
  // that the analyzer drops can still be found by its value.
  if (terms.size() < 2) {
    for (auto& [position, term] : terms) literals.push_back(term_literal(std::move(term)));
    return literals;
  }
  if (!has_positions(indexing)) {
    // The error replaces the whole list, the typed literal included.
    return quorvex::make_error(QueryParserError::field_does_not_have_positions_indexed(entry.name()));
  }
  // JSON phrases are exact: slop is fixed at 0 and the last word is never a prefix.
  literals.push_back(LogicalLiteral{LogicalLiteral::Phrase{std::move(terms), 0, false}});
  return literals;
}

// Each bound is resolved on its own, and one that fails is recorded and left open so that the
// other is still checked. `[abc TO xyz]` on a U64 field records two errors, the lower one first.
std::optional<LogicalAst> QueryParserWalk::compute_range(const UserInputLeaf::Range& range,
                                                         QueryParserErrors& errors) const {
  if (!range.field) {
    errors.push_back(QueryParserError::unsupported_query(std::string(RANGE_NEEDS_FIELD)));
    return std::nullopt;
  }
  const auto found = parser_.schema_.find_field(*range.field);
  if (!found) {
    errors.push_back(QueryParserError::field_does_not_exist(*range.field));
    return std::nullopt;
  }
  const auto [field, json_path] = *found;
  Bound<Term> lower = resolve_bound(field, json_path, range.lower, errors);
  Bound<Term> upper = resolve_bound(field, json_path, range.upper, errors);
  // Both sides are open for `[* TO *]` and when both bounds failed. Without a bound there is no
  // term to carry the field, so no range is built; for `[* TO *]` this happens without an error.
  if (lower.is_unbounded() && upper.is_unbounded()) return std::nullopt;
  return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Range{std::move(lower), std::move(upper)}});
}

// Elements are typed by the same rules as range bounds, so one that splits into several tokens is
// refused with the message for bounds. Elements that fail are recorded and left out, the rest keep
// their order, and repeated elements are not removed.
std::optional<LogicalAst> QueryParserWalk::compute_set(const UserInputLeaf::Set& set, QueryParserErrors& errors) const {
  if (!set.field) {
    errors.push_back(QueryParserError::unsupported_query(std::string(RANGE_NEEDS_FIELD)));
    return std::nullopt;
  }
  const auto found = parser_.schema_.find_field(*set.field);
  if (!found) {
    errors.push_back(QueryParserError::field_does_not_exist(*set.field));
    return std::nullopt;
  }
  const auto [field, json_path] = *found;
  std::vector<Term> elements;
  elements.reserve(set.elements.size());
  for (const std::string& element : set.elements) {
    auto term = compute_boundary_term(field, json_path, element);
    if (term) {
      elements.push_back(std::move(*term));
    } else {
      errors.push_back(std::move(term).error());
    }
  }
  return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Set{std::move(elements)}});
}

std::optional<LogicalAst> QueryParserWalk::compute_regex(const UserInputLeaf::Regex& regex,
                                                         QueryParserErrors& errors) const {
  // Covers the refusals that are `UnsupportedQuery`. An unknown field has its own kind and is
  // pushed directly below.
  const auto refuse = [&](std::string message) -> std::optional<LogicalAst> {
    errors.push_back(QueryParserError::unsupported_query(std::move(message)));
    return std::nullopt;
  };
  // Comes before all other checks, so with patterns switched off the answer is the same whatever
  // the field or pattern.
  if (!parser_.regexes_allowed_) return refuse("Regex queries are not allowed.");
  if (!regex.field) return refuse("Regex query need to target a specific field.");
  const auto found = parser_.schema_.find_field(*regex.field);
  if (!found) {
    errors.push_back(QueryParserError::field_does_not_exist(*regex.field));
    return std::nullopt;
  }
  const auto [field, json_path] = *found;
  if (!json_path.empty()) return refuse("Regex query does not support json paths.");
  // The pattern is compiled only after the field has passed, so a wrong field is reported ahead of
  // an invalid pattern.
  if (parser_.schema_.get_field_entry(field).field_type().kind() != FieldType::Kind::Str) {
    return refuse("Regex query only supported on text fields");
  }
  // The compiled program and its DFA are bounded (size limit, state limit),
  // so a hostile pattern is refused here instead of growing without end.
  auto compiled = regex::Regex::new_regex(regex.pattern);
  if (!compiled) return refuse("Invalid regex: " + compiled.error().to_string());
  // Shared and const, so copies of the literal can point to one compiled pattern instead of
  // compiling it again.
  auto pattern = std::make_shared<const regex::Regex>(std::move(*compiled));
  return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Regex{std::move(pattern), field}});
}

Bound<Term> QueryParserWalk::resolve_bound(Field field, std::string_view json_path, const UserInputBound& bound,
                                           QueryParserErrors& errors) const {
  // A lone `*` leaves the side open for every field type, before any typing, so it is never parsed
  // as a number or sent to an analyzer. It also makes no difference whether that side was
  // inclusive or exclusive.
  if (bound.kind() == UserInputBound::Kind::Unbounded || bound.value() == "*") return Bound<Term>::unbounded();
  auto term = compute_boundary_term(field, json_path, bound.value());
  if (!term) {
    errors.push_back(std::move(term).error());
    // Leaving the side open only lets the walk go on; the recorded error still fails the query in
    // `parse_query_to_logical_ast`.
    return Bound<Term>::unbounded();
  }
  return bound.kind() == UserInputBound::Kind::Inclusive ? Bound<Term>::included(std::move(*term))
                                                         : Bound<Term>::excluded(std::move(*term));
}

// Turns the text of a bound or a set element into exactly one term. Numbers, dates and the like go
// through `typed_term`, JSON text is typed by its content, and text fields run their analyzer.
quorvex::Result<Term, QueryParserError> QueryParserWalk::compute_boundary_term(Field field, std::string_view json_path,
                                                                               std::string_view text) const {
  const FieldEntry& entry = parser_.schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // Either storage form will do here, whereas `compute_logical_ast_for_leaf` insists on an indexed
  // field. Text fields must still have indexing options, checked further down, because their
  // analyzer is named there.
  if (!type.is_fast() && !type.is_indexed()) {
    return quorvex::make_error(QueryParserError::field_not_indexed(entry.name()));
  }
  if (!json_path.empty() && !type.is_json()) {
    return quorvex::make_error(QueryParserError::unsupported_query("Json path is not supported for field " +
                                                                   quorvex::debug_str(entry.name())));
  }
  if (type.kind() == FieldType::Kind::JsonObject) {
    const JsonObjectOptions& options = *type.json_object_options();
    Term term = Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
    if (json_path_is_searchable(json_path)) {
      // Unlike a literal, a bound takes a single reading: if the text converts to a typed value
      // that term is returned alone, and the text form is used only when it does not.
      if (std::optional<Term> typed = core::convert_to_fast_value_and_append_to_json_term(term, text, false)) {
        return std::move(*typed);
      }
    }
    // The text is appended as written, without the analyzer, so upper case stays upper case.
    term.append_type_and_str(text);
    return term;
  }
  if (type.kind() != FieldType::Kind::Str) return typed_term(field, type, text, /*date_for_search=*/false);

  const auto& indexing = type.text_options()->get_indexing_options();
  if (!indexing) return quorvex::make_error(QueryParserError::field_not_indexed(entry.name()));
  tokenizer::TextAnalyzer* analyzer = this->analyzer(indexing->tokenizer());
  if (analyzer == nullptr) {
    return quorvex::make_error(QueryParserError::unknown_tokenizer(indexing->tokenizer(), entry.name()));
  }
  std::vector<Term> terms;
  {
    tokenizer_api::BoxTokenStream stream = analyzer->token_stream(text);
    while (const tokenizer_api::Token* token = stream.next())
      terms.push_back(Term::from_field_text(field, token->text));
  }
  // No token is refused just like several, since a bound needs one term to compare with.
  if (terms.size() == 1) return std::move(terms.front());
  std::string list = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i != 0) list += ", ";
    list += terms[i].debug_string();
  }
  list += ']';
  // `list` has brackets of its own inside those of the format, so two tokens show as `[[first,
  // second]]` and none as `[[]]`.
  return quorvex::make_error(QueryParserError::unsupported_query(
      fmt::format("Range query boundary cannot have multiple tokens: {} [{}].", quorvex::debug_str(text), list)));
}

}  // namespace tessary::query
