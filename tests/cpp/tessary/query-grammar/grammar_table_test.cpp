/*
 * Pins the query grammar with tables that pair a query text with the compact form of its tree, or
 * with a marker when it must be rejected. Each table goes through one runner that asks both the
 * parser and the reference parser, so a changed row has to hold for both. Separate tests at the
 * end feed broken UTF-8 to the parser and call the escape and character class functions directly,
 * which helps to tell a fault in those from one in the grammar.
 */
#include "tessary/query-grammar/grammar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ast_printer.h"
#include "reference_grammar.h"
#include "tessary/query-grammar/char_classes.h"

namespace tessary::query_grammar {
namespace {

using testing::compact;

// Cannot be mistaken for a tree: compact puts the word FAIL in angle brackets, as <FAIL>.
const std::string FAIL = "FAIL";

// Folds the two outcomes into one string, so that a row needs no separate flag for rejection.
std::string parsed(std::string_view query) {
  auto tree = parse_query(query);
  return tree ? compact(*tree) : FAIL;
}

struct Row {
  std::string query;
  std::string expected;  // compact tree (see ast_printer.h) or FAIL
};

// Uses EXPECT, so one bad row does not hide the rows after it; the trace names the query that
// failed.
void run_table(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE("query: " + row.query);
    EXPECT_EQ(parsed(row.query), row.expected);
    // The literal transcription agrees on every row.
    auto reference = testing::reference_parse(row.query);
    // Both parsers are compared with the written expectation rather than with each other, so the
    // failing line tells which one departs from it.
    EXPECT_EQ(reference ? compact(*reference) : FAIL, row.expected);
  }
}

// AND binds tighter than OR: a OR b AND c keeps a beside a nested clause of b and c. Operators
// need a space after them, so a AND(b) fails. A group of negations alone merges into its parent,
// while (-b c) stays nested. Equal terms are dropped only when their occur matches, so a +a keeps
// both; (a a)^2 keeps both copies inside the boost, and (+a +a) +a still ends with two.
TEST(Grammar, OperatorsAndGrouping) {
  run_table({
      {"", "[]"},
      {"   ", "[]"},
      {" \t\r\n", "[]"},
      {"a", "<a>"},
      {"+a", "<a>"},
      {"-a", "[(MustNot, <a>)]"},
      {"  a  ", "<a>"},
      {"a b", "[(none, <a>), (none, <b>)]"},
      {"a -b", "[(none, <a>), (MustNot, <b>)]"},
      {"a\t+b", "[(none, <a>), (Must, <b>)]"},
      {"a AND b", "[(Must, <a>), (Must, <b>)]"},
      {"a OR b", "[(Should, <a>), (Should, <b>)]"},
      {"a OR b AND c", "[(Should, <a>), (Should, [(Must, <b>), (Must, <c>)])]"},
      {"a AND b OR c", "[(Should, [(Must, <a>), (Must, <b>)]), (Should, <c>)]"},
      {"a b OR c", "[(none, <a>), (Should, <b>), (Should, <c>)]"},
      {"a OR b c", "[(Should, <a>), (Should, <b>), (none, <c>)]"},
      {"-a OR b", "[(Should, [(MustNot, <a>)]), (Should, <b>)]"},
      {"a AND -b", "[(Must, <a>), (MustNot, <b>)]"},
      {"a NOT b", "[(none, <a>), (MustNot, <b>)]"},
      {"NOT a", "[(MustNot, <a>)]"},
      {"NOT NOT a", "[(MustNot, [(MustNot, <a>)])]"},
      {"a AND NOT b", "[(Must, <a>), (MustNot, <b>)]"},
      {"a AND (-b -c)", "[(Must, <a>), (MustNot, <b>), (MustNot, <c>)]"},
      {"a AND (NOT b NOT c) AND d", "[(Must, <a>), (MustNot, <b>), (MustNot, <c>), (Must, <d>)]"},
      {"a AND (-b c)", "[(Must, <a>), (Must, [(MustNot, <b>), (none, <c>)])]"},
      {"NOT a AND b", "[(MustNot, <a>), (Must, <b>)]"},
      {"a OR NOT b", "[(Should, <a>), (Should, [(MustNot, <b>)])]"},
      {"a AND  b", "[(Must, <a>), (Must, <b>)]"},
      {"a AND", FAIL},
      {"a AND ", FAIL},
      {"AND", FAIL},
      {"OR", FAIL},
      {"IN", FAIL},
      {"NOT", FAIL},
      {"NOT ", FAIL},
      {"-", FAIL},
      {"+", FAIL},
      {"- a", FAIL},
      {"a OR OR b", FAIL},
      {"(a", FAIL},
      {"a)", FAIL},
      {"()", FAIL},
      {"a AND(b)", FAIL},
      {"a AND\tb", FAIL},
      {"a OR\tb", FAIL},
      {"and", "<and>"},
      {"NOTHING", "<NOTHING>"},
      {"ANDROID OR b", "[(Should, <ANDROID>), (Should, <b>)]"},
      {"(a b)", "[(none, <a>), (none, <b>)]"},
      {"( a )", "<a>"},
      {"(+a)", "<a>"},
      {"(a AND b) OR c", "[(Should, [(Must, <a>), (Must, <b>)]), (Should, <c>)]"},
      // Duplicates and flattening after the parse.
      {"a a", "[(none, <a>)]"},
      {"a +a", "[(none, <a>), (Must, <a>)]"},
      {"(a a)^2 b", "[(none, BOOST([(none, <a>), (none, <a>)],2)), (none, <b>)]"},
      {"(a a) b", "[(none, <a>), (none, <b>)]"},
      {"(+a +a) +a", "[(Must, <a>), (Must, <a>)]"},
      {"a (-b)", "[(none, <a>), (MustNot, <b>)]"},
  });
}

// A group's field goes to the leaves that have none, so in title:(a body:b) the b keeps body. A
// hyphen at the start of a term negates, but after a colon it is the sign of a number: -5 is a
// negated 5, title:-5 holds the value -5 and title:-abc fails. A star is a token of its own only
// in some positions: *a is a word, and *( is rejected.
TEST(Grammar, FieldsAllAndExists) {
  run_table({
      {"title:hello", "title:<hello>"},
      {"title : hello", "title:<hello>"},
      {"title:\thello", "title:<hello>"},
      {"title:(a b)", "[(none, title:<a>), (none, title:<b>)]"},
      {"title:(a body:b)", "[(none, title:<a>), (none, body:<b>)]"},
      {"title: ( a )", "title:<a>"},
      {"title:(a", FAIL},
      {"*", "ALL"},
      {"* a", "[(none, ALL), (none, <a>)]"},
      {"(*)", "ALL"},
      {"title:*", "title:EXISTS"},
      {"title: *", "title:EXISTS"},
      {"title:(*)", "title:EXISTS"},
      {"title:* a", "[(none, title:EXISTS), (none, <a>)]"},
      {"*(", FAIL},
      {"*:", FAIL},
      {"*^2", FAIL},
      {"*\xc2\xa0", FAIL},
      {"*a", "<*a>"},
      {"a*", "<a*>"},
      {"-title:a", "[(MustNot, title:<a>)]"},
      {"field\\ name:x", "field name:<x>"},
      {"\\(f\\):x", "(f):<x>"},
      {"a\\b:x", "a\\b:<x>"},
      {"f\\:", "<f:>"},
      {"a-b:x", "a-b:<x>"},
      {"-b:x", "[(MustNot, b:<x>)]"},
      {"f\tg:x", "f\tg:<x>"},
      {"caf\xc3\xa9:x", "caf\xc3\xa9:<x>"},
      {"title:-5", "title:<-5>"},
      {"title:-abc", FAIL},
      {"-5", "[(MustNot, <5>)]"},
      {"title:a:b", FAIL},
      {"NOT:x", "NOT:<x>"},
      {"NOT :x", "NOT:<x>"},
  });
}

// A star means an open end inside brackets but is an ordinary value after a comparison, so
// price:>* is exclusive "*". TO must be in capitals with white space before it. A set may have a
// space after its opening bracket but not before the closing one. A regex must end at its second
// slash: with text behind it, /ab/c is read as a word.
TEST(Grammar, RangesSetsAndRegexes) {
  run_table({
      {"price:[10 TO 20}", "price:RANGE(incl:10,excl:20)"},
      {"price:{* TO 5]", "price:RANGE(unb,incl:5)"},
      {"price:[ 1 TO * ]", "price:RANGE(incl:1,unb)"},
      {"price:>=10", "price:RANGE(incl:10,unb)"},
      {"price:<=10", "price:RANGE(unb,incl:10)"},
      {"price:>10", "price:RANGE(excl:10,unb)"},
      {"price:<10", "price:RANGE(unb,excl:10)"},
      {"price: > 10", "price:RANGE(excl:10,unb)"},
      {"price:>*", "price:RANGE(excl:*,unb)"},
      {"price:>=-5.5", "price:RANGE(incl:-5.5,unb)"},
      {"price:[-1 TO -0.5]", "price:RANGE(incl:-1,incl:-0.5)"},
      {"[a TO b]", "RANGE(incl:a,incl:b)"},
      {"price:[1TO 5]", FAIL},
      {"price:[-1x TO 5]", FAIL},
      {"price:[1 TO 5", FAIL},
      {"price:[1 to 5]", FAIL},
      {"d:[2024-01-01T00:00:00Z TO *]", "d:RANGE(incl:2024-01-01T00:00:00Z,unb)"},
      {"tag: IN [a 'b c' -3]", "tag:SET(a|b c|-3)"},
      {"tag:IN [a b ]", FAIL},
      {"tag:IN []", "tag:SET()"},
      {"tag:IN [ a]", "tag:SET(a)"},
      {"tag:IN[a]", FAIL},
      {"IN [a]", "SET(a)"},
      {"/ab+c/", "REGEX(ab+c)"},
      {"/a\\/b/", "REGEX(a/b)"},
      {"/a\\db/", "REGEX(a\\db)"},
      {"/ab/c", "</ab/c>"},
      {"//", "<//>"},
      {"f:/x y/", "f:REGEX(x y)"},
      {"(/a/)", "REGEX(a)"},
      {"/a/ b", "[(none, REGEX(a)), (none, <b>)]"},
  });
}

// Slop stops at 4294967295 and one more is rejected. A boost counts as 1, and is dropped, up to
// 1.0000000000000002, the next double above 1; 1.0000000000000004 is kept. Compact text is not
// escaped, which is why 'it\'s' is expected as 'it's'. One query is split into two string literals
// because a hex escape would otherwise take the following b as another digit.
TEST(Grammar, TermsPhrasesBoostsAndEscapes) {
  run_table({
      {"\"hello world\"~3", "\"hello world\"~3"},
      {"\"hello world\"*", "\"hello world\"*"},
      {"'hello'", "'hello'"},
      {"foo*", "<foo*>"},
      {"foo~2", "<foo~2>"},
      {"\"a\"~4294967295", "\"a\"~4294967295"},
      {"\"a\"~4294967296", FAIL},
      {"\"a\"~", FAIL},
      {"\"a\"~0003", "\"a\"~3"},
      {"\"\"", "\"\""},
      {"''", "''"},
      {"\"abc", FAIL},
      {"'abc", FAIL},
      {"\"a\\\"b\"", "\"a\"b\""},
      {"\"a\\zb\"", "\"azb\""},
      {"'it\\'s'", "'it's'"},
      {"f:-5*", "f:<-5>*"},
      {"a^2", "BOOST(<a>,2)"},
      {"a^1", "<a>"},
      {"a^1.0", "<a>"},
      {"a^1.0000000000000002", "<a>"},
      {"a^1.0000000000000004", "BOOST(<a>,1.0000000000000004)"},
      {"a^0", "BOOST(<a>,0)"},
      {"a^", FAIL},
      {"a^x", FAIL},
      {"a^2.", FAIL},
      {"a^.5", FAIL},
      {"(a b)^0.5", "BOOST([(none, <a>), (none, <b>)],0.5)"},
      // Digits beyond the f64 range give the nearest value: infinity or zero.
      {"a^1" + std::string(400, '0'), "BOOST(<a>,inf)"},
      {"a^0." + std::string(400, '0') + "1", "BOOST(<a>,0)"},
      {"-a^2", "[(MustNot, BOOST(<a>,2))]"},
      {"a\\:b", "<a:b>"},
      {"a\\b", "<a\\b>"},
      {"\\-a", "<-a>"},
      {"a\\ b", "<a b>"},
      {"a\\", FAIL},
      {"\\", FAIL},
      {"a \\", FAIL},
      {"\xe6\x97\xa5\xe6\x9c\xac", "<\xe6\x97\xa5\xe6\x9c\xac>"},
      {"a\xc2\xa0" "b", FAIL},
      {"a\xe3\x80\x80", FAIL},
      {"a\x01", "<a\x01>"},
      {"`a", FAIL},
      {"a`", FAIL},
  });
}

TEST(Grammar, InvalidUtf8Fails) {
  // The inputs are an impossible byte, a cut-off sequence, a surrogate, an overlong form and a
  // value above U+10FFFF. The last follows a valid "a b", so one bad sequence rejects the whole
  // query.
  for (const std::string query : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "a b \xf4\x90\x80\x80"}) {
    EXPECT_FALSE(parse_query(query).has_value());
  }
}

// A backslash is removed before a character that needs escaping, as in a\:b, and kept before
// others, as in a\b and \*. A pair becomes one backslash, and a single one at the very end is
// dropped. Escaped wide white space loses its backslash too, so the character after it has to be
// decoded as a whole.
TEST(Grammar, InterpretEscape) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a\\:b", "a:b"},       {"a\\b", "a\\b"},   {"\\-a", "-a"},       {"a\\ b", "a b"},
      {"a\\\\b", "a\\b"},     {"a\\", "a"},       {"\\*", "\\*"},       {"a\\\xe3\x80\x80", "a\xe3\x80\x80"},
      {"\\\xc3\xa9", "\\\xc3\xa9"}, {"", ""},     {"\\(\\)\\[\\]", "()[]"},
      // Not UTF-8: copied, never read past.
      {"a\\\xe3", "a\\\xe3"}, {"\xf0\x9f", "\xf0\x9f"}, {"\\\xff\\", "\\\xff"},
  };
  for (const auto& [raw, expected] : rows) EXPECT_EQ(interpret_escape(raw), expected) << raw;
}

TEST(CharClasses, UnicodeWhiteSpaceTableAndGrammarWhitespace) {
  EXPECT_EQ(UNICODE_WHITE_SPACE.size(), 25u);
  int count = 0;
  // Scans the full Unicode range. A count equal to the table size, together with the loop below
  // that finds each entry accepted, shows that the predicate takes nothing outside the table,
  // provided no entry is repeated.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_unicode_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (const char32_t c : UNICODE_WHITE_SPACE) EXPECT_TRUE(is_unicode_white_space(c));
  int grammar = 0;
  // The upper limit takes in U+3000, the wide space, so the count of 4 also shows that the grammar
  // does not skip it between terms.
  for (char32_t c = 0; c < 0x3001; ++c) grammar += is_grammar_whitespace(c) ? 1 : 0;
  EXPECT_EQ(grammar, 4);
  // Counts the ASCII members of each class by adding up the bool results. White space is taken out
  // of the last four, as it was counted above, so a character added to or removed from a class
  // changes its number here.
  int specials = 0, stops = 0, start_stops = 0, relaxed = 0, relaxed_start = 0;
  for (char32_t c = 0; c < 0x80; ++c) {
    specials += is_field_special(c);
    stops += is_word_stop(c) && !is_unicode_white_space(c);
    start_stops += is_word_start_stop(c) && !is_unicode_white_space(c);
    relaxed += is_relaxed_stop(c) && !is_unicode_white_space(c);
    relaxed_start += is_relaxed_start_stop(c) && !is_unicode_white_space(c);
  }
  EXPECT_EQ(specials, 16);
  EXPECT_EQ(stops, 12);
  EXPECT_EQ(start_stops, 13);
  EXPECT_EQ(relaxed, 7);
  EXPECT_EQ(relaxed_start, 8);
}

}  // namespace
}  // namespace tessary::query_grammar
