// The segment shape of the segment manager's tests, shared by the file of its
// parallel build.
#pragma once

#include <cstddef>

#include "src/vector/hnsw/segment_manager.h"

namespace quorvex::hnsw::manager_testing {

inline constexpr std::size_t MANAGER_DIM = 8;

inline SegmentConfig config_with_capacity(std::size_t capacity) {
  return SegmentConfig::create(MANAGER_DIM).with_capacity(capacity);
}

}  // namespace quorvex::hnsw::manager_testing
