// What the text index tests share: opening an index on disk or in memory,
// the ids a search returns, and counts of this process's threads and open
// descriptors.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/text/engine/engine_text_index.h"
#include "tests/cpp/support/temp_dir.h"
#include "tests/cpp/support/thread_names.h"

namespace quorvex::text::test {

enum class Backend { Disk, Memory };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Disk ? "Disk" : "Memory";
}

inline std::unique_ptr<EngineTextIndex> open_index(Backend backend, const std::filesystem::path& dir,
                                                   TextSearchConfig config = TextSearchConfig{}) {
  auto opened = backend == Backend::Disk ? EngineTextIndex::open_with_config(dir, config)
                                         : EngineTextIndex::open_in_memory_with_config(config);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  return opened ? std::move(*opened) : nullptr;
}

// The ids of the hits of `query`, in rank order; a failed search fails the
// test and gives no id.
inline std::vector<std::string> ids_of(const EngineTextIndex& index, std::string_view query,
                                       std::uint64_t limit = 10) {
  auto hits = index.search(query, limit);
  EXPECT_TRUE(hits.has_value()) << query << ": " << (hits ? "" : hits.error().message());
  std::vector<std::string> ids;
  if (hits) {
    for (const TextHit& hit : *hits) ids.push_back(hit.id);
  }
  return ids;
}

inline std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

using quorvex::test_support::settled_thread_count;

// The names of this process's threads, for failure messages.
inline std::string thread_names() {
  std::string names;
  for (const std::string& name : quorvex::test_support::thread_names()) names += " [" + name + "]";
  return names;
}
inline std::size_t descriptor_count() { return entries_in("/proc/self/fd"); }

}  // namespace quorvex::text::test
