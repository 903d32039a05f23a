/*
 * Drives RecordStore through writes, overwrites, deletes, snapshots and compaction, and checks
 * what its readers report afterwards. A write appends a slot, an overwrite or delete tombstones
 * the old one, and compaction drops the tombstoned slots and renumbers the rest. Tests that peek
 * through dirty_of first empty the set with take_dirty_slots, because earlier writes are still
 * marked in it. must_set does the plain writes, while calls expected to fail go to set directly so
 * that their error can be read.
 */
#include "src/vector/store/record_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/support/exit_race.h"

namespace quorvex::store {
namespace {

using Vec = std::vector<float>;

// Writes a record that is expected to be accepted. Left out, the metadata is an empty object,
// which is not the same as absent metadata; pass std::nullopt for that. After a failure it returns
// 0, which is also a valid slot, but the test has already been marked as failed by then.
uint32_t must_set(RecordStore& store, const std::string& id, Vec v,
                  std::optional<Json> metadata = Json::object()) {
  auto slot = store.set(id, v, std::move(metadata));
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a slot.
  EXPECT_TRUE(slot.has_value()) << slot.error().message;
  return slot.value_or(0);
}

// Peeks at the dirty slots in ascending order. Taking them empties the store's set, so they are
// put back, and a second call sees the same slots plus later ones.
std::vector<uint32_t> dirty_of(RecordStore& store) {
  RoaringBitmap dirty = store.take_dirty_slots();
  store.restore_dirty_slots(dirty);
  return dirty.to_vector();
}

TEST(RecordStore, SlotsAreAppendOnlyAndOverwritesTombstone) {
  RecordStore store;
  EXPECT_EQ(must_set(store, "a", {1, 2}), 0u);
  EXPECT_EQ(must_set(store, "b", {3, 4}), 1u);
  EXPECT_EQ(store.dimensions(), 2u);
  (void)store.take_dirty_slots();

  // The overwrite does not reuse slot 0: "a" moves to slot 2 and 0 is tombstoned. That leaves 2
  // live records in 3 slots, 1 of them deleted.
  EXPECT_EQ(must_set(store, "a", {5, 6}, Json{{"v", 2u}}), 2u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.slot_count(), 3u);
  EXPECT_EQ(store.deleted_count(), 1u);
  EXPECT_EQ(store.get_slot("a"), 2u);
  EXPECT_FALSE(store.is_live(0));
  // Both ends of the overwrite are dirty: slot 0 because it was tombstoned and slot 2 because it
  // was written.
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0, 2}));
  const auto a = store.get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->vector, (Vec{5, 6}));
  EXPECT_TRUE(strict_equal(*a->metadata, Json{{"v", 2u}}));
}

TEST(RecordStore, DimensionsAreFixedOnceAndMismatchChangesNothing) {
  RecordStore store;
  // The empty vector still takes slot 0, which is why "a" is at slot 1 in the checks below.
  EXPECT_EQ(must_set(store, "empty", {}), 0u);
  EXPECT_EQ(store.dimensions(), 0u) << "a zero-length vector leaves the dimensions open";
  must_set(store, "a", {1, 2, 3});
  EXPECT_EQ(store.dimensions(), 3u);
  (void)store.take_dirty_slots();

  // The refused write aims at an existing id. The length must be checked before the old slot is
  // tombstoned, or a bad overwrite would delete "a"; slot 1 stays live and nothing becomes dirty.
  const auto bad = store.set("a", Vec{1, 2}, Json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Vector dimension mismatch: expected 3, got 2");
  EXPECT_EQ(store.slot_count(), 2u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.get_slot("a"), 1u);
  EXPECT_TRUE(store.is_live(1));
  EXPECT_TRUE(dirty_of(store).empty());

  // Once fixed at 3 the dimensions no longer change, and a later set_dimensions is ignored without
  // an error.
  store.set_dimensions(7);
  EXPECT_EQ(store.dimensions(), 3u);

  // Dimensions given to the constructor bind the very first write too.
  RecordStore fixed(4);
  const auto wrong = fixed.set("x", Vec{1}, std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "Vector dimension mismatch: expected 4, got 1");
}

TEST(RecordStore, DimensionCompareAndSwapHasOneWinner) {
  for (int round = 0; round < 20; ++round) {
    RecordStore store;
    std::vector<std::thread> threads;
    // Each thread offers a different value from 1 to 4, so the result tells that one offer won
    // whole. d is captured by value because the loop changes it while the threads run.
    for (uint32_t d = 1; d <= 4; ++d) threads.emplace_back([&store, d] { store.set_dimensions(d); });
    for (auto& t : threads) t.join();
    const uint32_t winner = store.dimensions();
    // A result of 0 would mean that no offer was taken.
    EXPECT_GE(winner, 1u);
    EXPECT_LE(winner, 4u);
    store.set_dimensions(9);
    EXPECT_EQ(store.dimensions(), winner);
  }
}

// Readers fall into two groups. Those that answer with a live record refuse a tombstoned slot,
// while get_id, get_vector and with_vector_by_slot read the slot as it stands, so its data must
// stay in place until compaction.
TEST(RecordStore, TombstonedSlotsAnswerOnlyTheRawReaders) {
  RecordStore store;
  must_set(store, "a", {1, 2}, Json{{"k", "v"}});
  must_set(store, "b", {3, 4}, std::nullopt);
  ASSERT_EQ(store.delete_id("a"), 0u);

  EXPECT_FALSE(store.get("a").has_value());
  EXPECT_FALSE(store.get_by_slot(0).has_value());
  EXPECT_FALSE(store.get_result_fields_by_slot(0).has_value());
  EXPECT_FALSE(store.is_live(0));
  EXPECT_EQ(store.get_id(0), "a");
  EXPECT_EQ(store.get_vector(0), (Vec{1, 2}));
  // The call hands back what the callback returns, so the check on the second float can be made
  // inside the borrow.
  EXPECT_TRUE(store.with_vector_by_slot(0, [](std::optional<std::span<const float>> v) {
    return v.has_value() && (*v)[1] == 2.0f;
  }));

  const auto fields = store.get_result_fields_by_slot(1);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->first, "b");
  EXPECT_FALSE(fields->second.has_value()) << "absent metadata stays absent";
  // Two writes filled slots 0 and 1, so slot 2 is the first one past the end.
  EXPECT_FALSE(store.get_result_fields_by_slot(2).has_value());
  EXPECT_FALSE(store.get_id(2).has_value());
  EXPECT_FALSE(store.is_live(2));
  // Past the end the callback gets an empty optional in place of a span, so a callback has to test
  // it before reading.
  EXPECT_FALSE(store.with_vector_by_slot(
      5, [](std::optional<std::span<const float>> v) { return v.has_value(); }));

  // Metadata of a tombstoned slot may still be replaced; past the end it may not.
  (void)store.take_dirty_slots();
  ASSERT_TRUE(store.update_metadata(0, Json{{"k", "w"}}).has_value());
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0}));
  // A failed update must not mark anything: the dirty set checked below is still just slot 0 from
  // the update before.
  const auto missing = store.update_metadata(2, Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Slot 2 not found");
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0}));

  // The tombstoned slot's metadata is listed; the record without metadata is not.
  const auto metadata = store.iter_metadata();
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].first, 0u);
  EXPECT_TRUE(strict_equal(metadata[0].second, Json{{"k", "w"}}));
}

// The hits of one search are looked up together; each must read exactly
// what a lookup of its own slot reads, in the order given.
TEST(RecordStore, ResultFieldsOfManySlotsMatchOneByOne) {
  RecordStore store;
  must_set(store, "a", {1, 2}, Json{{"k", "v"}});
  must_set(store, "b", {3, 4}, std::nullopt);
  must_set(store, "c", {5, 6}, Json{{"n", 1u}});
  must_set(store, "a", {7, 8}, Json{{"k", "w"}});  // tombstones slot 0
  ASSERT_EQ(store.delete_id("c"), 2u);
  // The list mixes live slots 3 and 1, tombstoned 0 and 2, and 9 past the end, out of order and
  // with repeats. Each position must get its own answer, so misses may not be squeezed out.
  const std::vector<uint32_t> slots = {3, 0, 1, 2, 9, 3, 1};
  const auto fields = store.get_result_fields_by_slots(slots);
  ASSERT_EQ(fields.size(), slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto one = store.get_result_fields_by_slot(slots[i]);
    SCOPED_TRACE("slot " + std::to_string(slots[i]));
    ASSERT_EQ(fields[i].has_value(), one.has_value());
    // Both lookups agree that there is nothing here, and dereferencing either one would be
    // invalid.
    if (!one.has_value()) continue;
    EXPECT_EQ(fields[i]->first, one->first);
    ASSERT_EQ(fields[i]->second.has_value(), one->second.has_value());
    if (one->second.has_value()) {
      EXPECT_TRUE(strict_equal(*fields[i]->second, *one->second));
    }
  }
  // These fixed expectations catch a mistake that the single and the joint lookup have in common,
  // which the comparison above cannot see.
  EXPECT_EQ(fields[0]->first, "a");
  EXPECT_FALSE(fields[1].has_value()) << "tombstoned";
  EXPECT_FALSE(fields[4].has_value()) << "past the end";
  EXPECT_TRUE(store.get_result_fields_by_slots({}).empty());
}

TEST(RecordStore, MetadataByIdsIsEachLiveRecordsOwnInOrder) {
  RecordStore store;
  must_set(store, "a", {1, 2}, Json{{"k", "v"}});
  must_set(store, "b", {3, 4}, std::nullopt);
  must_set(store, "c", {5, 6}, Json{{"n", 1u}});
  must_set(store, "a", {7, 8}, Json{{"k", "w"}});  // tombstones slot 0
  ASSERT_EQ(store.delete_id("c"), 2u);
  const std::vector<std::string_view> ids = {"a", "b", "c", "zz", "a"};
  std::vector<std::string> seen;
  // The pointer separates two cases: null means that no live record has the id, while a pointer to
  // an empty optional means a live record without metadata. The index refers to the position in
  // the ids passed in.
  store.visit_metadata_by_ids(ids, [&](std::size_t i, const std::optional<Json>* metadata) {
    seen.push_back(std::to_string(i) + ":" +
                   (metadata == nullptr ? "gone" : metadata->has_value() ? (*metadata)->dump() : "none"));
  });
  // "a" shows the metadata of its newer slot 3 at both positions, "c" was deleted and "zz" never
  // existed.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:{\"k\":\"w\"}", "1:none", "2:gone", "3:gone", "4:{\"k\":\"w\"}"}));
  // With no ids the visitor must not be called at all.
  store.visit_metadata_by_ids({}, [](std::size_t, const std::optional<Json>*) { FAIL(); });
}

// Enough ids to reach every shard of the id map, with metadata of every
// shape the metadata visit walks ahead into: none, no keys, a long string
// first, a number first, not an object.
TEST(RecordStore, MetadataByIdsAgreesWithGetOverManyIdsAndShapes) {
  RecordStore store;
  // Record i gets shape i % 6, so each shape appears 20 times among the 120 ids.
  const std::vector<std::optional<Json>> shapes = {
      std::nullopt,
      Json::object(),
      Json{{"text", std::string(40, 'x')}, {"z", 1}},
      Json{{"a", 2.5}, {"b", "short"}},
      Json::array({1, "two"}),
      Json("a string on its own"),
  };
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back("id-" + std::to_string(i));
    must_set(store, names.back(), {static_cast<float>(i)}, shapes[static_cast<std::size_t>(i) % shapes.size()]);
  }
  // Ids 0, 7, 14 up to 119 go, 18 in all. As 7 and 6 share no factor, the deletions are spread
  // over all six shapes, three of each.
  for (int i = 0; i < 120; i += 7) ASSERT_TRUE(store.delete_id(names[static_cast<std::size_t>(i)]).has_value());
  names.emplace_back("never-written");
  // The repeated name is id-0, which the loop above deleted, so a missing id is asked for twice.
  names.push_back(names.front());
  // The views point into the strings of names, which must not change from here on. Reversing the
  // list makes the order of the request differ from the order of writing.
  std::vector<std::string_view> ids(names.rbegin(), names.rend());
  std::size_t visited = 0;
  store.visit_metadata_by_ids(ids, [&](std::size_t i, const std::optional<Json>* metadata) {
    SCOPED_TRACE(std::string(ids[i]));
    // Comparing with a running count checks that indexes come in order, with none skipped or
    // visited twice.
    ASSERT_EQ(i, visited++);
    // The single lookup is the reference. It runs inside the visitor, so a visit has to leave
    // nested reads of the same store possible.
    const std::optional<Record> record = store.get(ids[i]);
    ASSERT_EQ(metadata != nullptr, record.has_value());
    if (metadata == nullptr) return;
    ASSERT_EQ(metadata->has_value(), record->metadata.has_value());
    if (metadata->has_value()) {
      EXPECT_TRUE(strict_equal(**metadata, *record->metadata));
    }
  });
  // The check inside the visitor cannot notice a visit that stops early; the final count of 122
  // does.
  EXPECT_EQ(visited, ids.size());
}

TEST(RecordStore, DeleteTwiceAndDeleteAbsent) {
  RecordStore store;
  must_set(store, "a", {1});
  must_set(store, "b", {2});
  (void)store.take_dirty_slots();
  // Deleting an unknown id is an ordinary outcome, reported as an empty optional, and it must not
  // make any slot dirty.
  EXPECT_EQ(store.delete_id("nope"), std::nullopt);
  EXPECT_TRUE(dirty_of(store).empty());
  EXPECT_EQ(store.delete_id("a"), 0u);
  EXPECT_EQ(store.delete_id("a"), std::nullopt);
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.deleted_count(), 1u);
  // The second delete of "a" added nothing: slot 0 is marked by the first one alone.
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0}));
  EXPECT_EQ(store.id_to_slot_ref(), (absl::flat_hash_map<std::string, uint32_t>{{"b", 1}}));
  // The id comes back only through a new write, at a new slot.
  EXPECT_EQ(must_set(store, "a", {3}), 2u);
  EXPECT_EQ(store.len(), 2u);
}

TEST(RecordStore, SnapshotIterationSkipsTombstonedAndEmptySlots) {
  // Slot 0 is live, slot 1 holds a record but is tombstoned below, slot 2 is empty and slot 3 is
  // live, so len is 2 although there are four slots.
  std::vector<std::optional<Record>> slots(4);
  slots[0] = Record{"a", {1}, Json{{"n", 1u}}};
  slots[1] = Record{"b", {2}, std::nullopt};
  slots[3] = Record{"c", {3}, std::nullopt};
  RecordStore store = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{1}, 1);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.dimensions(), 1u);
  // What comes from a snapshot counts as already saved, so a freshly loaded store has no dirty
  // slots.
  EXPECT_TRUE(store.take_dirty_slots().is_empty());
  EXPECT_TRUE(store.is_live(2)) << "an empty slot that is not tombstoned counts as live";
  EXPECT_FALSE(store.get_by_slot(2).has_value());
  EXPECT_EQ(store.get_slot("b"), std::nullopt);
  // An empty slot has no record to update. The call fails with the same message as a slot past the
  // end, even though is_live answers true for it.
  const auto update = store.update_metadata(2, Json::object());
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message, "Slot 2 not found");

  // The result is a list of its own, not a view: "d" is missing from it and shows up only in the
  // new call at the end.
  const auto live = store.iter_live();
  must_set(store, "d", {4});  // written after the snapshot was taken
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].first, 0u);
  EXPECT_EQ(live[0].second, (Record{"a", {1}, Json{{"n", 1u}}}));
  EXPECT_EQ(live[1].first, 3u);
  EXPECT_EQ(store.iter_live().size(), 3u);
}

// Enough slots for the snapshot's maps to be filled in many ranges: ids live
// at up to three slots keep the last, tombstoned and empty slots name nothing.
TEST(RecordStore, LargeSnapshotKeepsTheLastSlotOfEveryId) {
  // With 20,000 slots, ids r0 to r5999 occur at three slots and r6000 to r6999 at two, because
  // 6000 + 14000 is already past the last slot.
  constexpr std::uint32_t COUNT = 20'000;
  std::vector<std::optional<Record>> slots(COUNT);
  RoaringBitmap tombstones;
  for (std::uint32_t slot = 0; slot < COUNT; ++slot) {
    // This test comes first, so a slot in both classes, such as 104, stays empty and is not
    // tombstoned.
    if (slot % 11 == 5) continue;
    if (slot % 13 == 0) tombstones.add(slot);
    // Slots s, s + 7000 and s + 14000 name the same id.
    slots[slot] = Record{"r" + std::to_string(slot % 7000), {static_cast<float>(slot)}, std::nullopt};
  }
  const RecordStore store = RecordStore::from_snapshot(std::move(slots), tombstones, 1);
  std::uint32_t expected_live = 0;
  for (std::uint32_t base = 0; base < 7000; ++base) {
    std::optional<std::uint32_t> last;
    // Works out the expected slot independently of the store by keeping the highest usable one.
    // For base 0, slot 0 is tombstoned while 7000 and 14000 are usable, so r0 must be at 14000 and
    // 7000 must not be live.
    for (std::uint32_t slot = base; slot < COUNT; slot += 7000) {
      if (slot % 11 != 5 && slot % 13 != 0) last = slot;
    }
    EXPECT_EQ(store.get_slot("r" + std::to_string(base)), last) << base;
    if (last) ++expected_live;
    for (std::uint32_t slot = base; slot < COUNT; slot += 7000) {
      // Empty slots are left out because one that is not tombstoned counts as live without
      // belonging to any id.
      if (slot % 11 != 5) {
        // If no slot was usable, last is empty and equals no slot, so the tombstoned ones must all
        // report false.
        EXPECT_EQ(store.is_live(slot), last == slot) << slot;
      }
    }
  }
  EXPECT_EQ(store.len(), expected_live);
}

TEST(RecordStore, SnapshotWithAnIdLiveTwiceKeepsTheLaterSlot) {
  std::vector<std::optional<Record>> slots(3);
  slots[0] = Record{"a", {1}, std::nullopt};
  slots[1] = Record{"b", {2}, std::nullopt};
  slots[2] = Record{"a", {3}, std::nullopt};
  RecordStore store = RecordStore::from_snapshot(std::move(slots), RoaringBitmap(), 1);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.get_slot("a"), 2u);
  // Slot 0 was not in the tombstones passed in; loading has to retire it, or "a" would be live at
  // two slots.
  EXPECT_FALSE(store.is_live(0));
  // Deleting removes the later slot and must not bring the earlier one back, which leaves "b" as
  // the one live record.
  EXPECT_EQ(store.delete_id("a"), 2u);
  EXPECT_EQ(store.iter_live().size(), 1u);
}

TEST(RecordStore, CompactRenumbersDenselyInOldOrder) {
  RecordStore store;
  must_set(store, "a", {1});
  must_set(store, "b", {2});
  must_set(store, "c", {3});
  must_set(store, "a", {4});  // slot 3, tombstones 0
  ASSERT_EQ(store.delete_id("b"), 1u);
  (void)store.take_dirty_slots();

  const auto renumbering = store.compact();
  // Slots 0 and 1 are dead, so old slot 2 becomes 0 and old slot 3 becomes 1. Dropped slots have
  // no entry in the map, so a caller that translates slots has to expect misses.
  EXPECT_EQ(renumbering, (absl::flat_hash_map<uint32_t, uint32_t>{{2, 0}, {3, 1}}));
  EXPECT_EQ(store.slot_count(), 2u);
  EXPECT_EQ(store.deleted_count(), 0u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.get_slot("c"), 0u);
  EXPECT_EQ(store.get_slot("a"), 1u);
  EXPECT_EQ(store.get_slot("b"), std::nullopt);
  EXPECT_EQ(store.get_vector(1), (Vec{4}));
  // Compaction puts other records at these numbers, so all remaining slots are dirty even though
  // the set was emptied just before.
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(must_set(store, "d", {5}), 2u);
}

TEST(RecordStore, GatheredSlotsStayPairedWithTheirVectors) {
  RecordStore store;
  must_set(store, "a", {10});
  must_set(store, "b", {11});
  must_set(store, "c", {12});
  // Slots 7 and 3 do not exist and are left out. The other three keep the order of the request: 2,
  // 0, 1.
  const uint32_t wanted[] = {2, 7, 0, 3, 1};
  store.with_vectors_by_slots(wanted, [](std::span<const uint32_t> slots,
                                         std::span<const std::span<const float>> vectors) {
    ASSERT_EQ(slots.size(), 3u);
    ASSERT_EQ(vectors.size(), 3u);
    // Each vector holds 10 plus its slot number, so a slot paired with its neighbour's vector
    // shows at once. Dropping a slot without dropping its vector would shift the later pairs.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(vectors[i][0], 10.0f + slots[i]);
    EXPECT_EQ(std::vector<uint32_t>(slots.begin(), slots.end()), (std::vector<uint32_t>{2, 0, 1}));
  });
}

TEST(RecordStore, BorrowedMetadataOfEverySlotKind) {
  // Slot 0 with metadata, 1 without, 2 empty, 3 tombstoned (still
  // answered, like the other raw readers), 4 past the end.
  std::vector<std::optional<Record>> slots(4);
  slots[0] = Record{"a", {1}, Json{{"n", 1u}}};
  slots[1] = Record{"b", {2}, std::nullopt};
  slots[3] = Record{"c", {3}, Json{{"n", 3u}}};
  const RecordStore store = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{3}, 1);
  struct Case {
    uint32_t slot;
    bool present;
    std::optional<Json> metadata;
  };
  const std::vector<Case> cases = {{0, true, Json{{"n", 1u}}},
                                   {1, true, std::nullopt},
                                   {2, false, std::nullopt},
                                   {3, true, Json{{"n", 3u}}},
                                   {4, false, std::nullopt}};
  for (const Case& c : cases) {
    store.with_metadata_by_slot(c.slot, [&](const std::optional<Json>* metadata) {
      // A null pointer means that the slot holds no record. A record without metadata gives a
      // valid pointer to an empty optional, as slot 1 does.
      ASSERT_EQ(metadata != nullptr, c.present) << c.slot;
      if (metadata != nullptr) {
        EXPECT_EQ(*metadata, c.metadata) << c.slot;
      }
    });
  }
  std::vector<std::pair<uint32_t, std::optional<Json>>> seen;
  // Unlike iter_metadata, this walk also reports the record without metadata. It includes
  // tombstoned slot 3, skips empty slot 2 and goes in slot order.
  store.for_each_metadata([&](uint32_t slot, const std::optional<Json>& metadata) {
    seen.emplace_back(slot, metadata);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::optional<Json>>>{
                      {0, Json{{"n", 1u}}}, {1, std::nullopt}, {3, Json{{"n", 3u}}}}));
}

// Ids of every length the id storage handles differently (empty, inline
// sized, longer than a small block's quarter, longer than a whole block) and
// metadata of every kind (absent, an object without keys, with keys, not an
// object), written one by one, in a batch and through a snapshot, read back
// unchanged before and after a compaction renumbers them; an overwrite and a
// metadata update switch a record between the kinds.
TEST(RecordStore, IdsAndMetadataOfEveryKindSurviveEveryWritePath) {
  struct Case {
    std::string id;
    std::optional<Json> metadata;
  };
  const std::vector<Case> cases = {
      {"", Json::object()},
      {"a", std::nullopt},
      {std::string(15, 'b'), Json{{"k", "v"}}},
      {std::string(40, 'c'), Json::array({1u, 2u})},
      {std::string(20000, 'd'), Json::object()},
      {std::string(70000, 'e'), Json("text")},
  };
  // Checks one store against all the cases. The vector's single float is the length of the id, and
  // the lengths 0, 1, 15, 40, 20000 and 70000 all differ, so a record joined to the wrong id is
  // noticed.
  const auto check = [&](const RecordStore& store, const std::string& path) {
    for (const Case& c : cases) {
      const std::optional<uint32_t> slot = store.get_slot(c.id);
      // Messages print the length of the id, since the longest one would flood the output with
      // 70,000 characters.
      ASSERT_TRUE(slot.has_value()) << path << " " << c.id.size();
      EXPECT_EQ(store.get_id(*slot), c.id) << path;
      const std::optional<Record> record = store.get(c.id);
      ASSERT_TRUE(record.has_value()) << path;
      EXPECT_EQ(*record, (Record{c.id, Vec{static_cast<float>(c.id.size())}, c.metadata})) << path;
      store.with_metadata_by_slot(*slot, [&](const std::optional<Json>* metadata) {
        ASSERT_NE(metadata, nullptr);
        EXPECT_EQ(*metadata, c.metadata) << path << " " << c.id.size();
      });
    }
    // The equal count shows that overwrites and compaction left no stray ids in the map.
    EXPECT_EQ(store.id_to_slot_ref().size(), cases.size()) << path;
  };

  RecordStore one_by_one(1);
  for (const Case& c : cases) must_set(one_by_one, c.id, {static_cast<float>(c.id.size())}, c.metadata);

  RecordStore batched(1);
  std::vector<Vec> vectors;
  std::vector<Json> metadata;
  for (const Case& c : cases) {
    vectors.push_back({static_cast<float>(c.id.size())});
    // The batch needs a Json for each record, so absent metadata is replaced by an empty object
    // here and "a" is corrected after the batch.
    metadata.push_back(c.metadata.value_or(Json::object()));
  }
  std::vector<RecordStore::NewRecord> records;
  // The records hold pointers into metadata, so that vector has to be complete first; another
  // push_back could move its elements.
  for (std::size_t i = 0; i < cases.size(); ++i) records.push_back({cases[i].id, vectors[i], &metadata[i]});
  ASSERT_EQ(batched.append_batch(records), 0u);
  // A batch always carries metadata: the record meant to have none is
  // written again without.
  must_set(batched, "a", {1.0f}, std::nullopt);

  std::vector<std::optional<Record>> slots;
  for (const Case& c : cases) slots.push_back(Record{c.id, {static_cast<float>(c.id.size())}, c.metadata});
  RecordStore snapshot = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{}, 1);

  for (RecordStore* store : {&one_by_one, &batched, &snapshot}) {
    const uint32_t slot = *store->get_slot(cases[2].id);
    // The updates go from an object without keys to JSON null, then to one with a key. The last
    // value is the original one, which has to be restored before the check that follows.
    for (const Json& m : {Json::object(), Json(), Json{{"x", 1u}}, *cases[2].metadata}) {
      ASSERT_TRUE(store->update_metadata(slot, m).has_value());
      store->with_metadata_by_slot(slot, [&](const std::optional<Json>* got) { EXPECT_EQ(*got, m); });
    }
    check(*store, "written");
    // Overwrites leave tombstones behind; the compaction drops them and
    // moves every id to new storage.
    for (const Case& c : cases) must_set(*store, c.id, {static_cast<float>(c.id.size())}, c.metadata);
    (void)store->compact();
    // Writing all six again leaves 12 slots, or 13 in the batched store where "a" was already
    // written twice. Compaction must bring each store back to 6.
    EXPECT_EQ(store->slot_count(), cases.size());
    check(*store, "compacted");
  }
}

TEST(RecordStore, SlotLimitRefusesTheWriteWithNothingChanged) {
  RecordStore store;
  store.set_slot_limit_for_testing(2);
  must_set(store, "a", {1});
  must_set(store, "b", {2});
  (void)store.take_dirty_slots();
  // "c" would be a new record and "a" an overwrite. Both need a fresh slot, so the limit of 2
  // refuses both with the same message.
  for (const char* id : {"c", "a"}) {
    const auto refused = store.set(id, Vec{3}, Json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Slot limit reached: the store holds 2 slots; compact it before writing more");
  }
  EXPECT_EQ(store.get_slot("a"), 0u) << "the overwrite must not tombstone the old slot";
  EXPECT_TRUE(store.is_live(0));
  EXPECT_EQ(store.len(), 2u);
  EXPECT_TRUE(dirty_of(store).empty());

  RecordStore fresh;
  // With a limit of 0 even the first write fails. The limit has to be checked before the vector's
  // length is taken as the dimensions, or a refused write would bind later ones to length 2.
  fresh.set_slot_limit_for_testing(0);
  EXPECT_FALSE(fresh.set("a", Vec{1, 2}, std::nullopt).has_value());
  EXPECT_EQ(fresh.dimensions(), 0u) << "a refused first write must not fix the dimensions";
}

// A daemon thread of the interpreter may still be reading records while the
// exit handlers destroy statics: the metadata that records without keys
// share must still be there.
TEST(RecordStore, SharedEmptyMetadataIsReadWhileTheProcessExits) {
  // Never freed, as the store of a database that was never closed.
  static RecordStore* store = nullptr;
  // The first callback prepares the store and the second is the read that runs against the exit.
  // Both are captureless and reach the store through the static pointer.
  const int status = quorvex::test::exit_status_while_reading(
      [] {
        store = new RecordStore();
        // Exit code 3 tells a failed setup apart from the abort of a bad read, and _Exit ends the
        // process without running exit handlers.
        if (!store->set("a", {1, 2}, Json::object())) std::_Exit(3);
      },
      [] {
        const auto fields = store->get_result_fields_by_slot(0);
        // A wrong read cannot be reported through the test macros of the parent, so it aborts and
        // shows up in the exit status checked below.
        if (!fields || !fields->second || !fields->second->is_object()) std::abort();
      });
  EXPECT_TRUE(quorvex::test::exited_cleanly(status)) << "status " << status;
}

}  // namespace
}  // namespace quorvex::store
