// A store in memory of the given shape, shared by the store's search tests
// and their concurrent test.
#pragma once

#include <cstddef>
#include <memory>

#include "src/vector/store/vector_store.h"

namespace quorvex::store::search_fixtures {

inline std::unique_ptr<VectorStore> store_with(std::size_t dimensions, Metric metric, bool quantization) {
  VectorStoreOptions options;
  options.dimensions = dimensions;
  options.metric = metric;
  options.quantization = quantization;
  return std::move(*options.build());
}

}  // namespace quorvex::store::search_fixtures
