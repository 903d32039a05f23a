#include "tessary/src/document/compact_doc_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::document {
namespace {

std::vector<std::uint8_t> node_bytes(const CompactDoc& doc) { return {doc.node_data().begin(), doc.node_data().end()}; }

std::vector<CompactDoc> spent_docs(std::size_t count, std::size_t text_bytes) {
  std::vector<CompactDoc> spent;
  for (std::size_t i = 0; i < count; ++i) {
    CompactDoc doc = CompactDoc::with_capacity(2, text_bytes + 10);
    doc.add_field_value(Field(0), std::string_view(std::string(text_bytes, 'x')));
    spent.push_back(std::move(doc));
  }
  return spent;
}

TEST(CompactDocPool, KeepsNothingUntilADocumentIsTaken) {
  CompactDocPool pool;
  std::vector<CompactDoc> spent = spent_docs(3, 50);
  pool.give_back(spent);
  EXPECT_TRUE(spent.empty());
  EXPECT_FALSE(pool.in_use());
  EXPECT_EQ(pool.num_kept(), 0u);

  (void)pool.take(2, 10);
  spent = spent_docs(3, 50);
  pool.give_back(spent);
  EXPECT_TRUE(pool.in_use());
  EXPECT_EQ(pool.num_kept(), 3u);
}

// A reused document starts empty: what it held before never shows through,
// and it packs new values exactly as a fresh one does.
TEST(CompactDocPool, AReusedDocumentPacksLikeAFreshOne) {
  CompactDocPool pool;
  (void)pool.take(2, 10);
  std::vector<CompactDoc> spent = spent_docs(1, 300);
  pool.give_back(spent);
  ASSERT_EQ(pool.num_kept(), 1u);

  CompactDoc reused = pool.take(2, 20);
  EXPECT_EQ(pool.num_kept(), 0u);
  EXPECT_EQ(reused.len(), 0u);
  EXPECT_TRUE(reused.node_data().empty());
  EXPECT_GE(reused.node_capacity(), 300u);
  reused.add_field_value(Field(0), std::string_view("id7"));
  reused.add_field_value(Field(1), std::string_view("short text"));

  CompactDoc fresh = CompactDoc::with_capacity(2, 20);
  fresh.add_field_value(Field(0), std::string_view("id7"));
  fresh.add_field_value(Field(1), std::string_view("short text"));
  EXPECT_EQ(node_bytes(reused), node_bytes(fresh));
  ASSERT_EQ(reused.len(), fresh.len());
  for (std::size_t i = 0; i < fresh.len(); ++i) {
    // Copied out: the packed entries' members must not be bound to references.
    const FieldValueAddr a = reused.field_values()[i];
    const FieldValueAddr b = fresh.field_values()[i];
    const std::uint16_t fields[2] = {a.field, b.field};
    const std::uint32_t addrs[2] = {a.val_addr, b.val_addr};
    EXPECT_EQ(fields[0], fields[1]);
    EXPECT_EQ(addrs[0], addrs[1]);
  }

  // Asked for more than it holds, a kept document grows to the request.
  std::vector<CompactDoc> small = spent_docs(1, 5);
  pool.give_back(small);
  EXPECT_GE(pool.take(3, 2000).node_capacity(), 2000u);
}

TEST(CompactDocPool, LargeDocumentsAreFreedAndTheKeptBytesAreBounded) {
  CompactDocPool pool;
  (void)pool.take(2, 10);
  std::vector<CompactDoc> large = spent_docs(2, CompactDocPool::MAX_DOC_BYTES);
  pool.give_back(large);
  EXPECT_EQ(pool.num_kept(), 0u);

  // Far more documents than fit: the pool stops at its byte bound.
  const std::size_t text_bytes = 1000;
  std::vector<CompactDoc> many = spent_docs(4 * CompactDocPool::MAX_KEPT_BYTES / text_bytes, text_bytes);
  const std::size_t given = many.size();
  pool.give_back(many);
  EXPECT_GT(pool.num_kept(), 0u);
  EXPECT_LT(pool.num_kept(), given);
  EXPECT_LE(pool.num_kept() * text_bytes, CompactDocPool::MAX_KEPT_BYTES);
}

}  // namespace
}  // namespace tessary::document
