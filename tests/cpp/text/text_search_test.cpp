/*
 * Runs the text index through indexing, committing and searching, and checks the hits, their order
 * and the error texts. The TextSearchTest cases run once on disk and once in memory, and get their
 * index from open or, already filled and committed, from open_with. The TextSearchDamageTest cases
 * need a real folder: they fill an index, close it, change the folder by other means and open it
 * again. Separate tests cover the trimming of white space and the depth of nested queries on a
 * small stack.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/text/engine/engine_text_index.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/text/text_index_fixture.h"

namespace quorvex::text::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using test_support::TempDir;

TEST(TrimTest, UnicodeWhiteSpaceTable) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\u00A0a\u00A0", "a"},              // no-break space
      {"\u3000\u2028a\u2029\u205F", "a"},  // ideographic, line and paragraph separators
      {"\u0085a\u1680", "a"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not White_Space
      {"a\u00A0", "a"},
      {"\xC2", "\xC2"},                    // a cut sequence is kept, not read past
      {"\xA0 a \xA0", "\xA0 a \xA0"},      // a lone continuation byte is not a space
      {"\xE3\x80 a", "\xE3\x80 a"},
      {"a \xE3\x80", "a \xE3\x80"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing row of blanks or broken UTF-8 can
    // still be recognized.
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

// The index is a local of each test body, so it is closed before temp_ is destroyed.
class TextSearchTest : public ::testing::TestWithParam<Backend> {
 protected:
  // One indexing thread: documents of one commit land in one segment in
  // the order they were written.
  std::unique_ptr<EngineTextIndex> open() { return open_index(GetParam(), temp_.path(), TextSearchConfig{15}); }

  // Writes all documents in one commit. It returns null if the index does not open, so callers
  // assert the pointer first; a failed write or commit is only recorded, and the index is still
  // returned.
  std::unique_ptr<EngineTextIndex> open_with(const std::vector<std::pair<std::string, std::string>>& documents) {
    auto index = open();
    if (!index) return nullptr;
    for (const auto& [id, text] : documents) EXPECT_TRUE(index->index_document(id, text).has_value());
    EXPECT_TRUE(index->commit().has_value());
    return index;
  }

  TempDir temp_{"quorvex-text", true};
};

TEST_P(TextSearchTest, BlankQueriesGiveNoHitAndNoError) {
  auto index = open_with({{"a", "some words"}});
  ASSERT_TRUE(index);
  // The index holds a document, so an empty result comes from the query and not from an empty
  // index. The last entry consists of Unicode spaces outside ASCII.
  for (std::string_view blank : {"", " ", "  \t ", "\t\n\r", "\u3000\u00A0"}) {
    auto hits = index->search(blank, 10);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    EXPECT_THAT(*hits, IsEmpty());
  }
}

TEST_P(TextSearchTest, TwoWordsMatchEitherAndBothRankFirst) {
  auto index = open_with({{"a", "alpha"}, {"b", "beta"}, {"ab", "alpha beta"}, {"g", "gamma"}});
  ASSERT_TRUE(index);
  auto hits = index->search("alpha beta", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, "ab");
  EXPECT_GT((*hits)[0].score, (*hits)[1].score);
  // Only the document with both words has a fixed place; the order of the two single-word hits is
  // left open.
  EXPECT_THAT((std::vector<std::string>{(*hits)[1].id, (*hits)[2].id}), UnorderedElementsAre("a", "b"));
}

TEST_P(TextSearchTest, LimitsFromOneToTheLargest) {
  auto index = open_with({{"x", "pear"}, {"y", "pear pear"}, {"z", "plum"}});
  ASSERT_TRUE(index);
  // "y" was written after "x" but holds the word twice, so a limit of one must keep the best hit
  // and not the first one written.
  EXPECT_THAT(ids_of(*index, "pear", 1), ElementsAre("y"));
  // The limit is an upper bound only: the largest 64-bit value still gives just the two matching
  // documents.
  EXPECT_EQ(ids_of(*index, "pear", std::numeric_limits<std::uint64_t>::max()).size(), 2u);
  EXPECT_THAT(ids_of(*index, "nothing"), IsEmpty());
  // Unlike a blank query, a limit of zero is an error.
  auto zero = index->search("pear", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "Limit must be greater than 0");
}

TEST_P(TextSearchTest, EqualScoresComeInWritingOrderEveryTime) {
  std::vector<std::pair<std::string, std::string>> documents;
  // The ids are written out of alphabetical order, so breaking ties by id would show.
  for (const char* id : {"e", "c", "a", "d", "b"}) documents.emplace_back(id, "same text");
  auto index = open_with(documents);
  ASSERT_TRUE(index);
  auto first = index->search("same", 10);
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> ids;
  for (const TextHit& hit : *first) {
    ids.push_back(hit.id);
    EXPECT_EQ(hit.score, first->front().score);
  }
  EXPECT_THAT(ids, ElementsAre("e", "c", "a", "d", "b"));
  // Compares whole results, scores included, with the first search.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(index->search("same", 10), first);
  // A limit that cuts through a tie must keep the earliest written documents, here three of five.
  EXPECT_THAT(ids_of(*index, "same", 3), ElementsAre("e", "c", "a"));
}

// Hits spread over several stored blocks of two segments, in an order that
// jumps between them: each hit's id must be its own document's.
TEST_P(TextSearchTest, HitsAcrossBlocksAndSegmentsGetTheirOwnIds) {
  auto index = open();
  ASSERT_TRUE(index);
  // Every fifth document holds the word, alone or with one or two more
  // words: three scores, each shared by the documents of one length.
  constexpr int PER_COMMIT = 3000;
  // Maps each document expected as a hit to its word count, which serves as both the expected set
  // of ids and the expected ranking key.
  std::map<std::string, int> words_of;
  for (int commit = 0; commit < 2; ++commit) {
    for (int i = commit * PER_COMMIT; i < (commit + 1) * PER_COMMIT; ++i) {
      const std::string id = fmt::format("doc-{:05}", i);
      std::string text = "hay";
      // Document 0 becomes "needle", 5 becomes "needle pad pad" and 10 becomes "needle pad", so
      // neighbours in writing order lie far apart in the ranking. Each commit adds 600 such
      // documents, 1200 in all.
      if (i % 5 == 0) {
        text = "needle";
        for (int extra = 0; extra < i % 3; ++extra) text += " pad";
        words_of[id] = 1 + i % 3;
      }
      ASSERT_TRUE(index->index_document(id, text).has_value());
    }
    ASSERT_TRUE(index->commit().has_value());
  }
  // The limit is above the 1200 expected hits, so none is cut off.
  auto hits = index->search("needle", 10'000);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), words_of.size());
  std::map<int, float> score_of_length;
  std::set<std::string> seen;
  int previous_length = 1;
  for (const TextHit& hit : *hits) {
    const auto found = words_of.find(hit.id);
    ASSERT_NE(found, words_of.end()) << hit.id;
    // Unique known ids, together with the equal count above, mean that each expected document
    // comes back exactly once.
    EXPECT_TRUE(seen.insert(hit.id).second) << hit.id;
    // Each hit holds the word once, so the shorter text scores higher and the lengths may only
    // stay equal or grow down the ranking. A hit given another document's id would tend to break
    // this order.
    EXPECT_GE(found->second, previous_length) << hit.id;
    previous_length = found->second;
    // emplace keeps the score of the first hit of each length, and later hits of that length must
    // equal it exactly, from whichever commit they come.
    const auto [known, first] = score_of_length.emplace(found->second, hit.score);
    EXPECT_EQ(known->second, hit.score) << hit.id;
  }
  EXPECT_EQ(score_of_length.size(), 3u);
}

TEST_P(TextSearchTest, AFreshIndexFindsNothing) {
  auto index = open();
  ASSERT_TRUE(index);
  // Nothing has been committed yet; the search must still succeed, since ids_of fails the test on
  // an error.
  EXPECT_THAT(ids_of(*index, "anything"), IsEmpty());
}

TEST_P(TextSearchTest, TheIdFieldMatchesWholeIdsExactly) {
  auto index = open_with({{"abc", "first"}, {"abcd", "second"}, {"ABC", "third"}, {"a b", "fourth"}});
  ASSERT_TRUE(index);
  // Ids are compared whole and with their case: neither "abcd" nor "ABC" matches here.
  EXPECT_THAT(ids_of(*index, "id:abc"), ElementsAre("abc"));
  EXPECT_THAT(ids_of(*index, "id:ABC"), ElementsAre("ABC"));
  // The quotes keep the space inside the one id being looked up.
  EXPECT_THAT(ids_of(*index, "id:\"a b\""), ElementsAre("a b"));
  EXPECT_THAT(ids_of(*index, "id:ab"), IsEmpty());
  // A query that names no field does not look at ids.
  EXPECT_THAT(ids_of(*index, "abc"), IsEmpty());
}

// The texts a Python caller sees for queries the parser refuses.
TEST_P(TextSearchTest, RefusedQueriesGiveTheParsersText) {
  auto index = open_with({{"a", "alpha"}});
  ASSERT_TRUE(index);
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  // Messages are compared in full, so any change of wording fails here. In the second row the
  // surrounding white space is gone from the quoted query, which shows that the text is trimmed
  // before the message is built.
  const Case cases[] = {
      {"(a", "Invalid query: Syntax Error: (a"},
      {"  (a\t", "Invalid query: Syntax Error: (a"},
      {"-a", "Invalid query: Invalid query: Only excluding terms given"},
      {"nofield:x", "Invalid query: Field does not exist: 'nofield'"},
      {"/ab.*/", "Invalid query: Unsupported query: Regex queries are not allowed."},
      {"\"abc\"*",
       "Invalid query: The phrase '\"abc\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {"text:[a-b TO c]",
       "Invalid query: Unsupported query: Range query boundary cannot have multiple tokens: \"a-b\" "
       "[[Term(field=1, type=Str, \"a\"), Term(field=1, type=Str, \"b\")]]."},
      {"text:*", "Invalid query: Unsupported query: Exists queries are not supported."},
  };
  for (const Case& c : cases) {
    auto hits = index->search(c.query, 10);
    ASSERT_FALSE(hits.has_value()) << c.query;
    EXPECT_EQ(hits.error().message(), c.message) << c.query;
  }
}

// Runs `body` on a thread with a 1 MiB stack, the size of a small worker's.
template <class F>
void on_small_stack(F body) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only, not from the test that called it, so the caller
  // has to notice that the body did not run.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the body itself travels through the void pointer.
  const auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The thread uses body, a parameter of this function, through a pointer, so it must finish
  // before this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Each level holds a word and the next level, so no level collapses: the
// query tree is as deep as the text.
std::string nested_query(int depth) {
  // Depth 2 gives "(w2 (w1 w0))": w0 is innermost and the highest number outermost.
  std::string query = "w0";
  for (int level = 1; level <= depth; ++level) query = "(w" + std::to_string(level) + " " + query + ")";
  return query;
}

TEST_P(TextSearchTest, QueriesNestedToTheGrammarsLimitRunOnASmallStack) {
  // One document matches the innermost word and one the outermost, so finding both shows that the
  // query was evaluated over its whole depth.
  auto index = open_with({{"deep", "w0"}, {"top", "w250"}, {"other", "x"}});
  ASSERT_TRUE(index);
  // Both results start as successful and empty. If the thread never ran, the checks below would
  // still fail, as they expect two hits from one search and an error from the other.
  StoreResult<std::vector<TextHit>> at_limit = std::vector<TextHit>{};
  StoreResult<std::vector<TextHit>> beyond = std::vector<TextHit>{};
  const std::string deepest = nested_query(250);
  const std::string too_deep = nested_query(251);
  // Only the searches need the small stack; the results are checked back on the test's own thread.
  on_small_stack([&] {
    at_limit = index->search(deepest, 10);
    beyond = index->search(too_deep, 10);
  });
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  std::vector<std::string> ids;
  for (const TextHit& hit : *at_limit) ids.push_back(hit.id);
  EXPECT_THAT(ids, UnorderedElementsAre("deep", "top"));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "Invalid query: Syntax Error: " + too_deep);
}

// Each case appears under both names, for example
// Backends/TextSearchTest.AFreshIndexFindsNothing/Disk.
INSTANTIATE_TEST_SUITE_P(Backends, TextSearchTest, ::testing::Values(Backend::Disk, Backend::Memory), backend_name);

// Documents that another writer left without a string id: such a hit cannot
// be mapped to a record and is dropped; the others still come back.
TEST(TextSearchDamageTest, HitsWithoutAStringIdAreSkippedNotReplaced) {
  TempDir temp;
  {
    // The block ends the life of this index, so the folder is no longer held when the other writer
    // opens it.
    auto index = EngineTextIndex::open(temp.path());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE((*index)->index_document("kept", "ghost story").has_value());
    ASSERT_TRUE((*index)->commit().has_value());
  }
  {
    // Opens the same folder through the library directly, because index_document always takes an
    // id and could not write these documents.
    auto index = tessary::Index::open_in_dir(temp.path().string());
    ASSERT_TRUE(index.has_value());
    auto writer = index->writer(15'000'000);
    ASSERT_TRUE(writer.has_value());
    tessary::document::CompactDoc no_id;
    // Field 1 is the text and field 0 the id. Both added documents hold the searched word, so they
    // do match and are dropped only for lack of a string id.
    no_id.add_field_value(tessary::Field::from_field_id(1), std::string_view("ghost ghost ghost"));
    ASSERT_TRUE(writer->add_document(std::move(no_id)).has_value());
    tessary::document::CompactDoc numeric_id;
    numeric_id.add_field_value(tessary::Field::from_field_id(0), tessary::document::OwnedValue(std::uint64_t{7}));
    numeric_id.add_field_value(tessary::Field::from_field_id(1), std::string_view("ghost ghost"));
    ASSERT_TRUE(writer->add_document(std::move(numeric_id)).has_value());
    ASSERT_TRUE(writer->commit().has_value());
  }
  auto index = EngineTextIndex::open(temp.path());
  ASSERT_TRUE(index.has_value()) << index.error().message();
  auto hits = (*index)->search("ghost", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, "kept");
}

// A damaged stored block is an error naming its file before any search,
// not a search that quietly drops (or misreads) the hits in it.
TEST(TextSearchDamageTest, ADamagedStoredBlockFailsTheOpenNamingTheFile) {
  TempDir temp;
  {
    auto index = EngineTextIndex::open_with_config(temp.path(), TextSearchConfig{15});
    ASSERT_TRUE(index.has_value());
    for (const char* id : {"one", "two", "three"}) {
      ASSERT_TRUE((*index)->index_document(id, "shared").has_value());
      // A commit after each document gives each its own segment and so its own .store file; the
      // count of three is asserted below before one of them is changed.
      ASSERT_TRUE((*index)->commit().has_value());
    }
  }
  std::vector<std::filesystem::path> stores;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    if (entry.path().extension() == ".store") stores.push_back(entry.path());
  }
  ASSERT_EQ(stores.size(), 3u);
  {
    // The first block's decompressed length, far beyond what its bytes can
    // expand to.
    std::fstream file(stores.front(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.write("\xFF\xFF\xFF\x7F", 4);
  }
  auto index = EngineTextIndex::open(temp.path());
  ASSERT_FALSE(index.has_value());
  EXPECT_NE(index.error().message().find("File corrupted. The CRC-32"), std::string::npos) << index.error().message();
  // Directory order is unspecified, so the damaged file may belong to any of the three documents;
  // the message must name that very file.
  EXPECT_NE(index.error().message().find(stores.front().filename().string()), std::string::npos)
      << index.error().message();
}

}  // namespace
}  // namespace quorvex::text::test
