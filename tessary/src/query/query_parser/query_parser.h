// `QueryParser`: from the text of a user query to an engine `Query`.
//
// The grammar turns the text into a syntax tree; the parser resolves field
// names against the schema, runs each text field's analyzer over literal
// text, types every other literal by its field's type, builds a
// `LogicalAst`, simplifies it and converts it. Library: tessary::query_parser.
//
//   QueryParser parser = QueryParser::for_index(index, {text_field});
//   auto query = parser.parse_query("+quick \"brown fox\"");
//   if (!query) return fmt::format("Invalid query: {}", query.error().to_string());
//
// Parsing is lenient inside one query: a leaf that cannot become a literal
// records its error and the walk goes on; `parse_query` returns the earliest
// error (items left to right and depth first, fields in order, the lower
// bound before the upper one, set elements in order, and a query that only
// excludes last). A text the grammar refuses, nesting beyond its limit
// included, is `SyntaxError` with the whole text as received. No query text
// throws, aborts or hangs.
//
// Defaults: an item without +/- is `Should`, no field is boosted or fuzzy,
// regular expressions are refused. The setters exist for tests of the other
// settings and must be called before the parser is shared.
//
// With regular expressions allowed, a /pattern/ leaf needs a named text
// field without JSON path; the pattern is compiled here, bounded in size and
// states, and its errors are `UnsupportedQuery` ("Invalid regex: ...").
//
// Thread safety: after construction (and the test setters) the parser is
// immutable; `parse_query` may run on any number of threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/result.h"
#include "tessary/src/index/index.h"
#include "tessary/src/query/query.h"
#include "tessary/src/query/query_parser/logical_ast.h"
#include "tessary/src/query/query_parser/query_parser_error.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::query {

template <class T>
using QueryParserResult = quorvex::Result<T, QueryParserError>;

class QueryParser {
 public:
  // `default_fields`: searched, in this order, by literals that name no
  // field. Never fails.
  QueryParser(Schema schema, std::vector<Field> default_fields, tokenizer::TokenizerManager tokenizer_manager);

  // A parser over the index's schema sharing its tokenizer registry.
  [[nodiscard]] static QueryParser for_index(const Index& index, std::vector<Field> default_fields);

  // The query of `query`, or its earliest error.
  [[nodiscard]] QueryParserResult<std::unique_ptr<Query>> parse_query(std::string_view query) const;

  // The query `parse_query` gives for a text of plain words (ASCII letters
  // and digits, none of them an operator word, between the grammar's
  // whitespace; at most 32 distinct ones) searched in one text field whose
  // analyzer makes one token of each word, built without the grammar's tree
  // and the logical tree; null for any other text or setting, which needs
  // the whole parse.
  [[nodiscard]] std::unique_ptr<Query> parse_plain_words(std::string_view query) const;

  // The simplified logical tree `parse_query` converts.
  [[nodiscard]] QueryParserResult<LogicalAst> parse_query_to_logical_ast(std::string_view query) const;

  // For tests: the literals of `field` get boost `boost`.
  void set_field_boost(Field field, float boost) { boost_[field] = boost; }
  // For tests: items without +/- become `Must` instead of `Should`.
  void set_conjunction_by_default() noexcept { conjunction_by_default_ = true; }
  // For tests: single terms of `field` become fuzzy term queries.
  void set_field_fuzzy(Field field, Fuzzy fuzzy) { fuzzy_[field] = fuzzy; }
  // For tests: /pattern/ leaves are accepted instead of refused.
  void set_regexes_allowed(bool allowed) noexcept { regexes_allowed_ = allowed; }

 private:
  friend class QueryParserWalk;

  Schema schema_;
  std::vector<Field> default_fields_;
  tokenizer::TokenizerManager tokenizer_manager_;
  absl::flat_hash_map<Field, float> boost_;
  FuzzyMap fuzzy_;
  bool conjunction_by_default_ = false;
  bool regexes_allowed_ = false;
};

}  // namespace tessary::query
