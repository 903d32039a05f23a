// Opening a memory-mapped directory over a test folder, shared by the
// directory's tests and its stress test.
#pragma once

#include <gtest/gtest.h>

#include "tessary/src/directory/mmap_directory.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary::mmap_testing {

inline MmapDirectory open_dir(const testing::TempDir& dir) {
  auto opened = MmapDirectory::open(dir.path());
  EXPECT_TRUE(opened);
  return std::move(*opened);
}

}  // namespace tessary::mmap_testing
