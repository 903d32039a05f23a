/*
 * Exercises segment ids, the metadata handle of one segment and the inventory that tracks such
 * handles. The id tests compare text forms with fixed bytes, and the later tests reuse that id to
 * predict file names. An inventory creates a meta, and with_max_doc and with_delete_meta derive
 * further metas from it while the source keeps its values. Derived metas join the same inventory,
 * which lists a meta only as long as somebody holds it. The last test runs registration, release
 * and listing on four threads at once.
 */
#include "tessary/src/index/segment_meta.h"

#include <gtest/gtest.h>

#include <mutex>

#include <set>
#include <thread>
#include <vector>
#include <string>

#include "src/common/invariant.h"

namespace tessary {
namespace {

// Byte i is i * 0x11, so the bytes run 0x00, 0x11 up to 0xff and each prints as a doubled hex
// digit. A swapped or dropped byte therefore shows up directly in the expected strings.
SegmentId golden_id() {
  SegmentId::Bytes bytes{};
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  return SegmentId(bytes);
}

TEST(SegmentId, TextForms) {
  const SegmentId id = golden_id();
  EXPECT_EQ(id.uuid_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233");
  EXPECT_EQ(id.debug_string(), "Seg(\"00112233\")");
}

TEST(SegmentId, ParsesTheFourFormsInEitherCase) {
  // The accepted lengths are 32 plain, 36 hyphenated, 38 in braces and 45 with the nine-character
  // "urn:uuid:" prefix. Digits may mix cases within one text.
  for (const char* text : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                           "00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AaBbCcDdEeFf",
                           "{00112233-4455-6677-8899-aabbccddeeff}", "urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF"}) {
    SCOPED_TRACE(text);
    const auto id = SegmentId::parse(text);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, golden_id());
  }
}

TEST(SegmentId, RefusesMalformedText) {
  // Length is judged first, then the punctuation or digits of the form it selects. Positions in
  // the messages count from 1 over the whole text, braces included, so the `z` before the closing
  // brace is at 37. The last row has 30 digits and a two-byte character, which makes 32 bytes and
  // passes the length check, so the message names the raw byte at 31.
  const struct {
    const char* text;
    const char* description;
  } rows[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"0011223344556677", "invalid length: expected 32, 36, 38 or 45 characters, found 16"},
      {"00112233445566778899aabbccddeefg", "invalid character: expected a hexadecimal digit, found `g` at 32"},
      {"00112233_4455-6677-8899-aabbccddeeff", "invalid group separator: expected `-`, found `_` at 9"},
      {"0011223-34455-6677-8899-aabbccddeeff", "invalid character: expected a hexadecimal digit, found `-` at 8"},
      {"[00112233-4455-6677-8899-aabbccddeeff]",
       "invalid braces: expected the hyphenated form between `{` and `}`"},
      {"urn:uuix:00112233-4455-6677-8899-aabbccddeeff",
       "invalid prefix: expected `urn:uuid:` before the hyphenated form"},
      {"{00112233-4455-6677-8899-aabbccddeefz}", "invalid character: expected a hexadecimal digit, found `z` at 37"},
      {"00112233445566778899aabbccddee\xc3\xa9", "invalid character: expected a hexadecimal digit, found byte 0xc3 at 31"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto id = SegmentId::parse(row.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), row.description);
  }
}

TEST(SegmentId, RandomIdsAreVersion4AndDistinct) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 1000; ++i) {
    const SegmentId id = SegmentId::generate_random();
    // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 must be
    // binary 10 for the variant.
    EXPECT_EQ(id.as_bytes()[6] >> 4, 4);
    EXPECT_EQ(id.as_bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(SegmentId::parse(id.hyphenated()).value(), id);
    seen.insert(id);
  }
  // The set drops repeats, so a single collision would leave fewer than 1000 entries.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SegmentMeta, ComponentPaths) {
  const SegmentMetaInventory inventory;
  const SegmentMeta meta = inventory.new_segment_meta(golden_id(), 10);
  const std::string id = "00112233445566778899aabbccddeeff";
  const struct {
    SegmentComponent component;
    std::string path;
  } rows[] = {
      {SegmentComponent::Postings, id + ".idx"},     {SegmentComponent::Positions, id + ".pos"},
      {SegmentComponent::FastFields, id + ".fast"},  {SegmentComponent::FieldNorms, id + ".fieldnorm"},
      {SegmentComponent::Terms, id + ".term"},       {SegmentComponent::Store, id + ".store"},
      {SegmentComponent::Delete, id + ".0.del"},
  };
  for (const auto& row : rows) EXPECT_EQ(meta.relative_path(row.component), row.path);
  // The delete file is listed even for a segment without deletes, under opstamp 0.
  EXPECT_EQ(meta.list_files().size(), 7u);
  EXPECT_TRUE(meta.list_files().contains(id + ".0.del"));

  // The opstamp, not the number of deletes, goes into the file name: 3 deletes at opstamp 7 give
  // ".7.del". A later round of deletes thus gets a new name, and the old one leaves the list.
  const SegmentMeta deleted = meta.with_delete_meta(3, 7);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), id + ".7.del");
  EXPECT_TRUE(deleted.list_files().contains(id + ".7.del"));
  EXPECT_FALSE(deleted.list_files().contains(id + ".0.del"));
}

TEST(SegmentMeta, Counts) {
  const SegmentMetaInventory inventory;
  const SegmentMeta meta = inventory.new_segment_meta(golden_id(), 10);
  EXPECT_EQ(meta.num_docs(), 10u);
  EXPECT_FALSE(meta.has_deletes());
  EXPECT_EQ(meta.delete_opstamp(), std::nullopt);

  // Delete metadata with a count of 0 still carries its opstamp, but has_deletes looks at the
  // count and stays false.
  const SegmentMeta zero = meta.with_delete_meta(0, 5);
  EXPECT_FALSE(zero.has_deletes());
  EXPECT_EQ(zero.delete_opstamp(), 5u);
  EXPECT_EQ(zero.num_docs(), 10u);

  const SegmentMeta all_gone = meta.with_delete_meta(10, 6);
  EXPECT_TRUE(all_gone.has_deletes());
  EXPECT_EQ(all_gone.num_docs(), 0u);
  // The original handle is unchanged.
  EXPECT_EQ(meta.num_deleted_docs(), 0u);
  EXPECT_EQ(all_gone.id(), meta.id());
  EXPECT_EQ(all_gone.debug_string(),
            "SegmentMeta { segment_id: Seg(\"00112233\"), max_doc: 10, deletes: Some(DeleteMeta { num_deleted_docs: "
            "10, opstamp: 6 }) }");
}

TEST(SegmentMeta, PreconditionsStopWithTheirTexts) {
  const SegmentMetaInventory inventory;
  const SegmentMeta fresh = inventory.new_segment_meta(golden_id(), 0);
  // A max_doc of 0 marks a segment whose size is not set yet, so it can be set here once.
  const SegmentMeta finished = fresh.with_max_doc(4);
  EXPECT_EQ(finished.max_doc(), 4u);
  EXPECT_THROW((void)finished.with_max_doc(5), quorvex::InvariantViolation);
  // The document count is still 0 and nothing is deleted, yet the mere presence of delete metadata
  // forbids setting the size.
  EXPECT_THROW((void)fresh.with_delete_meta(0, 1).with_max_doc(5), quorvex::InvariantViolation);
  try {
    (void)finished.with_delete_meta(5, 1);
    FAIL() << "more deletes than documents must stop";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "There cannot be more deleted docs than there are docs.");
  }
}

TEST(SegmentMetaInventory, ListsOnlyLiveMetas) {
  const SegmentMetaInventory inventory;
  const SegmentMeta kept = inventory.new_segment_meta(SegmentId::generate_random(), 1);
  {
    const SegmentMeta dropped = inventory.new_segment_meta(SegmentId::generate_random(), 2);
    EXPECT_EQ(inventory.all().size(), 2u);
  }
  // Many short-lived metas, as one per commit: only the held one stays.
  for (int i = 0; i < 10000; ++i) (void)inventory.new_segment_meta(SegmentId::generate_random(), 3);
  const auto live = inventory.all();
  // Fatal on purpose, because live[0] below needs an element.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id(), kept.id());
  // Metas derived from a tracked one are tracked in the same inventory.
  const SegmentMeta derived = kept.with_delete_meta(1, 9);
  // The two are kept and derived; the earlier listing in live is still in scope and adds none.
  EXPECT_EQ(inventory.all().size(), 2u);
  // Copies of an inventory share one list.
  const SegmentMetaInventory copy = inventory;
  EXPECT_EQ(copy.all().size(), 2u);
}

// Writers register metas while readers list them, as the indexing threads
// and garbage collection do.
TEST(SegmentMetaInventory, ConcurrentRegistrationAndListing) {
  const SegmentMetaInventory inventory;
  std::vector<SegmentMeta> held;
  std::mutex held_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&inventory, &held, &held_mutex] {
      for (int i = 0; i < 2000; ++i) {
        SegmentMeta meta = inventory.new_segment_meta(SegmentId::generate_random(), 1);
        // Each thread keeps the metas of i = 0, 100 up to 1900, which is 20, so four threads hold
        // 80. The others die at the end of their pass, so removal also overlaps with listing.
        if (i % 100 == 0) {
          // The lock covers only the vector. The inventory is called without it, since its own
          // synchronisation is under test.
          const std::lock_guard<std::mutex> lock(held_mutex);
          held.push_back(std::move(meta));
        }
        if (i % 250 == 0) (void)inventory.all();
      }
    });
  }
  // After the joins no thread touches held, so it can be read without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inventory.all().size(), held.size());
  EXPECT_EQ(held.size(), 80u);
}

}  // namespace
}  // namespace tessary
