// Schemas and parsers shared by the query parser tests: the text index's
// schema, and one schema with a field of every type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::query::testing {

// "id": raw tokenizer, Basic, stored; "text": default tokenizer with
// positions. Field 0 and field 1.
inline Schema text_index_schema() {
  // Ids follow the order of the add calls. text_index_parser() relies on it: with the two calls
  // swapped, its Field(1) would be "id".
  SchemaBuilder b;
  b.add_text_field("id", TextOptions()
                             .set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_index_option(
                                 IndexRecordOption::Basic))
                             .set_stored());
  b.add_text_field("text", TextOptions().set_indexing_options(
                               TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  // build() is called on the moved builder, so b must not be used after this line.
  return std::move(b).build();
}

// Words without a field name search "text"; "id" has to be named, as in id:a.
inline QueryParser text_index_parser() {
  return QueryParser(text_index_schema(), {Field(1)}, tokenizer::TokenizerManager::default_manager());
}

// One field per type, in this id order.
inline Schema typed_schema() {
  // Tests address these fields by literal number, such as Field(8) or Field(13), so a new field
  // belongs at the end; inserted earlier, it would shift the later ids.
  SchemaBuilder b;
  b.add_field(FieldEntry("u", FieldType::u64(NumericOptions().set_indexed())));                 // 0
  b.add_field(FieldEntry("i", FieldType::i64(NumericOptions().set_indexed())));                 // 1
  b.add_field(FieldEntry("f", FieldType::f64(NumericOptions().set_indexed())));                 // 2
  b.add_field(FieldEntry("b", FieldType::boolean(NumericOptions().set_indexed())));             // 3
  b.add_field(FieldEntry("d", FieldType::date(DateOptions().set_indexed())));                   // 4
  b.add_field(FieldEntry("fa", FieldType::facet(FacetOptions())));                              // 5
  b.add_field(FieldEntry("by", FieldType::bytes(BytesOptions().set_indexed())));                // 6
  b.add_field(FieldEntry("ip", FieldType::ip_addr(IpAddrOptions().set_indexed())));             // 7
  // Frequencies without positions, the counterpart of "pos" (13) for queries that depend on
  // positions. "jnp" (14) stands in the same relation to "j" (9).
  b.add_text_field("np", TextOptions().set_indexing_options(                                    // 8
                             TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  b.add_field(FieldEntry("j", FieldType::json_object(JsonObjectOptions().set_indexing_options(  // 9
                                   TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)))));
  // This field and the next are u64 like "u" but leave out set_indexed(): one is merely fast, the
  // other merely stored.
  b.add_field(FieldEntry("fast", FieldType::u64(NumericOptions().set_fast())));                 // 10
  b.add_field(FieldEntry("stored", FieldType::u64(NumericOptions().set_stored())));             // 11
  // The schema builds whatever the tokenizer is called. A regex leaf does not use the analyzer, so
  // odd:/x/ still parses.
  b.add_text_field("odd", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("nope")));  // 12
  b.add_text_field("pos", TextOptions().set_indexing_options(                                   // 13
                              TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  b.add_field(FieldEntry("jnp", FieldType::json_object(JsonObjectOptions().set_indexing_options(  // 14
                                     TextFieldIndexing().set_index_option(IndexRecordOption::Basic)))));
  // Keeps the case of its input: raw:Abc looks for "Abc", whereas pos:ABC looks for "abc".
  b.add_text_field("raw", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")));  // 15
  return std::move(b).build();
}

// The default fields are ids of typed_schema(), which is built anew on each call.
inline QueryParser typed_parser(std::vector<Field> default_fields) {
  return QueryParser(typed_schema(), std::move(default_fields), tokenizer::TokenizerManager::default_manager());
}

// "Q <converted query's debug form>" or "E <error display text>".
inline std::string render(const QueryParser& parser, std::string_view text) {
  // Success and failure both become one string, so a test needs a single comparison; the leading
  // letter keeps them apart. For example, u:x gives "E Expected a valid integer: ..." because x is
  // no digit.
  auto query = parser.parse_query(text);
  if (!query) return "E " + query.error().to_string();
  return "Q " + (*query)->debug_string();
}

// "L <logical tree's debug form>" or "E <error display text>".
inline std::string render_logical(const QueryParser& parser, std::string_view text) {
  // Stops at the logical tree, before conversion to a query, so occurrences and boosts stay
  // visible: (pos:/a/)^3 gives "L (Regex(field=13, "a"))^3".
  auto tree = parser.parse_query_to_logical_ast(text);
  if (!tree) return "E " + tree.error().to_string();
  return "L " + tree->debug_string();
}

}  // namespace tessary::query::testing
