#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/vector/store/record_store.h"

namespace quorvex::store {
namespace {

using Vec = std::vector<float>;

struct Item {
  std::string id;
  Vec vector;
  Json metadata;
};

std::vector<uint32_t> dirty_of(RecordStore& store) {
  RoaringBitmap dirty = store.take_dirty_slots();
  store.restore_dirty_slots(dirty);
  return dirty.to_vector();
}

// What a reader can tell apart of two stores: every slot's stored vector,
// the live records, tombstones, dirty slots, counters and the id map.
void expect_same_store(RecordStore& a, RecordStore& b, const std::vector<Item>& items) {
  ASSERT_EQ(a.slot_count(), b.slot_count());
  EXPECT_EQ(a.len(), b.len());
  EXPECT_EQ(a.deleted_bitmap().to_vector(), b.deleted_bitmap().to_vector());
  EXPECT_EQ(dirty_of(a), dirty_of(b));
  EXPECT_EQ(a.iter_live(), b.iter_live());
  for (uint32_t slot = 0; slot < a.slot_count(); ++slot) {
    const auto va = a.stored_vector(slot);
    const auto vb = b.stored_vector(slot);
    ASSERT_EQ(Vec(va.begin(), va.end()), Vec(vb.begin(), vb.end())) << slot;
  }
  for (const Item& item : items) EXPECT_EQ(a.get_slot(item.id), b.get_slot(item.id)) << item.id;
}

std::vector<Item> make_items(int count, int distinct, int round) {
  std::vector<Item> items;
  for (int i = 0; i < count; ++i) {
    const auto x = static_cast<float>(i + round);
    items.push_back({fmt::format("id{}", i % distinct), {x, -x, 0.5f * x}, Json{{"i", i}, {"r", round}}});
  }
  return items;
}

// The batch leaves the store as one `set` after another leaves it: an id
// named twice keeps its later slot, an id the store held is tombstoned, and
// the callers' buffers are freed. Batches above and below the pool's grain.
TEST(RecordStoreBatch, AppendBatchLeavesWhatOneSetAfterAnotherLeaves) {
  struct Case {
    int stored;    // records written one by one first
    int count;     // items in the batch
    int distinct;  // distinct ids among them
  };
  const std::vector<Case> cases = {{0, 1, 1}, {0, 7, 3}, {0, 5000, 5000}, {40, 5000, 3100}, {300, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stored {} count {} distinct {}", c.stored, c.count, c.distinct));
    RecordStore serial(3);
    RecordStore batched(3);
    for (const Item& item : make_items(c.stored, c.stored, 7)) {
      ASSERT_TRUE(serial.set(item.id, item.vector, item.metadata).has_value());
      ASSERT_TRUE(batched.set(item.id, item.vector, item.metadata).has_value());
    }
    std::vector<Item> items = make_items(c.count, c.distinct, 0);
    for (const Item& item : items) ASSERT_TRUE(serial.set(item.id, item.vector, item.metadata).has_value());

    std::vector<Vec> owned;
    for (const Item& item : items) owned.push_back(item.vector);
    std::vector<RecordStore::NewRecord> records;
    for (std::size_t i = 0; i < items.size(); ++i) {
      records.push_back({items[i].id, owned[i], &items[i].metadata, &owned[i]});
    }
    EXPECT_EQ(batched.append_batch(records), std::optional<uint32_t>(static_cast<uint32_t>(c.stored)));
    for (const Vec& buffer : owned) EXPECT_TRUE(buffer.empty() && buffer.capacity() == 0);
    expect_same_store(serial, batched, items);
  }
}

// Batches the caller must write one by one (to meet `set`'s errors in their
// order) are refused with nothing changed.
TEST(RecordStoreBatch, AppendBatchRefusesWhatOnlyOneByOneCanWrite) {
  const Json metadata = Json::object();
  const Vec three = {1, 2, 3};
  const Vec two = {1, 2};
  struct Case {
    const char* name;
    uint32_t dimensions;
    uint64_t slot_limit;
    std::vector<RecordStore::NewRecord> records;
  };
  const std::vector<Case> cases = {
      {"no records", 3, 100, {}},
      {"dimensions not fixed", 0, 100, {{"a", three, &metadata}}},
      {"another length", 3, 100, {{"a", three, &metadata}, {"b", two, &metadata}}},
      {"past the slot limit", 3, 2, {{"a", three, &metadata}, {"b", three, &metadata}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStore store(c.dimensions);
    store.set_slot_limit_for_testing(c.slot_limit);
    const Vec kept = c.dimensions == 0 ? Vec{} : Vec{7, 8, 9};
    ASSERT_TRUE(store.set("kept", kept, metadata).has_value());
    const std::vector<uint32_t> dirty = dirty_of(store);
    EXPECT_EQ(store.append_batch(c.records), std::nullopt);
    EXPECT_EQ(store.slot_count(), 1u);
    EXPECT_EQ(store.len(), 1u);
    EXPECT_EQ(dirty_of(store), dirty);
    EXPECT_FALSE(store.get_slot("a").has_value());
  }
}

}  // namespace
}  // namespace quorvex::store
