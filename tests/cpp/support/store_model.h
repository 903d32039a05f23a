// Reopening a store and comparing what it holds with a model of the
// acknowledged writes, for the tests that reopen stores after drops, kills,
// compactions and damage. Header-only: a test that includes it links the
// store library itself.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/vask/posix_file.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/engine_text.h"

namespace quorvex::test_support {

// Id to vector of every record a store must hold.
using RecordModel = std::map<std::string, std::vector<float>>;

// Opens the store at `path` with the engine's text index factory, failing
// the test (and giving null) when the open fails. The files of a killed child may be closed a moment after
// waitpid has reported its death (its memory maps hold them until the
// kernel tears the address space down), and with them goes its lock: a
// locked store is tried again for up to two seconds.
inline std::unique_ptr<store::VectorStore> reopen_store(const std::filesystem::path& path) {
  auto store = store::VectorStore::open(path, engine_text());
  for (int attempt = 0; attempt < 200 && !store && store.error().message() == vask::LOCKED_MESSAGE;
       ++attempt) {
    ::usleep(10000);
    store = store::VectorStore::open(path, engine_text());
  }
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// A search for `vector` (5 results, ef 200) lists `id` first, at a distance
// of at most `max_distance`, and names no id twice.
inline void expect_finds_itself(const store::VectorStore& store, const std::string& id,
                                const std::vector<float>& vector, float max_distance = 0.0f,
                                const std::string& context = {}) {
  auto results = store.search_with_options(store::Vector{vector}, 5, std::nullopt, 200, std::nullopt);
  ASSERT_TRUE(results.has_value()) << context << ": " << results.error().message();
  ASSERT_FALSE(results->empty()) << context << ": " << id;
  EXPECT_EQ(results->front().id, id) << context;
  EXPECT_LE(results->front().distance, max_distance) << context << ": " << id;
  std::set<std::string> seen;
  for (const store::SearchResult& r : *results) {
    EXPECT_TRUE(seen.insert(r.id).second) << context << ": twice " << r.id;
  }
}

struct ModelCheck {
  // Records the store holds beside the model's.
  std::size_t unmodelled = 0;
  // The ids whose self-search is checked; empty: every id of the model.
  std::span<const std::string> probe = {};
};

// The records equal the model: the store holds every record of the model
// with its vector and (but for `check.unmodelled`) nothing else, and each
// probed record is its own nearest neighbour at distance 0.
inline void expect_records_equal_model(const store::VectorStore& store, const RecordModel& model,
                                       const ModelCheck& check = {}) {
  ASSERT_EQ(store.len(), model.size() + check.unmodelled);
  for (const auto& [id, vector] : model) {
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->first, vector) << id;
  }
  if (check.probe.empty()) {
    for (const auto& [id, vector] : model) expect_finds_itself(store, id, vector);
  } else {
    for (const std::string& id : check.probe) expect_finds_itself(store, id, model.at(id));
  }
}

}  // namespace quorvex::test_support
