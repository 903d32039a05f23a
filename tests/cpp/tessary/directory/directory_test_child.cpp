// A child process for the directory tests that must kill or watch a separate
// process:
//   directory_test_child atomic-write-loop <folder>
//     rewrites <folder>/meta.json forever with whole versions of 1 KB and
//     100 KB, each made of one repeated letter and ending in a line feed.
//   directory_test_child watch-and-exit <folder>
//     subscribes to meta.json changes of <folder>, waits until the watcher
//     thread runs, and returns 0 from main while it is alive.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tessary/src/directory/mmap_directory.h"

namespace {

int atomic_write_loop(const std::string& folder) {
  auto directory = tessary::MmapDirectory::open(folder);
  if (!directory) return 2;
  for (std::uint64_t round = 0;; ++round) {
    const std::size_t size = round % 2 == 0 ? 1024 : 100 * 1024;
    std::vector<std::uint8_t> content(size, static_cast<std::uint8_t>('a' + round % 26));
    content.back() = '\n';
    if (!directory->atomic_write("meta.json", content)) return 3;
  }
}

int watch_and_exit(const std::string& folder) {
  auto directory = tessary::MmapDirectory::open(folder);
  if (!directory) return 2;
  auto handle = directory->watch(tessary::WatchCallback([] {}));
  if (!handle) return 3;
  // Give the watcher a moment to be inside its loop when main returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  if (std::strcmp(argv[1], "atomic-write-loop") == 0) return atomic_write_loop(argv[2]);
  if (std::strcmp(argv[1], "watch-and-exit") == 0) return watch_and_exit(argv[2]);
  return 1;
}
