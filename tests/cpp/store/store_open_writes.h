// Writes that the reopen tests make through the store and record in their
// model of the acknowledged writes, shared by the reopen test files.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/store_model.h"

namespace quorvex::store::open_writes {

inline void set(VectorStore& store, test_support::RecordModel& model, const std::string& id,
                const std::vector<float>& v, const Json& metadata = Json::object()) {
  auto slot = store.set(id, Vector{v}, metadata);
  ASSERT_TRUE(slot.has_value()) << slot.error().message();
  model[id] = v;
}

inline void delete_ids(VectorStore& store, test_support::RecordModel& model, const std::vector<std::string>& ids) {
  auto deleted = store.delete_batch(ids);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  for (const std::string& id : ids) model.erase(id);
}

}  // namespace quorvex::store::open_writes
