// The operations a doc set gets when it provides only advance, doc and
// size_hint.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/tessary/docset/docset_test_util.h"

namespace tessary::docset {
namespace {

using testing::alive_set;
using testing::iota_docs;
using testing::VecDocSet;

TEST(DocSetDefaults, FillBufferMovesUpTo64AndStopsAfterTheLast) {
  struct Case {
    const char* name;
    std::size_t num_docs;
    std::vector<std::size_t> fills;  // what successive calls return
  };
  const Case cases[] = {
      {"empty", 0, {0, 0}},
      {"one", 1, {1, 0}},
      {"63", 63, {63, 0}},
      {"exactly 64", 64, {64, 0}},
      {"65", 65, {64, 1, 0}},
      {"130", 130, {64, 64, 2, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<DocId> docs = iota_docs(0, static_cast<DocId>(3 * c.num_docs), 3);
    VecDocSet set(docs);
    std::vector<DocId> seen;
    for (const std::size_t expected : c.fills) {
      CollectBlock block{};
      const std::size_t n = set.fill_buffer(block);
      ASSERT_EQ(n, expected) << c.name;
      seen.insert(seen.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      // After a full block the set stands on the 65th document.
      if (n == 64) {
        EXPECT_EQ(set.doc(), seen.size() < docs.size() ? docs[seen.size()] : TERMINATED) << c.name;
      }
    }
    EXPECT_EQ(seen, docs) << c.name;
    EXPECT_EQ(set.doc(), TERMINATED) << c.name;
  }
}

TEST(DocSetDefaults, SeekNeverMovesBackAndTerminatedExhausts) {
  const std::vector<DocId> docs = {2, 5, 9, 40};
  struct Step {
    DocId target;
    DocId expected;
  };
  const Step steps[] = {{0, 2}, {2, 2}, {3, 5}, {1, 5}, {9, 9}, {10, 40}, {5, 40}, {TERMINATED, TERMINATED},
                        {7, TERMINATED}};
  VecDocSet set(docs);
  for (const Step& s : steps) {
    EXPECT_EQ(set.seek(s.target), s.expected) << "seek " << s.target;
    EXPECT_EQ(set.doc(), s.expected);
  }
  EXPECT_EQ(set.advance(), TERMINATED);
}

TEST(DocSetDefaults, SeekDangerFoundOrLowerBound) {
  struct Case {
    DocId start;  // seek here first
    DocId target;
    SeekDangerResult expected;
    DocId doc_after;  // meaningful for Found and for a plain seek result
  };
  const Case cases[] = {
      {0, 5, SeekDangerResult::found(), 5},
      {0, 6, SeekDangerResult::seek_lower_bound(9), 9},
      {0, 41, SeekDangerResult::seek_lower_bound(TERMINATED), TERMINATED},
      {9, 5, SeekDangerResult::seek_lower_bound(9), 9},  // target behind: no move
      {9, 9, SeekDangerResult::found(), 9},
      // TERMINATED and above: a lower bound carrying the target, no move.
      {0, TERMINATED, SeekDangerResult::seek_lower_bound(TERMINATED), 2},
      {0, 0xFFFFFFFFu, SeekDangerResult::seek_lower_bound(0xFFFFFFFFu), 2},
  };
  for (const Case& c : cases) {
    VecDocSet set({2, 5, 9, 40});
    set.seek(c.start);
    EXPECT_EQ(set.seek_danger(c.target), c.expected) << c.start << " -> " << c.target;
    EXPECT_EQ(set.doc(), c.doc_after) << c.start << " -> " << c.target;
  }
}

TEST(DocSetDefaults, CountsFromTheCurrentDocumentAndConsume) {
  const std::vector<DocId> docs = iota_docs(0, 200, 2);  // 100 documents
  const auto alive = alive_set(200, {0, 2, 3, 100, 198, 199});
  struct Case {
    const char* name;
    DocId start;
    bool with_alive;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"all", 0, false, 100},        {"from 100", 100, false, 50},
      {"alive", 0, true, 96},        {"alive from 100", 100, true, 48},
      {"past the end", 500, false, 0}, {"alive past the end", 500, true, 0},
  };
  for (const Case& c : cases) {
    VecDocSet set(docs);
    set.seek(c.start);
    EXPECT_EQ(c.with_alive ? set.count(alive) : set.count_including_deleted(), c.expected) << c.name;
    EXPECT_EQ(set.doc(), TERMINATED) << c.name;
  }
  // An alive set with nothing deleted counts like count_including_deleted.
  VecDocSet set(docs);
  EXPECT_EQ(set.count(alive_set(200, {})), 100u);
}

// Only damaged postings name a document beyond the segment; it does not
// exist, so it is not alive, and it is never looked up outside the set.
TEST(DocSetDefaults, CountSkipsDocumentsBeyondTheAliveSet) {
  VecDocSet set({1, 63, 64, 70, 5000});
  EXPECT_EQ(set.count(alive_set(64, {})), 2u);
}

TEST(DocSetDefaults, CostIsTheSizeHint) {
  VecDocSet set(iota_docs(0, 77));
  EXPECT_EQ(set.cost(), 77u);
  EXPECT_EQ(VecDocSet({}).cost(), 0u);
}

}  // namespace
}  // namespace tessary::docset
