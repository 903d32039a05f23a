// Handles of shared files opened and read on several threads at once; kept
// apart from the other directory tests so that the ThreadSanitizer build
// compiles only this one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/directory/mmap_directory.h"
#include "tests/cpp/tessary/directory/mmap_directory_fixture.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using mmap_testing::open_dir;
using testing::TempDir;
using testing::write_file;

std::string numbered(int n) {
  std::string name = "f";
  name += std::to_string(n);
  return name;
}

TEST(MmapDirectoryTest, StressConcurrentHandlesOfSharedFiles) {
  TempDir dir;
  MmapDirectory directory = open_dir(dir);
  for (int f = 0; f < 4; ++f) write_file(dir.file(numbered(f)), std::string(100 + f, static_cast<char>('a' + f)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const int f = (t + i) % 4;
        auto handle = directory.get_file_handle(numbered(f));
        if (!handle || (*handle)->len() != static_cast<std::size_t>(100 + f)) {
          failures.fetch_add(1);
          continue;
        }
        auto bytes = (*handle)->read_bytes(0, (*handle)->len());
        if (!bytes || bytes->as_slice()[0] != 'a' + f) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const CacheCounters counters = directory.cache_counters();
  EXPECT_EQ(counters.hit + counters.miss, 8u * 500u);
}

}  // namespace
}  // namespace tessary
