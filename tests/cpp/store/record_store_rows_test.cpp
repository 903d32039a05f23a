// The record store's vectors held as rows addressed by slot: every reader
// gives back exactly what was written, across chunk boundaries, compaction,
// snapshots and vectors whose length is not the store's width.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "src/vector/store/record_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

using Vec = std::vector<float>;

// The value depends on both seed and position, so a row read from a wrong slot or shifted by one
// float compares unequal. For example, vector_of(3, 4) is 3000.25, 3001.25, 3002.25, 3003.25.
// Calling it again with the same arguments gives identical floats, which lets tests rebuild the
// expected row instead of storing it.
Vec vector_of(uint32_t seed, uint32_t dims) {
  Vec v(dims);
  for (uint32_t j = 0; j < dims; ++j) v[j] = static_cast<float>(seed) * 1000.0f + static_cast<float>(j) + 0.25f;
  return v;
}

// Compares every vector reader of the store with `model` (id -> vector of
// the live records).
void expect_vectors(const RecordStore& store, const std::map<std::string, Vec>& model, const char* when) {
  // The trace puts the phase into each failure message, since one test calls this helper several
  // times. A failed ASSERT below returns from this helper only; the calling test goes on with its
  // next step.
  SCOPED_TRACE(when);
  std::uint64_t floats = 0;
  std::vector<uint32_t> slots;
  std::vector<Vec> wanted;
  // The model is walked in id order, where "r10" comes before "r2", so the slots collected here
  // are generally not ascending. The gathered read below therefore also checks that the order of
  // the request is kept.
  for (const auto& [id, vector] : model) {
    const std::optional<uint32_t> slot = store.get_slot(id);
    ASSERT_TRUE(slot.has_value()) << id;
    const std::optional<Record> record = store.get(id);
    ASSERT_TRUE(record.has_value()) << id;
    EXPECT_EQ(record->vector, vector) << id;
    EXPECT_EQ(store.get_vector(*slot), vector) << id;
    // A span has no equality operator, so the borrowed floats are copied into a Vec before
    // comparing.
    const std::span<const float> stored = store.stored_vector(*slot);
    EXPECT_EQ(Vec(stored.begin(), stored.end()), vector) << id;
    store.with_vector_by_slot(*slot, [&](std::optional<std::span<const float>> borrowed) {
      ASSERT_TRUE(borrowed.has_value()) << id;
      EXPECT_EQ(Vec(borrowed->begin(), borrowed->end()), vector) << id;
    });
    slots.push_back(*slot);
    wanted.push_back(vector);
    floats += vector.size();
  }
  // The sum covers live records alone. A tombstoned row that was still counted before compaction
  // would make this total too large.
  EXPECT_EQ(store.live_vector_floats(), floats);
  // All the requested slots exist, so none may be left out and position i of the result must
  // belong to position i of the request.
  store.with_vectors_by_slots(slots, [&](std::span<const uint32_t> gathered, std::span<const std::span<const float>> vectors) {
    ASSERT_EQ(gathered.size(), slots.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      EXPECT_EQ(Vec(vectors[i].begin(), vectors[i].end()), wanted[i]) << "slot " << gathered[i];
    }
  });
  const auto live = store.iter_live();
  // Equal sizes rule out extra live records. An id that the model does not know makes model.at
  // throw, which also fails the test.
  ASSERT_EQ(live.size(), model.size());
  for (const auto& [slot, record] : live) EXPECT_EQ(record.vector, model.at(record.id)) << record.id;
}

TEST(RecordStoreRows, EveryReaderGivesBackTheWrittenVectorsAcrossChunksAndCompaction) {
  // 1,536-byte rows fill a chunk every 512 rows: 1,400 writes cross two
  // chunk boundaries before compaction and one after.
  constexpr uint32_t DIMS = 384;
  RecordStore store;
  std::map<std::string, Vec> model;
  for (uint32_t i = 0; i < 1400; ++i) {
    // Every fifth write overwrites an earlier id, every seventh deletes one.
    const std::string id = "r" + std::to_string(i % 5 == 4 ? i / 2 : i);
    // The vector goes to the store as an lvalue, so it is still intact when it moves into the
    // model two lines later.
    Vec vector = vector_of(i, DIMS);
    ASSERT_TRUE(store.set(id, vector, std::nullopt).has_value());
    model[id] = std::move(vector);
    if (i % 7 == 6) {
      const std::string gone = "r" + std::to_string(i - 3);
      // The id may be absent: i = 27 asks for r24, but write 24 went to r12 and r24 is first
      // written at i = 49. The model drops an id when the store reports a deleted slot.
      if (store.delete_id(gone).has_value()) model.erase(gone);
    }
  }
  expect_vectors(store, model, "before compaction");
  (void)store.compact();
  expect_vectors(store, model, "after compaction");
  for (uint32_t i = 2000; i < 2600; ++i) {
    const std::string id = "n" + std::to_string(i);
    Vec vector = vector_of(i, DIMS);
    // The copy is handed over as an rvalue, so these writes take the adopting path of set, while
    // the original stays behind for the model.
    Vec adopted = vector;
    ASSERT_TRUE(store.set(id, std::move(adopted), std::nullopt).has_value());
    model[id] = std::move(vector);
  }
  expect_vectors(store, model, "written after compaction");
}

// Each case builds a store and names the vectors that must be live in it. The same check runs
// before and after compaction, because compaction copies the rows to new places and must carry the
// odd lengths along.
TEST(RecordStoreRows, VectorsOfAnotherLengthKeepTheirLength) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. The store is built when
    // the loop reaches its case, so a failure while building is reported under that case's name.
    std::unique_ptr<RecordStore> (*make)();
    std::map<std::string, Vec> model;
  };
  const Case cases[] = {
      {"empty vectors written before the dimensions were fixed",
       [] {
         // The two empty vectors take slots 0 and 1 while the width is still open; "a" then fixes
         // it at 3. Rows are addressed by slot, so the first real row belongs to slot 2, not to
         // row 0.
         auto store = std::make_unique<RecordStore>();
         EXPECT_TRUE(store->set("e0", Vec{}, std::nullopt).has_value());
         EXPECT_TRUE(store->set("e1", Vec{}, std::nullopt).has_value());
         EXPECT_TRUE(store->set("a", Vec{1, 2, 3}, std::nullopt).has_value());
         EXPECT_TRUE(store->set("b", Vec{4, 5, 6}, std::nullopt).has_value());
         return store;
       },
       {{"e0", {}}, {"e1", {}}, {"a", {1, 2, 3}}, {"b", {4, 5, 6}}}},
      {"a snapshot mixing lengths around empty and tombstoned slots",
       [] {
         // The width given below is 2, which "right" matches while "short" and "long" do not. Slot
         // 1 stays empty and slot 3 is tombstoned, so neither appears in the expected model.
         std::vector<std::optional<Record>> slots(6);
         slots[0] = Record{"short", {1}, std::nullopt};
         slots[2] = Record{"right", {1, 2}, std::nullopt};
         slots[3] = Record{"dead", {9, 9}, std::nullopt};
         slots[4] = Record{"long", {1, 2, 3}, Json{{"k", 1u}}};
         slots[5] = Record{"none", {}, std::nullopt};
         // The new expression builds the object straight from the returned value; make_unique
         // would need a move constructor for the same job.
         return std::unique_ptr<RecordStore>(
             new RecordStore(RecordStore::from_snapshot(std::move(slots), RoaringBitmap{3}, 2)));
       },
       {{"short", {1}}, {"right", {1, 2}}, {"long", {1, 2, 3}}, {"none", {}}}},
      {"a snapshot without dimensions takes the first vector's length",
       [] {
         // Dimension 0 leaves the width open, and the empty vector at slot 0 cannot settle it.
         // "two" does, which makes "three" the vector of another length.
         std::vector<std::optional<Record>> slots(3);
         slots[0] = Record{"none", {}, std::nullopt};
         slots[1] = Record{"two", {7, 8}, std::nullopt};
         slots[2] = Record{"three", {7, 8, 9}, std::nullopt};
         return std::unique_ptr<RecordStore>(
             new RecordStore(RecordStore::from_snapshot(std::move(slots), RoaringBitmap{}, 0)));
       },
       {{"none", {}}, {"two", {7, 8}}, {"three", {7, 8, 9}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<RecordStore> store = c.make();
    expect_vectors(*store, c.model, "as made");
    (void)store->compact();
    expect_vectors(*store, c.model, "after compaction");
  }
}

// A loader's container, reserved past the snapshot's slots, becomes the
// store's own: rows in place are read where they are, the other vectors
// join it, and the next write lands at the next slot, not past the rows the
// loader reserved.
TEST(RecordStoreRows, ASnapshotAdoptsTheRowsItsLoaderPutInPlace) {
  // Rows are 2 floats wide and four make a chunk, so slot 5 lies in the second chunk. Reserving 10
  // makes rows 0 to 9 writable before any of them counts as a slot.
  auto container = std::make_shared<FloatRows>(2, 4);
  container->reserve(10);
  // The copy has no length check, so a row must have exactly the container's width of 2.
  const auto place = [&](uint32_t slot, Vec row) { std::copy(row.begin(), row.end(), container->reserved_row(slot)); };
  place(0, {0.5f, 1});
  place(2, {2.5f, 3});
  place(3, {3.5f, 4});  // tombstoned below
  place(5, {5.5f, 6});  // past a chunk boundary
  place(9, {9.5f, 10});  // a stale row beyond the slots
  // Records whose row is already in the container carry an empty vector. "own" brings a vector of
  // the right width and "odd" one that does not fit a row; slot 4 stays empty.
  std::vector<std::optional<Record>> slots(7);
  slots[0] = Record{"in0", {}, std::nullopt};
  slots[1] = Record{"own", {1.5f, 2}, std::nullopt};
  slots[2] = Record{"in2", {}, Json{{"k", 2u}}};
  slots[3] = Record{"dead", {}, std::nullopt};
  slots[5] = Record{"in5", {}, std::nullopt};
  slots[6] = Record{"odd", {1, 2, 3}, std::nullopt};
  // There is one flag per slot, and 1 says that the container already holds that slot's row. Slots
  // 1 and 6 keep 0 because their records bring their own vectors.
  std::vector<std::uint8_t> filled(7, 0);
  for (const uint32_t slot : {0u, 2u, 3u, 5u}) filled[slot] = 1;
  // The shared pointer is moved away in the next statement, so the address is kept for the
  // identity checks. It must not be used after compact, which replaces the container.
  const FloatRows* given = container.get();
  RecordStore store = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{3}, 2,
                                                 RecordStore::SnapshotRows{std::move(container), std::move(filled)});
  std::map<std::string, Vec> model{
      {"in0", {0.5f, 1}}, {"own", {1.5f, 2}}, {"in2", {2.5f, 3}}, {"in5", {5.5f, 6}}, {"odd", {1, 2, 3}}};
  expect_vectors(store, model, "as adopted");
  ASSERT_EQ(store.rows().get(), given);
  // The size follows the seven slots, not the ten reserved rows; otherwise the next write would
  // land past the stale row 9.
  EXPECT_EQ(store.rows()->size(), 7u);
  EXPECT_EQ(store.row_of(5), given->row(5));
  const RecordResult<uint32_t> next = store.set("next", Vec{7.5f, 8}, std::nullopt);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(*next, 7u);
  EXPECT_EQ(store.row_of(7), given->row(7));
  model["next"] = {7.5f, 8};
  expect_vectors(store, model, "after the next write");
  (void)store.compact();
  expect_vectors(store, model, "after compaction");
}

// Spans handed out earlier must survive growth, so new rows have to go into further chunks without
// moving the ones in use.
TEST(RecordStoreRows, AStoredVectorStaysPutWhileLaterWritesGrowTheRows) {
  constexpr uint32_t DIMS = 128;
  RecordStore store;
  ASSERT_TRUE(store.set("first", vector_of(0, DIMS), std::nullopt).has_value());
  const std::span<const float> first = store.stored_vector(0);
  // 5,000 rows of 512 bytes fill three chunks after the first.
  for (uint32_t i = 1; i < 5000; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), vector_of(i, DIMS), std::nullopt).has_value());
  }
  // The equal address shows that the row was not moved, and the content check through the old span
  // shows that it was not overwritten.
  EXPECT_EQ(store.stored_vector(0).data(), first.data());
  EXPECT_EQ(Vec(first.begin(), first.end()), vector_of(0, DIMS));
  // The 5,000 writes took slots 0 to 4999, so 5000 is the first slot without a record and yields
  // an empty span.
  EXPECT_TRUE(store.stored_vector(5000).empty()) << "past the end";
}

TEST(RecordStoreRows, AnAdoptedVectorIsFreedOnSuccessAndLeftAsGivenOnError) {
  RecordStore store(3);
  Vec taken{1, 2, 3};
  const auto slot = store.set("a", std::move(taken), std::nullopt);
  ASSERT_TRUE(slot.has_value());
  // Looking at the moved-from vector is deliberate: capacity 0 shows that its memory was released
  // and is not held a second time beside the stored row.
  EXPECT_EQ(taken.capacity(), 0u) << "the caller's copy must not stay behind";
  EXPECT_EQ(store.get_vector(*slot), (Vec{1, 2, 3}));

  Vec refused{1, 2};
  // Two floats do not fit the width of 3. The length has to be checked before the argument is
  // consumed, or the caller would lose a vector that was never stored.
  ASSERT_FALSE(store.set("b", std::move(refused), std::nullopt).has_value());
  EXPECT_EQ(refused, (Vec{1, 2}));
}

TEST(RecordStoreRows, AHeldContainerOutlivesTheCompactionThatReplacesIt) {
  RecordStore store;
  EXPECT_EQ(store.rows(), nullptr);
  ASSERT_TRUE(store.set("empty", Vec{}, std::nullopt).has_value());
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), vector_of(i, 4), std::nullopt).has_value());
  }
  // Slots are now 0 for "empty", 1 for the deleted r1, 2 for r2 and 3 for r3. The gap at 1 is what
  // makes compaction move the later rows.
  ASSERT_TRUE(store.delete_id("r1").has_value());
  const std::shared_ptr<const FloatRows> held = store.rows();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->width(), 4u);
  EXPECT_EQ(store.row_of(0), nullptr) << "an empty vector has no row";
  EXPECT_EQ(store.row_of(4), nullptr) << "past the end";
  const float* row3 = store.row_of(3);
  ASSERT_EQ(row3, held->row(3));

  const auto renumbered = store.compact();
  // Live slots 0, 2 and 3 become 0, 1 and 2, so r3 moves from 3 to 2.
  ASSERT_EQ(renumbered.at(3), 2u);
  EXPECT_NE(store.rows(), held) << "compaction fills a new container";
  EXPECT_EQ(Vec(row3, row3 + 4), vector_of(3, 4)) << "the held rows stay readable";
  // Row 2 now means different things: the held container still has r2 there, while the store's new
  // container has r3.
  EXPECT_EQ(Vec(held->row(2), held->row(2) + 4), vector_of(2, 4));
  const float* moved = store.row_of(2);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(Vec(moved, moved + 4), vector_of(3, 4));
}

TEST(RecordStoreRows, AHeldContainerServedFromAFileLeavesTheFileAtCompaction) {
  // 4 KiB rows: 512 rows make one chunk, which the file below serves.
  constexpr uint32_t DIMS = 1024;
  test_support::TempDir dir;
  RecordStore store(DIMS);
  // Slots 0 to 511 fill the first chunk and 512 to 599 part of a second one.
  for (uint32_t i = 0; i < 600; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), vector_of(i, DIMS), std::nullopt).has_value());
  }
  const std::string path = dir.file("rows");
  {
    // The inner scope closes the stream, so all bytes are written out before the file is opened
    // again. Rows go out in slot order, which puts row i at byte i * 4096.
    std::ofstream out(path, std::ios::binary);
    for (uint32_t i = 0; i < 600; ++i) {
      const Vec row = vector_of(i, DIMS);
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
  }
  // Write access is needed for the ftruncate further down.
  const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  // The file covers 600 rows, but just one chunk of 512 is complete; the last 88 rows stay in
  // memory, so the count is 1.
  ASSERT_EQ(store.serve_rows_from_file(file.get(), 600ull * DIMS * sizeof(float)), 1u);

  const std::shared_ptr<const FloatRows> held = store.rows();
  // The held pointer is taken before this delete, so it still covers r599 when the compaction
  // drops that record.
  ASSERT_TRUE(store.delete_id("r599").has_value());
  (void)store.compact();
  // After a renumbering the checkpoints may cut or reuse the file: a reader
  // still holding the old rows must not depend on it.
  EXPECT_EQ(held->chunks_served_from_file(), 0u);
  // Cutting the file to nothing takes away its content, so the reads below succeed only if the
  // held rows no longer come from it.
  ASSERT_EQ(::ftruncate(file.get(), 0), 0);
  for (uint32_t i = 0; i < 600; ++i) {
    ASSERT_EQ(Vec(held->row(i), held->row(i) + DIMS), vector_of(i, DIMS)) << i;
  }
}

}  // namespace
}  // namespace quorvex::store
