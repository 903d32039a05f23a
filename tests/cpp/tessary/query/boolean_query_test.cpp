// The boolean query: its minimum from the clauses, deep copies, debug
// forms, visited terms, and the weight it compiles.
#include "tessary/src/query/boolean_query.h"

#include <gtest/gtest.h>

#include "tessary/src/query/all_query.h"
#include "tessary/src/query/boolean_weight.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/query/boolean_test_util.h"

namespace tessary::query {
namespace {

using query_grammar::Occur;
using Clause = BooleanQuery::Clause;

// Asks for frequencies but no positions, and the visitor test below expects the positions flag to
// be false for these terms. The field defaults to 0; only the error case picks another.
std::unique_ptr<Query> term(const char* text, std::uint32_t field = 0) {
  return std::make_unique<TermQuery>(Term::from_field_text(Field::from_field_id(field), text),
                                     IndexRecordOption::WithFreqs);
}


// A clause owns its query through a unique_ptr and cannot be copied out of an initializer list, so
// the list carries plain texts and each clause is built in place.
std::vector<Clause> make(std::initializer_list<std::pair<Occur, const char*>> list) {
  std::vector<Clause> out;
  for (const auto& [occur, text] : list) out.emplace_back(occur, term(text));
  return out;
}

TEST(BooleanQuery, MinimumShouldMatchIsOneOnlyForShouldClauses) {
  struct Case {
    std::vector<Occur> occurs;
    std::uint64_t want;
  };
  // The minimum is 1 unless some clause is not Should, so the empty list also gets 1. A single
  // Must or MustNot brings it to 0, which makes any Should clauses beside it optional.
  const Case cases[] = {
      {{}, 1},
      {{Occur::Should}, 1},
      {{Occur::Should, Occur::Should}, 1},
      {{Occur::Should, Occur::Must}, 0},
      {{Occur::MustNot}, 0},
      {{Occur::Must, Occur::Must}, 0},
  };
  for (const Case& c : cases) {
    // The list is rebuilt for each case because the query takes ownership of its clauses.
    std::vector<Clause> list;
    for (const Occur occur : c.occurs) list.emplace_back(occur, term("a"));
    EXPECT_EQ(BooleanQuery(std::move(list)).minimum_number_should_match(), c.want) << c.occurs.size();
  }
  // An explicit minimum replaces the derived one and is not cut down to the number of clauses: 2
  // stays 2 with a single Should clause, for which the constructor would choose 1.
  EXPECT_EQ(BooleanQuery::with_minimum_number_should_match_for_tests(make({{Occur::Should, "a"}}), 2)
                .minimum_number_should_match(),
            2u);
}

TEST(BooleanQuery, DebugFormsCopiesAndTerms) {
  // The inner query has no Should clause and gets minimum 0, while the outer one has only Should
  // clauses and gets 1, so the printed forms show both values at different depths.
  std::vector<Clause> inner = make({{Occur::Must, "b"}, {Occur::MustNot, "c"}});
  std::vector<Clause> outer = make({{Occur::Should, "a"}});
  outer.emplace_back(Occur::Should, std::make_unique<BooleanQuery>(std::move(inner)));
  const BooleanQuery query(std::move(outer));
  // @A, @B and @C stand for the term queries' own forms.
  const auto filled = [](std::string text) {
    for (const auto& [mark, word] : {std::pair{"@A", "a"}, std::pair{"@B", "b"}, std::pair{"@C", "c"}}) {
      const std::string form = std::string("TermQuery(Term(field=0, type=Str, \"") + word + "\"))";
      // Each search starts again from the beginning of the text. This ends because the inserted
      // form contains no mark, and the 2 is the length of a mark.
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, form);
    }
    return text;
  };
  EXPECT_EQ(query.debug_string(),
            filled("BooleanQuery { subqueries: [(Should, @A), (Should, BooleanQuery { subqueries: [(Must, @B), "
                   "(MustNot, @C)], minimum_number_should_match: 0 })], minimum_number_should_match: 1 }"));
  // Nested boolean queries are indented one level deeper and every element ends in a comma, but a
  // term query keeps its one-line form here too.
  EXPECT_EQ(query.debug_string_pretty(), filled(R"(BooleanQuery {
    subqueries: [
        (
            Should,
            @A,
        ),
        (
            Should,
            BooleanQuery {
                subqueries: [
                    (
                        Must,
                        @B,
                    ),
                    (
                        MustNot,
                        @C,
                    ),
                ],
                minimum_number_should_match: 0,
            },
        ),
    ],
    minimum_number_should_match: 1,
})"));
  EXPECT_EQ(BooleanQuery({}).debug_string(), "BooleanQuery { subqueries: [], minimum_number_should_match: 1 }");
  EXPECT_EQ(BooleanQuery({}).debug_string_pretty(),
            "BooleanQuery {\n    subqueries: [],\n    minimum_number_should_match: 1,\n}");

  // A deep copy: same form, no shared clause.
  const std::unique_ptr<Query> copy = query.box_clone();
  EXPECT_EQ(copy->debug_string(), query.debug_string());
  // The cast to a reference throws if the copy has another type, so a wrong clone fails the test
  // here.
  const auto& copied = dynamic_cast<const BooleanQuery&>(*copy);
  // Equal printed forms would also hold for a copy that shares its clauses, so the addresses are
  // compared, at the outer level and then inside the nested query.
  EXPECT_NE(copied.clauses()[0].second.get(), query.clauses()[0].second.get());
  EXPECT_NE(copied.clauses()[1].second.get(), query.clauses()[1].second.get());
  const auto& copied_inner = dynamic_cast<const BooleanQuery&>(*copied.clauses()[1].second);
  const auto& inner_query = dynamic_cast<const BooleanQuery&>(*query.clauses()[1].second);
  EXPECT_NE(copied_inner.clauses()[0].second.get(), inner_query.clauses()[0].second.get());
  EXPECT_EQ(copied.minimum_number_should_match(), 1u);

  // Every clause is visited, excluded ones too, in clause order.
  std::vector<std::string> visited;
  // The visitor is called for the terms of nested queries as well, so b and c are reported
  // although they sit inside the second clause.
  query.query_terms([&](const Term& t, bool positions) {
    EXPECT_FALSE(positions);
    visited.push_back(t.debug_string());
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"Term(field=0, type=Str, \"a\")", "Term(field=0, type=Str, \"b\")",
                                               "Term(field=0, type=Str, \"c\")"}));
}

TEST(BooleanQuery, WeightCompilesEveryClauseOrFailsOnTheFirstError) {
  // The lambda runs at once, so the corpus can be filled and still be const afterwards.
  const testing::TextCorpus corpus = [] {
    testing::TextCorpus c;
    c.add_segment({"a b", "b", "a c"});
    return c;
  }();
  const Schema& schema = corpus.index().schema();
  std::vector<Clause> list = make({{Occur::Must, "a"}, {Occur::MustNot, "c"}});
  list.emplace_back(Occur::Should, std::make_unique<AllQuery>());
  const BooleanQuery query(std::move(list));
  // A schema is enough to compile the weight when scoring is off; the weight records this, as
  // checked below.
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_TRUE(weight.has_value());
  // The pointer form of the cast gives null for any other weight type, and the next line stops the
  // test before it is used.
  const auto* boolean = dynamic_cast<const BooleanWeight<SumCombiner>*>(weight->get());
  ASSERT_NE(boolean, nullptr);
  EXPECT_FALSE(boolean->scoring_enabled());
  EXPECT_EQ(boolean->minimum_number_should_match(), 0u);
  ASSERT_EQ(boolean->weights().size(), 3u);
  // The weights keep the order of the clauses and their occurs, so the excluded term is still at
  // index 1.
  EXPECT_EQ(boolean->weights()[1].first, Occur::MustNot);
  auto count = (*weight)->count(corpus.reader(0));
  ASSERT_TRUE(count.has_value());
  // The second document lacks the required a and the third contains the excluded c. The Should
  // clause matches every document but cannot bring either of them back, since the minimum is 0 and
  // the other clauses still decide.
  EXPECT_EQ(*count, 1u);  // "a b"

  // No clause: a weight without clauses, matching nothing.
  auto none = BooleanQuery({}).weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_TRUE(none.has_value());
  count = (*none)->count(corpus.reader(0));
  ASSERT_TRUE(count.has_value());
  // The empty query has minimum 1 and no clause that could meet it, so all three documents are
  // left out.
  EXPECT_EQ(*count, 0u);

  // The first clause error comes back unchanged: a field that is not
  // indexed, before one needing statistics nobody gives.
  const testing::UnusedStatistics statistics;
  std::vector<Clause> failing;
  failing.emplace_back(Occur::Should, term("a", 5));
  failing.emplace_back(Occur::Should, term("a"));
  SchemaBuilder b;
  // Five indexed fields take ids 0 to 4, so the field added after them gets id 5, the one the
  // first failing clause names.
  for (int i = 0; i < 5; ++i) b.add_text_field("f" + std::to_string(i), TextOptions().set_indexing_options(
                                                                                  TextFieldIndexing()));
  // This field is stored but has no indexing options, which is what makes a term query on it fail.
  b.add_text_field("stored", TextOptions().set_stored());
  const Schema wide = std::move(b).build();
  auto error = BooleanQuery(std::move(failing)).weight(EnableScoring::disabled_from_schema(wide));
  ASSERT_FALSE(error.has_value());
  // The message names the field by its schema name and has nothing added by the boolean query
  // around it.
  EXPECT_EQ(*error.error().text(), "Field \"stored\" is not indexed.");
}

}  // namespace
}  // namespace tessary::query
