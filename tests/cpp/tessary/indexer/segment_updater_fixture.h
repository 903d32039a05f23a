// The updater threads' names and an updater over an index, shared by the
// segment updater's tests and its concurrent tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/segment_updater.h"

namespace tessary::indexer::updater_testing {

// The names of this process's threads that start with `prefix`, sorted.
inline std::vector<std::string> threads_named(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  ::closedir(tasks);
  std::sort(names.begin(), names.end());
  return names;
}

// An updater of `index` with a cursor of its own empty delete queue.
inline SegmentUpdater make_updater(const Index& index, Stamper stamper = Stamper(0)) {
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(index, std::move(stamper), queue.cursor());
  EXPECT_TRUE(updater.has_value());
  return std::move(*updater);
}

}  // namespace tessary::indexer::updater_testing
