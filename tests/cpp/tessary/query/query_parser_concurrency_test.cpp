// One parser shared by several threads gives every thread the answers it
// gives alone.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/tessary/query/query_parser_fixture.h"

namespace tessary::query::testing {
namespace {

// Several threads sharing `parser` each get the answers it gives alone.
void expect_shared_parser_answers_alike(const QueryParser& parser, const std::vector<std::string>& queries) {
  std::vector<std::string> expected;
  for (const std::string& q : queries) expected.push_back(render(parser, q));

  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const std::string& q : queries) seen[t].push_back(render(parser, q));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), 50 * queries.size());
    for (std::size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i], expected[i % queries.size()]);
  }
}

TEST(QueryParserConcurrencyTest, SharedParserAnswersAlike) {
  const QueryParser parser = typed_parser({Field(8), Field(9)});
  const std::vector<std::string> queries = {
      "a b",         "\"a b\"",        "pos:\"a b c\"*",  "u:5 -i:-3", "j.k:\"x y\"", "d:[\"2024-01-01T00:00:00Z\" TO *]",
      "fa:/a/b",     "by:aGk=",        "ip:1.2.3.4",      "-a",        "u:x",         "odd:a",
      "np: IN [a b]", "(a OR b)^2",    "nofield:x",       "(a",
  };
  expect_shared_parser_answers_alike(parser, queries);
}

// One text field: plain words take the short route, each parse with an
// analyzer of its own; the rest take the whole parse beside them.
TEST(QueryParserConcurrencyTest, SharedParserOfOneTextFieldAnswersAlike) {
  const QueryParser parser = text_index_parser();
  const std::vector<std::string> queries = {
      "a", "Quick brown fox", "a a b", "A a", "a AND b", "\"a b\"", "caf\xc3\xa9 au lait", "id:a", "x1 y2 z3",
  };
  expect_shared_parser_answers_alike(parser, queries);
}

// Each parse compiles its own pattern; fuzzy settings are only read.
TEST(QueryParserConcurrencyTest, SharedParserWithRegexesAndFuzzyFieldsAnswersAlike) {
  QueryParser parser = typed_parser({Field(8), Field(13)});
  parser.set_regexes_allowed(true);
  parser.set_field_fuzzy(Field(13), Fuzzy{.prefix = true, .transpose_cost_one = true, .distance = 2});
  const std::vector<std::string> queries = {
      "pos:/a.*b/", "np:/[a-c][0-9]+/ abc", "pos:/a(/", "/a/", "j.k:/a/", "u:/1/", "pos:abc np:abc", "\"a b\"",
  };
  expect_shared_parser_answers_alike(parser, queries);
}

}  // namespace
}  // namespace tessary::query::testing
