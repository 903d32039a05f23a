#include "tessary/src/query/query_parser/query_parser.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/query/query_parser_fixture.h"

namespace tessary::query::testing {
namespace {

const std::string kTermA = "Term(field=1, type=Str, \"a\")";
const std::string kTermB = "Term(field=1, type=Str, \"b\")";

// The earliest error wins: left to right, fields in order, lower bound
// before upper, elements in order, the all-excluding refusal last.
TEST(QueryParserTest, EarliestErrorIsReturned) {
  struct Case {
    std::vector<Field> default_fields;
    std::string query;
    std::string expected;
  };
  const std::string bad_int = "E Expected a valid integer: 'IntParseError { kind: InvalidDigit }'";
  const std::string bad_bool = "E Expected a bool value: 'BoolParseError'";
  const std::vector<Case> cases = {
      // An earlier error beats AllButQueryForbidden, which comes last.
      {{Field(8)}, "-np:a u:x", bad_int},
      {{Field(8)}, "-u:x -np:a", bad_int},
      // Left to right.
      {{}, "b:x u:x", bad_bool},
      {{}, "u:x b:x", bad_int},
      {{}, "(b:x) u:x", bad_bool},
      // A literal failing on both default fields reports the first field's.
      {{Field(0), Field(3)}, "x", bad_int},
      {{Field(3), Field(0)}, "x", bad_bool},
      // Lower bound before upper bound; elements in order.
      {{}, "u:[x TO 5]", bad_int},
      {{}, "i:[5 TO 1.5] u:[1 TO x]", bad_int},
      {{}, "b: IN [true x] u: IN [x]", bad_bool},
      // The range leaf is refused before its bounds are read.
      {{}, "nofield:[x TO y] u:x", "E Field does not exist: 'nofield'"},
      // Unsupported leaves keep their place in the order.
      {{}, "np:* u:x", "E Unsupported query: Exists queries are not supported."},
      {{}, "u:x /a/", bad_int},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(typed_parser(c.default_fields), c.query), c.expected) << c.query;
  }
}

// A literal over several fields succeeds as soon as one field accepts it.
TEST(QueryParserTest, LiteralOverSeveralFields) {
  const QueryParser parser = typed_parser({Field(0), Field(8)});
  EXPECT_EQ(render(parser, "abc"), "Q TermQuery(Term(field=8, type=Str, \"abc\"))");
  EXPECT_EQ(render(parser, "5"),
            "Q BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=U64, 5))), "
            "(Should, TermQuery(Term(field=8, type=Str, \"5\")))], minimum_number_should_match: 1 }");
  // "!!!" gives u an error and np no token: nothing, and u's error is kept.
  EXPECT_EQ(render(parser, "!!!"), "E Expected a valid integer: 'IntParseError { kind: InvalidDigit }'");
}

TEST(QueryParserTest, FieldBoostWrapsLiteralsButNotRangesOrSets) {
  QueryParser parser = text_index_parser();
  parser.set_field_boost(Field(1), 2.0F);
  parser.set_field_boost(Field(0), 1.00000001F);
  EXPECT_EQ(render(parser, "a"), "Q Boost(query=TermQuery(" + kTermA + "), boost=2)");
  EXPECT_EQ(render(parser, "a^3"), "Q Boost(query=Boost(query=TermQuery(" + kTermA + "), boost=2), boost=3)");
  EXPECT_EQ(render(parser, "id:a"), "Q TermQuery(Term(field=0, type=Str, \"a\"))");
  EXPECT_EQ(render(parser, "text:[a TO b]"),
            "Q RangeQuery { bounds: BoundsRange { lower_bound: Included(" + kTermA + "), upper_bound: Included(" +
                kTermB + ") } }");
  EXPECT_EQ(render(parser, "text: IN [a]"), "Q TermSetQuery { terms_map: {Field(1): [" + kTermA + "]} }");
}

TEST(QueryParserTest, BoostFactorNarrowsToSinglePrecision) {
  const QueryParser parser = text_index_parser();
  EXPECT_EQ(render(parser, "a^1.00000001"), "Q TermQuery(" + kTermA + ")");
  EXPECT_EQ(render(parser, "a^1.0000001"), "Q Boost(query=TermQuery(" + kTermA + "), boost=1.0000001)");
  EXPECT_EQ(render(parser, "a^1.5"), "Q Boost(query=TermQuery(" + kTermA + "), boost=1.5)");
  EXPECT_EQ(render(parser, "a^0.1"), "Q Boost(query=TermQuery(" + kTermA + "), boost=0.1)");
}

TEST(QueryParserTest, ConjunctionByDefault) {
  QueryParser parser = text_index_parser();
  parser.set_conjunction_by_default();
  EXPECT_EQ(render(parser, "a b"), "Q BooleanQuery { subqueries: [(Must, TermQuery(" + kTermA +
                                       ")), (Must, TermQuery(" + kTermB + "))], minimum_number_should_match: 0 }");
  EXPECT_EQ(render(parser, "a OR b"), "Q BooleanQuery { subqueries: [(Should, TermQuery(" + kTermA +
                                          ")), (Should, TermQuery(" + kTermB + "))], minimum_number_should_match: 1 }");
  EXPECT_EQ(render(parser, "a -b"), "Q BooleanQuery { subqueries: [(Must, TermQuery(" + kTermA +
                                        ")), (MustNot, TermQuery(" + kTermB + "))], minimum_number_should_match: 0 }");
}

TEST(QueryParserTest, GrammarFailureKeepsTheWholeText) {
  const QueryParser parser = text_index_parser();
  for (const std::string query : {"(a", " \t(a ", "a)", "text:[a TO", "*:"}) {
    auto result = parser.parse_query(query);
    ASSERT_FALSE(result) << query;
    EXPECT_EQ(result.error(), QueryParserError::syntax_error(query));
  }
}

TEST(QueryParserTest, NestingBeyondTheGrammarLimitIsASyntaxError) {
  const QueryParser parser = text_index_parser();
  const auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_EQ(render(parser, nested(100)), "Q TermQuery(" + kTermA + ")");
  const std::string deep = nested(5000);
  EXPECT_EQ(render(parser, deep), "E Syntax Error: " + deep);
  const std::string negations = [] {
    std::string q;
    for (int i = 0; i < 5000; ++i) q += "NOT ";
    return q + "a";
  }();
  EXPECT_EQ(render(parser, negations), "E Syntax Error: " + negations);
}

TEST(QueryParserTest, SimplifyAndTrimOnParsedQueries) {
  const QueryParser parser = text_index_parser();
  const std::string a = kTermA;
  const std::string b = kTermB;
  const std::string c = "Term(field=1, type=Str, \"c\")";
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a OR (b OR c)", "L (" + a + " " + b + " " + c + ")"},
      {"+a +(+b +c)", "L (+" + a + " +" + b + " +" + c + ")"},
      // Occurs differ: the inner clause stays.
      {"+a +(b c)", "L (+" + a + " +(" + b + " " + c + "))"},
      // Never under MustNot.
      {"-a -(-b -c) c", "L (-" + a + " -(-" + b + " -" + c + ") " + c + ")"},
      // Never inside a boost.
      {"(a OR (b OR c))^2", "L ((" + a + " (" + b + " " + c + ")))^2"},
      // An empty Should or Must child disappears; an empty MustNot child
      // stays until conversion trims it.
      {"a !!!", "L (" + a + ")"},
      {"a +!!!", "L (" + a + ")"},
      {"a -!!!", "L (" + a + " -())"},
      {"", "L ()"},
      {"!!!", "L ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_logical(parser, c.query), c.expected) << c.query;
  EXPECT_EQ(render(parser, "a -!!!"), "Q BooleanQuery { subqueries: [(Should, TermQuery(" + a +
                                          "))], minimum_number_should_match: 1 }");
}

TEST(QueryParserTest, OnlyExcludingQueriesAreRefused) {
  const QueryParser parser = text_index_parser();
  const std::string refused = "E Invalid query: Only excluding terms given";
  for (const std::string query : {"-a", "-a -b", "NOT a", "-(a b)", "(-a)^2", "!!! ???", "-a !!!"}) {
    EXPECT_EQ(render(parser, query), refused) << query;
  }
  for (const std::string query : {"a -b", "* -a", "!!!", "", "   "}) {
    EXPECT_NE(render(parser, query), refused) << query;
  }
}

// Indexing skips JSON keys holding a NUL byte, so a path with one matches
// nothing; the parser must neither build a typed term over it nor stop.
TEST(QueryParserTest, JsonPathWithNulByteMatchesNothing) {
  const QueryParser parser = typed_parser({Field(8)});
  const std::string literal("j.a\0b:5", 7);
  EXPECT_EQ(render(parser, literal), "Q EmptyQuery");
  const std::string range("j.a\0b:[1 TO 5]", 14);
  auto result = parser.parse_query(range);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->debug_string().find("type=I64"), std::string::npos);
  const QueryParser json_default = typed_parser({Field(9)});
  EXPECT_EQ(render(json_default, std::string("x\0y:5", 5)), "Q EmptyQuery");
}

TEST(QueryParserTest, ForIndexUsesTheIndexSchemaAndTokenizers) {
  const Index index = Index::create_in_ram(text_index_schema());
  const QueryParser parser = QueryParser::for_index(index, {Field(1)});
  EXPECT_EQ(render(parser, "Hello"), "Q TermQuery(Term(field=1, type=Str, \"hello\"))");
  EXPECT_EQ(render(parser, "id:Hello"), "Q TermQuery(Term(field=0, type=Str, \"Hello\"))");
  EXPECT_EQ(render(parser, "nofield:abc"), "E Field does not exist: 'nofield'");
}

// A text of 1 to `most` pieces drawn from `pieces` by a xorshift generator
// whose state is `state`, so that a failing text can be made again.
std::string random_text(std::uint64_t& state, const std::vector<std::string>& pieces, std::size_t most) {
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string text;
  const std::size_t count = 1 + next() % most;
  for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
  return text;
}

// The debug form of a query with the index option of each term query, which
// the debug form leaves out.
std::string shape(const Query& query) {
  std::string out = query.debug_string();
  if (const auto* term = dynamic_cast<const TermQuery*>(&query)) {
    out += " option=" + std::to_string(static_cast<int>(term->index_record_option()));
  }
  if (const auto* boolean = dynamic_cast<const BooleanQuery*>(&query)) {
    for (const auto& [occur, sub] : boolean->clauses()) out += " [" + shape(*sub) + "]";
  }
  return out;
}

// The query of the whole parse: grammar, logical tree and conversion.
std::string general_shape(const QueryParser& parser, std::string_view text) {
  auto tree = parser.parse_query_to_logical_ast(text);
  if (!tree) return "E " + tree.error().to_string();
  return "Q " + shape(*convert_to_query(FuzzyMap{}, std::move(*tree)));
}

std::string parsed_shape(const QueryParser& parser, std::string_view text) {
  auto query = parser.parse_query(text);
  if (!query) return "E " + query.error().to_string();
  return "Q " + shape(**query);
}

// Texts of plain words skip the grammar and the logical tree; they must
// build exactly the query of the whole parse, and every other text must be
// left to the whole parse.
TEST(QueryParserTest, PlainWordsBuildTheQueryOfTheWholeParse) {
  const auto words = [](int count) {
    std::string q;
    for (int i = 0; i < count; ++i) q += "w" + std::to_string(i) + (i % 3 == 0 ? "\t" : " ");
    return q;
  };
  const std::string long_word(40, 'x');
  const std::vector<std::string> plain = {
      "a", "a b", "  a\tb\r\nc  ", "Quick BROWN fox", "abc123 007", "a a", "a a a", "a b a b", "A a",
      "and or not in to", "ANDY ORB NOTE INTO TO", "AND1 ORx", std::string(39, 'y'), words(32),
      words(32) + " w5 w7",
  };
  // Plain to the grammar; the default tokenizer makes no token of a word of
  // 40 bytes or more, the raw one keeps it.
  const std::vector<std::string> long_words = {long_word, "a " + long_word, long_word + " a"};
  std::vector<std::string> not_plain = {
      "", "   ", "\t\r\n", "a AND b", "a OR b", "NOT a", "a NOT", "IN", "a IN", "AND", "OR b",
      "caf\xc3\xa9", "na\xc3\xafve words", "a\xc2\xa0" "b", "a\vb", "a\fb", "\xff", std::string("a\0b", 3),
      words(33), "text:a", "a^2", "a~2", "a*", "+a", "-a", "*",
  };
  QueryParser boosted = text_index_parser();
  boosted.set_field_boost(Field(1), 2.0F);
  QueryParser conjunctive = text_index_parser();
  conjunctive.set_conjunction_by_default();
  QueryParser fuzzy = text_index_parser();
  fuzzy.set_field_fuzzy(Field(1), Fuzzy{false, true, 1});
  // Parsers that read plain words themselves, and parsers that must leave
  // even plain words to the whole parse (settings, several fields, fields
  // that are no indexed text or whose tokenizer is unknown).
  const std::vector<QueryParser> reading = {text_index_parser(), typed_parser({Field(8)}), typed_parser({Field(15)})};
  const std::vector<QueryParser> leaving = {boosted,
                                            conjunctive,
                                            fuzzy,
                                            typed_parser({Field(8), Field(13)}),
                                            typed_parser({Field(0)}),
                                            typed_parser({Field(9)}),
                                            typed_parser({Field(11)}),
                                            typed_parser({Field(12)}),
                                            typed_parser({})};

  const auto expect_read = [](const QueryParser& parser, const std::string& text) {
    const std::unique_ptr<Query> query = parser.parse_plain_words(text);
    ASSERT_NE(query, nullptr) << ::testing::PrintToString(text);
    const std::string expected = general_shape(parser, text);
    EXPECT_EQ("Q " + shape(*query), expected) << ::testing::PrintToString(text);
    EXPECT_EQ(parsed_shape(parser, text), expected) << ::testing::PrintToString(text);
  };
  for (const std::string& text : long_words) {
    expect_read(typed_parser({Field(15)}), text);
    EXPECT_EQ(text_index_parser().parse_plain_words(text), nullptr) << text;
    not_plain.push_back(text);
  }
  for (const QueryParser& parser : reading) {
    for (const std::string& text : plain) expect_read(parser, text);
    for (const std::string& text : not_plain) {
      if (&parser == &reading.back() && text.find(long_word) != std::string::npos) continue;
      EXPECT_EQ(parser.parse_plain_words(text), nullptr) << ::testing::PrintToString(text);
      EXPECT_EQ(parsed_shape(parser, text), general_shape(parser, text)) << ::testing::PrintToString(text);
    }
  }
  for (const QueryParser& parser : leaving) {
    for (const std::string& text : plain) {
      EXPECT_EQ(parser.parse_plain_words(text), nullptr) << ::testing::PrintToString(text);
    }
  }
}

// Random texts of words, whitespace, operator words and special characters:
// the parse gives what the whole parse gives, query or error.
TEST(QueryParserTest, ParseOfRandomTextsMatchesTheWholeParse) {
  const std::vector<std::string> pieces = {"a",   "Hello", "b2",  "XYZ", "7",   " ",  "  ", "\t", "\n", "\r",
                                           "AND", "OR",    "NOT", "IN",  "TO",  "-",  "+",  "*",  "~",  "^",
                                           ":",   "\"",    "(",   ")",   "\\",  "é",  "\v", ".",  std::string(41, 'z')};
  const std::vector<QueryParser> parsers = {text_index_parser(), typed_parser({Field(8)}), typed_parser({Field(15)})};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::size_t read_plain = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(state, pieces, 8);
    for (const QueryParser& parser : parsers) {
      if (parser.parse_plain_words(text) != nullptr) ++read_plain;
      EXPECT_EQ(parsed_shape(parser, text), general_shape(parser, text)) << ::testing::PrintToString(text);
    }
  }
  EXPECT_GT(read_plain, 300U);
}

// Queries assembled from the language's pieces, well-formed or not: each
// gives a query or an error, never an exception.
TEST(QueryParserTest, AnyTextGivesAQueryOrAnError) {
  const std::vector<std::string> pieces = {
      "a",   "Hello", "\"",  "'",  "(",   ")",  "[",    "]",   "{",   "}",    ":",     "^2",   "^1.00000001",
      "~3",  "*",     "+",   "-",  " ",   "\t", "AND ", "OR ", "NOT ", "IN ", " TO ", "\\",   "/",
      "text", "id",   "u",   "j.k", "j",  "np", "b",    "d",   "fa",  "ip",   "by",   ".",    ">=",
      "<",   "1.5",   "-3",  std::string("x\0y", 3), "é",  "\xff", "2024-01-01T00:00:00Z", "::1", "aGk=", "!!!", ",", "fast", "odd"};
  const std::vector<QueryParser> parsers = {text_index_parser(), typed_parser({Field(8)}), typed_parser({Field(9)}),
                                            typed_parser({Field(0), Field(3), Field(8)}), typed_parser({})};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string query = random_text(state, pieces, 10);
    for (const QueryParser& parser : parsers) {
      try {
        if (parser.parse_query(query)) ++accepted;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "query " << ::testing::PrintToString(query) << " threw " << e.what();
      }
    }
  }
  EXPECT_GT(accepted, 1000U);
}

}  // namespace
}  // namespace tessary::query::testing
