// A two-dimensional store in memory with a fake storage backend, shared by
// the edge tests of the store and their concurrent test.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/fake_backend.h"

namespace quorvex::store::edge_fixtures {

// A store with no storage file, of two dimensions.
inline std::unique_ptr<VectorStore> memory_store() {
  VectorStoreOptions options;
  options.dimensions = 2;
  auto store = options.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

inline std::shared_ptr<testing::BackendJournal> attach_fake(VectorStore& store) {
  auto journal = std::make_shared<testing::BackendJournal>();
  store.set_storage_backend_for_testing(std::make_unique<testing::FakeBackend>(journal));
  return journal;
}

inline Vector vec(float x, float y) { return Vector{std::vector<float>{x, y}}; }

}  // namespace quorvex::store::edge_fixtures
