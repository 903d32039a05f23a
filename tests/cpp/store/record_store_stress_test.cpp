// Readers of the record store on several threads beside one writer; kept
// apart from the other record store tests so that the ThreadSanitizer build
// compiles only this one.
#include "src/vector/store/record_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::store {
namespace {

using Vec = std::vector<float>;

// Readers run beside one writer and check what the store guarantees at every
// moment; the final state is compared with a model. Meant for the TSan run.
TEST(RecordStoreStress, ReadersBesideOneWriter) {
  RecordStore store;
  constexpr int IDS = 64;
  constexpr int WRITES = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> reader_failures{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!done.load()) {
      const std::string id = "id" + std::to_string(rng() % IDS);
      if (const auto slot = store.get_slot(id)) {
        // The map is written under the slots lock, so the slot exists.
        if (!store.get_id(*slot).has_value() || *store.get_id(*slot) != id) ++reader_failures;
      }
      if (const auto record = store.get(id)) {
        if (record->id != id || record->vector.size() != 4) ++reader_failures;
      }
      const uint32_t slot = rng() % (store.slot_count() + 1);
      store.with_vector_by_slot(slot, [&](std::optional<std::span<const float>> v) {
        if (v.has_value() && v->size() != 4) ++reader_failures;
      });
      for (const auto& [s, record] : store.iter_live()) {
        if (record.vector.size() != 4) ++reader_failures;
        (void)s;
      }
    }
  };

  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 3; ++i) readers.emplace_back(reader, i + 1);

  std::map<std::string, float> model;
  std::mt19937 rng(99);
  for (int i = 0; i < WRITES; ++i) {
    const std::string id = "id" + std::to_string(rng() % IDS);
    const unsigned op = rng() % 10;
    if (op < 6) {
      const float v = static_cast<float>(i);
      ASSERT_TRUE(store.set(id, Vec{v, v, v, v}, Json{{"i", i}}).has_value());
      model[id] = v;
    } else if (op < 8) {
      EXPECT_EQ(store.delete_id(id).has_value(), model.erase(id) == 1);
    } else if (const auto slot = store.get_slot(id)) {
      ASSERT_TRUE(store.update_metadata(*slot, Json{{"u", i}}).has_value());
    }
  }
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(reader_failures.load(), 0);
  EXPECT_EQ(store.len(), model.size());
  for (const auto& [id, v] : model) {
    const auto record = store.get(id);
    ASSERT_TRUE(record.has_value()) << id;
    EXPECT_EQ(record->vector[0], v);
  }
  EXPECT_EQ(store.id_to_slot_ref().size(), model.size());
}

}  // namespace
}  // namespace quorvex::store
