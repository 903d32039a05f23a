/*
 * Bundles a schema, default fields and a tokenizer manager into a parser that works in two steps,
 * from text to logical tree and from tree to engine query.
 */
#include "tessary/src/query/query_parser.h"

namespace tessary::query {

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

QueryParserResult<LogicalAst> QueryParser::parse_query_to_logical_ast(std::string_view /*query*/) const {
  return quorvex::make_error(QueryParserError::unsupported_query("Query parsing is not available yet."));
}

QueryParserResult<std::unique_ptr<Query>> QueryParser::parse_query(std::string_view query) const {
  // An error from the first step returns here, so conversion runs only on a tree that was built.
  ASSIGN_OR_RETURN(LogicalAst tree, parse_query_to_logical_ast(query));
  return convert_to_query(std::move(tree));
}

}  // namespace tessary::query
