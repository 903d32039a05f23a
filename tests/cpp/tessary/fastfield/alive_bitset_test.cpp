// Delete file bodies: the bytes `write_alive_bitset` writes for a set of
// deleted documents, what `AliveBitSet::open` reads back from them, the
// bodies it refuses, and the intersection of two alive sets.
#include "tessary/src/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/common/invariant.h"

namespace tessary::fastfield {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body written for a segment of `max_doc` documents with `deleted` removed.
Bytes delete_body(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  // Starts with every document alive and clears one bit per deletion, so an id listed twice
  // changes nothing the second time.
  BitSet bitset = BitSet::with_max_value_and_full(max_doc);
  for (const DocId doc : deleted) bitset.remove(doc);
  VecSink sink;
  EXPECT_TRUE(write_alive_bitset(bitset, sink).has_value());
  return sink.take();
}

// For bodies that must open, since the result is dereferenced here; the refusal tests call
// `AliveBitSet::open` themselves.
AliveBitSet open_body(Bytes body) {
  auto alive = AliveBitSet::open(OwnedBytes(std::move(body)));
  EXPECT_TRUE(alive.has_value());
  return std::move(*alive);
}

std::vector<DocId> alive_ids(const AliveBitSet& alive) {
  std::vector<DocId> ids;
  for (const DocId doc : alive.iter_alive()) ids.push_back(doc);
  return ids;
}

// The reference answer, built without a bitset: ids ascending and each once, even when `deleted`
// repeats an id.
std::vector<DocId> all_but(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  std::vector<DocId> ids;
  for (DocId doc = 0; doc < max_doc; ++doc) {
    if (std::find(deleted.begin(), deleted.end(), doc) == deleted.end()) ids.push_back(doc);
  }
  return ids;
}

TEST(AliveBitSetGolden, WrittenBodiesAndWhatTheyRead) {
  const Bytes ones(8, 0xFF);
  struct Case {
    std::string name;
    std::uint32_t max_doc;
    std::vector<DocId> deleted;
    // Four little-endian bytes of `max_doc`, then 64-bit words with the lowest document in the
    // lowest bit. For ten documents without 2 and 7, 0x3FF less 0x04 and 0x80 is 0x37B, stored as
    // 7B 03 and six zero bytes.
    Bytes body;
  };
  Bytes every_one_of_65 = {65, 0, 0, 0};
  every_one_of_65.insert(every_one_of_65.end(), ones.begin(), ones.end());
  // The first 64 documents fill one word exactly, so document 64 is bit 0 of a second one.
  every_one_of_65.insert(every_one_of_65.end(), {0x01, 0, 0, 0, 0, 0, 0, 0});
  Bytes last_of_64 = {64, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  Bytes last_of_65 = {65, 0, 0, 0};
  last_of_65.insert(last_of_65.end(), ones.begin(), ones.end());
  // The second word is written even with no bit set: the number of words follows from `max_doc`,
  // not from what is alive.
  last_of_65.insert(last_of_65.end(), 8, 0);
  const std::vector<Case> cases = {
      {"ten, 2 and 7 deleted", 10, {2, 7}, {0x0A, 0, 0, 0, 0x7B, 0x03, 0, 0, 0, 0, 0, 0}},
      {"64, one word, no masked bits", 64, {63}, last_of_64},
      {"65, the second word holds bit 0 only", 65, {}, every_one_of_65},
      {"65, the 65th deleted", 65, {64}, last_of_65},
      {"every document deleted", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one document, deleted", 1, {0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a deleted document deleted again", 10, {2, 7, 2}, {0x0A, 0, 0, 0, 0x7B, 0x03, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = delete_body(c.max_doc, c.deleted);
    EXPECT_EQ(body, c.body);
    const AliveBitSet alive = open_body(body);
    const std::vector<DocId> expected = all_but(c.max_doc, c.deleted);
    EXPECT_EQ(alive.max_value(), c.max_doc);
    EXPECT_EQ(alive.num_alive_docs(), expected.size());
    EXPECT_EQ(alive_ids(alive), expected);
    for (DocId doc = 0; doc < c.max_doc; ++doc) {
      const bool is_alive = std::find(expected.begin(), expected.end(), doc) != expected.end();
      EXPECT_EQ(alive.is_alive(doc), is_alive) << doc;
      EXPECT_EQ(alive.is_deleted(doc), !is_alive) << doc;
    }
  }
}

TEST(AliveBitSetGolden, SecondDeletionKeepsTheFirst) {
  // The updater's order: the deletions of this round, then the AND with the
  // file the segment already has.
  const AliveBitSet earlier = open_body(delete_body(10, {2, 7}));
  BitSet bitset = BitSet::with_max_value_and_full(10);
  bitset.remove(4);
  bitset.remove(7);
  bitset.intersect_update(earlier.bitset());
  // This round clears 4 and 7 and the earlier file lacks 2 and 7, so the AND lacks 2, 4 and 7.
  // That leaves seven documents, and 0x3FF less 0x94 is the 0x36B expected below.
  EXPECT_EQ(bitset.len(), 7u);
  VecSink sink;
  ASSERT_TRUE(write_alive_bitset(bitset, sink).has_value());
  EXPECT_EQ(sink.bytes(), (Bytes{0x0A, 0, 0, 0, 0x6B, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST(AliveBitSetOpen, DamagedBodiesAreRefused) {
  struct Case {
    std::string name;
    Bytes body;
  };
  // A body needs the whole four-byte count and then exactly the words that count calls for,
  // rounded up: one for ten documents, two for 65. A surplus word is refused just like a missing
  // one.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {10, 0, 0}},
      {"word area not a multiple of 8", {10, 0, 0, 0, 0xFF, 0xFF, 0xFF}},
      {"no words for ten documents", {10, 0, 0, 0}},
      {"one word for 65 documents", {65, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"two words for ten documents", Bytes{10, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"huge max value over one word", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alive = AliveBitSet::open(OwnedBytes(c.body));
    // Fatal, because reading `error()` next makes sense only when the open failed.
    ASSERT_FALSE(alive.has_value());
    EXPECT_EQ(alive.error().kind(), quorvex::IoErrorKind::InvalidData);
  }
}

TEST(AliveBitSetOpen, WordsStayInTheGivenBytes) {
  const OwnedBytes body(delete_body(130, {1, 129}));
  auto alive = AliveBitSet::open(body);
  ASSERT_TRUE(alive.has_value());
  // Compares addresses, not contents: the set must read its words in place, right after the
  // four-byte count.
  EXPECT_EQ(alive->bitset().as_bytes().data(), body.data() + 4);
}

TEST(IntersectAliveBitsets, AbsentSidesChangeNothing) {
  EXPECT_FALSE(intersect_alive_bitsets(std::nullopt, std::nullopt).has_value());
  const AliveBitSet one = open_body(delete_body(70, {3, 69}));
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "left present" : "right present");
    auto out = left ? intersect_alive_bitsets(one, std::nullopt) : intersect_alive_bitsets(std::nullopt, one);
    ASSERT_TRUE(out.has_value());
    // Same address again: with one side absent the result shares the present side's words instead
    // of copying them.
    EXPECT_EQ(out->bitset().as_bytes().data(), one.bitset().as_bytes().data());
    EXPECT_EQ(out->num_alive_docs(), 68u);
  }
}

TEST(IntersectAliveBitsets, BothPresentIsTheAndRecounted) {
  const AliveBitSet left = open_body(delete_body(130, {0, 64, 65, 129}));
  const AliveBitSet right = open_body(delete_body(130, {1, 65, 128}));
  auto out = intersect_alive_bitsets(left, right);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->max_value(), 130u);
  // The sides delete four and three ids, but 65 is in both, so six distinct ids go and 124 remain.
  // The ids fall in three different words, so the AND and the recount must cover them all.
  EXPECT_EQ(out->num_alive_docs(), 124u);
  EXPECT_EQ(alive_ids(*out), all_but(130, {0, 1, 64, 65, 128, 129}));
  // The inputs keep their own words.
  EXPECT_EQ(left.num_alive_docs(), 126u);
  EXPECT_TRUE(left.is_alive(1));
}

TEST(IntersectAliveBitsets, UnequalShapesAreACallerBug) {
  const AliveBitSet sixty_four = open_body(delete_body(64, {1}));
  // 60 documents take one word just as 64 do, so a check of word counts alone would accept that
  // pair; 65 needs a second word.
  for (const std::uint32_t other : {60u, 65u}) {
    SCOPED_TRACE(other);
    const AliveBitSet mismatched = open_body(delete_body(other, {1}));
    EXPECT_THROW((void)intersect_alive_bitsets(sixty_four, mismatched), quorvex::InvariantViolation);
  }
}

TEST(AliveBitSet, IdsBeyondTheWordsAreACallerBug) {
  const AliveBitSet alive = open_body(delete_body(10, {2}));
  // Within the last word, ids past max_value read their clear bits.
  EXPECT_FALSE(alive.is_alive(63));
  // Ten documents occupy one word, so 63 is the last id with a bit to read and 64 the first
  // outside the storage.
  EXPECT_THROW((void)alive.is_alive(64), quorvex::InvariantViolation);
}

}  // namespace
}  // namespace tessary::fastfield
