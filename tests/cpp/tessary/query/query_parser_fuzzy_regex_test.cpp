// The parser settings only tests turn on: fields whose single terms become
// fuzzy term queries, and /pattern/ leaves once regular expressions are
// allowed (the refusals in their order, compile errors, and queries that
// search a written segment).
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/regex/regex.h"
#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/fuzzy_term_query.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/query/regex_query.h"
#include "tests/cpp/tessary/query/query_parser_fixture.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query::testing {
namespace {

// Field ids of typed_schema().
const Field kU(0);
const Field kNoPositions(8);
const Field kJson(9);
const Field kPos(13);
const Field kRaw(15);

// A JSON default field too: unknown names are searched as its paths by
// literals, never by regular expressions.
QueryParser regex_parser() {
  QueryParser parser = typed_parser({kPos, kJson});
  parser.set_regexes_allowed(true);
  return parser;
}

const std::string kInvalid = "E Unsupported query: Invalid regex: ";

std::string nested(std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); }

TEST(QueryParserFuzzyRegexTest, RegexLeavesAreRefusedInOrder) {
  const std::string not_text = "E Unsupported query: Regex query only supported on text fields";
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/a.*/", "E Unsupported query: Regex query need to target a specific field."},
      {"nofield:/a.*/", "E Field does not exist: 'nofield'"},
      // Not searched as a path of the JSON default field.
      {"nofield.k:/a/", "E Field does not exist: 'nofield.k'"},
      {"j.k:/a/", "E Unsupported query: Regex query does not support json paths."},
      {"j:/a/", not_text},
      {"u:/1/", not_text},
      {"fa:/a/", not_text},
      {"by:/a/", not_text},
      // A dotted name resolves to a text field with a path: refused as a path.
      {"pos.k:/a/", "E Unsupported query: Regex query does not support json paths."},
      {"pos:/a(/", kInvalid + "regex parse error: unclosed group (at offset 2)"},
      {"pos:/a{2,1}/",
       kInvalid + "regex parse error: invalid repetition count range, the start must be <= the end (at offset 6)"},
      {"pos:/a*?/", kInvalid + "Lazy reptition operators such as '+?' are not allowed."},
      // Bounded: patterns whose program or automaton would grow past the
      // limits, or that nest too deeply, fail to compile.
      {"pos:/[ab]*a[ab]{12}/", kInvalid + "Compiled regex exceeds size limit of 1000 states"},
      {"pos:/a{1000}{1000}/", kInvalid + "Compiled regex exceeds size limit of 10485760 bytes"},
      {"pos:/" + nested(100000) + "/",
       kInvalid + "regex parse error: exceed the maximum nesting depth 250 (at offset 251)"},
      // The earliest error of the query wins, regex refusals included.
      {"u:x pos:/a(/", "E Expected a valid integer: 'IntParseError { kind: InvalidDigit }'"},
      {"pos:/a(/ u:x", kInvalid + "regex parse error: unclosed group (at offset 2)"},
      {"/a/ nofield:/b/", "E Unsupported query: Regex query need to target a specific field."},
  };
  const QueryParser parser = regex_parser();
  for (const Case& c : cases) EXPECT_EQ(render(parser, c.query), c.expected) << c.query;

  // Refused before any other check while regular expressions are off.
  const QueryParser defaults = typed_parser({kPos});
  for (const std::string query : {"/a.*/", "nofield:/a/", "j.k:/a/", "u:/1/", "pos:/a(/", "pos:/a.*/"}) {
    EXPECT_EQ(render(defaults, query), "E Unsupported query: Regex queries are not allowed.") << query;
  }
}

TEST(QueryParserFuzzyRegexTest, RegexLeavesOnTextFields) {
  QueryParser parser = regex_parser();
  // Neither the field boost nor the analyzer applies to a pattern, and the
  // field's tokenizer and positions play no part.
  parser.set_field_boost(kPos, 2.0F);
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pos:/Ab.*/", "L Regex(field=13, \"Ab.*\")"},
      {"np:/a|b/", "L Regex(field=8, \"a|b\")"},
      {"odd:/x/", "L Regex(field=12, \"x\")"},
      {"raw:/a\\/b/", "L Regex(field=15, \"a/b\")"},
      {"pos:/" + nested(20) + "/", "L Regex(field=13, \"" + nested(20) + "\")"},
      {"(pos:/a/)^3", "L (Regex(field=13, \"a\"))^3"},
      {"+pos:/a/ -raw:/b/", "L (+Regex(field=13, \"a\") -Regex(field=15, \"b\"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_logical(parser, c.query), c.expected) << c.query;

  auto query = parser.parse_query("raw:/ab[0-9]+/");
  ASSERT_TRUE(query.has_value());
  const auto* regex_query = dynamic_cast<const RegexQuery*>(query->get());
  ASSERT_NE(regex_query, nullptr);
  EXPECT_EQ(regex_query->field(), kRaw);
  EXPECT_EQ(regex_query->regex()->original(), "ab[0-9]+");
  // The query holds the only reference to the compiled pattern.
  EXPECT_EQ(regex_query->regex().use_count(), 1);
}

TEST(QueryParserFuzzyRegexTest, FuzzyFieldsTurnSingleTermsIntoFuzzyQueries) {
  QueryParser parser = typed_parser({kPos});
  parser.set_field_fuzzy(kPos, Fuzzy{.prefix = false, .transpose_cost_one = true, .distance = 1});
  parser.set_field_fuzzy(kRaw, Fuzzy{.prefix = true, .transpose_cost_one = false, .distance = 2});
  parser.set_field_fuzzy(kU, Fuzzy{.prefix = false, .transpose_cost_one = true, .distance = 1});
  parser.set_field_fuzzy(kJson, Fuzzy{.prefix = false, .transpose_cost_one = false, .distance = 0});
  const auto fuzzy = [](const std::string& term, int distance, bool swap, bool prefix) {
    return "FuzzyTermQuery { term: " + term + ", distance: " + std::to_string(distance) +
           ", transposition_cost_one: " + (swap ? "true" : "false") + ", prefix: " + (prefix ? "true" : "false") +
           " }";
  };
  const std::string pos_abc = "Term(field=13, type=Str, \"abc\")";
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", "Q " + fuzzy(pos_abc, 1, true, false)},
      {"pos:ABC", "Q " + fuzzy(pos_abc, 1, true, false)},
      {"raw:Abc", "Q " + fuzzy("Term(field=15, type=Str, \"Abc\")", 2, false, true)},
      // Conversion never fails: a term the fuzzy query cannot take is
      // refused when its weight is built.
      {"u:5", "Q " + fuzzy("Term(field=0, type=U64, 5)", 1, true, false)},
      {"np:abc", "Q TermQuery(Term(field=8, type=Str, \"abc\"))"},
      {"abc^2", "Q Boost(query=" + fuzzy(pos_abc, 1, true, false) + ", boost=2)"},
      {"abc np:abc",
       "Q BooleanQuery { subqueries: [(Should, " + fuzzy(pos_abc, 1, true, false) +
           "), (Should, TermQuery(Term(field=8, type=Str, \"abc\")))], minimum_number_should_match: 1 }"},
      // Phrases, ranges and sets of a fuzzy field stay what they are.
      {"\"abc def\"", "Q PhraseQuery { field: Field(13), phrase_terms: [(0, " + pos_abc +
                           "), (1, Term(field=13, type=Str, \"def\"))], slop: 0 }"},
      {"pos: IN [abc]", "Q TermSetQuery { terms_map: {Field(13): [" + pos_abc + "]} }"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(parser, c.query), c.expected) << c.query;

  // A JSON field's string term becomes fuzzy over its whole key; its typed
  // term does too, and is refused when the weight is built.
  auto json = parser.parse_query("j.k:5");
  ASSERT_TRUE(json.has_value());
  const auto* clause = dynamic_cast<const BooleanQuery*>(json->get());
  ASSERT_NE(clause, nullptr);
  ASSERT_EQ(clause->clauses().size(), 2u);
  std::vector<std::string> errors;
  for (const auto& [occur, sub] : clause->clauses()) {
    const auto* fuzzy_query = dynamic_cast<const FuzzyTermQuery*>(sub.get());
    ASSERT_NE(fuzzy_query, nullptr) << sub->debug_string();
    EXPECT_EQ(fuzzy_query->term().field(), kJson);
    auto weight = fuzzy_query->weight(EnableScoring::disabled_from_schema(typed_schema()));
    errors.push_back(weight ? "ok" : weight.error().to_string());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"An invalid argument was passed: 'The fuzzy term query requires a "
                                              "string path type for a json term. Found I64'",
                                              "ok"}));
}

// One segment of one text field, searched through parsed queries.
struct Words {
  Index index;
  Field word;
  SegmentReader reader;
};

const std::vector<std::string> kWords = {"abc", "acb", "abd", "abcdef", "xyz", "ab1", "ab12", "\xc3\xbc" "ber",
                                         "uber", "b"};

Words words() {
  SchemaBuilder b;
  const Field word = b.add_text_field("word", indexed_text(IndexRecordOption::WithFreqs, "raw"));
  const Index index = Index::create_in_ram(std::move(b).build());
  return {index, word, open_segment(write_texts(index, word, kWords))};
}

std::vector<std::string> search(const QueryParser& parser, std::string_view text, const Words& w) {
  auto query = parser.parse_query(text);
  EXPECT_TRUE(query.has_value()) << text << ": " << (query ? "" : query.error().to_string());
  if (!query) return {};
  auto weight = (*query)->weight(EnableScoring::disabled_from_schema(w.index.schema()));
  EXPECT_TRUE(weight.has_value()) << text;
  if (!weight) return {};
  std::vector<std::string> out;
  for (const DocId doc : matching_docs(**weight, w.reader)) out.push_back(kWords[doc]);
  return out;
}

TEST(QueryParserFuzzyRegexTest, ParsedQueriesSearchASegment) {
  const Words w = words();
  QueryParser regexes(w.index.schema(), {w.word}, tokenizer::TokenizerManager::default_manager());
  regexes.set_regexes_allowed(true);
  QueryParser swaps = regexes;
  swaps.set_field_fuzzy(w.word, Fuzzy{.prefix = false, .transpose_cost_one = true, .distance = 1});
  QueryParser prefixes = regexes;
  prefixes.set_field_fuzzy(w.word, Fuzzy{.prefix = true, .transpose_cost_one = false, .distance = 0});
  struct Case {
    const QueryParser* parser;
    std::string query;
    std::vector<std::string> expected;  // in document order
  };
  const std::vector<Case> cases = {
      // Whole keys only: b selects the key b, not abc.
      {&regexes, "word:/b/", {"b"}},
      {&regexes, "word:/ab.*/", {"abc", "abd", "abcdef", "ab1", "ab12"}},
      {&regexes, "word:/[a-c][0-9]+/", {}},
      {&regexes, "word:/ab[0-9]+/", {"ab1", "ab12"}},
      {&regexes, "word:/.ber/", {"\xc3\xbc" "ber", "uber"}},
      {&regexes, "word:/abc/ word:/xyz/", {"abc", "xyz"}},
      {&regexes, "abc", {"abc"}},
      {&swaps, "abc", {"abc", "acb", "abd", "ab1"}},
      {&swaps, "\xc3\xbc" "ber", {"\xc3\xbc" "ber", "uber"}},
      {&prefixes, "abc", {"abc", "abcdef"}},
      {&prefixes, "word:/xyz/ ab1", {"xyz", "ab1", "ab12"}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(*c.parser, c.query, w), c.expected) << c.query;
}

// Random patterns through the parser: each gives a query or an error, and
// every query runs over the segment.
TEST(QueryParserFuzzyRegexTest, RandomPatternsGiveAQueryOrAnError) {
  const Words w = words();
  QueryParser parser(w.index.schema(), {w.word}, tokenizer::TokenizerManager::default_manager());
  parser.set_regexes_allowed(true);
  std::mt19937 rng(41);
  const std::string alphabet = "ab1\xc3\xbc().*+?|[]^-{}\\,09:$ ";
  std::size_t compiled = 0;
  for (int round = 0; round < 400; ++round) {
    std::string pattern;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) pattern.push_back(alphabet[rng() % alphabet.size()]);
    const std::string text = "word:/" + pattern + "/";
    auto query = parser.parse_query(text);
    if (!query) continue;
    ++compiled;
    auto weight = (*query)->weight(EnableScoring::disabled_from_schema(w.index.schema()));
    ASSERT_TRUE(weight.has_value()) << text;
    EXPECT_LE(matching_docs(**weight, w.reader).size(), kWords.size()) << text;
  }
  EXPECT_GT(compiled, 0u);
}

}  // namespace
}  // namespace tessary::query::testing
