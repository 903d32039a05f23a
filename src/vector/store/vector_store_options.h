// `VectorStoreOptions`: the options of a new store, and `build`, which makes
// a store that lives only in memory (no storage file, log or segment
// directory).
//
// No value is range-checked here: m, the ef values, the dimensions (0
// included) and oversample are used as given; parameters the vector index
// refuses fail the store's first write with "Failed to create segment
// manager: {}".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/text/text_index.h"

namespace quorvex::store {

class VectorStore;

// The store reaches its text index only through the text library's interface.
using text::TextIndex;
using text::TextIndexFactoryPtr;
using text::TextSearchConfig;

struct VectorStoreOptions {
  std::size_t dimensions = 0;                     // 0: fixed by the first vector
  std::optional<std::size_t> m;                   // default 16
  std::optional<std::size_t> ef_construction;     // default 100
  std::optional<std::size_t> ef_search;           // default 100
  bool quantization = false;                      // SQ8 vector index
  std::optional<distance::Metric> metric;         // default L2
  std::optional<TextSearchConfig> text_search_config;
  std::optional<bool> rescore;                    // default: quantization
  std::optional<float> oversample;                // default 3.0
  std::optional<std::size_t> max_memory_bytes;    // default: no limit
  // Opens the store's text index whenever it needs one: at creation with a
  // text configuration, when text search is enabled, and when an opened
  // store has one. None: the store has no way to open one, and each of
  // those fails with "Text search is unavailable: the store was opened
  // without a text index factory" (an open only when the store has a text
  // index); everything else works as usual.
  TextIndexFactoryPtr text_index_factory;

  // An in-memory store with these options. The only error is the creation
  // of the in-memory text index when a text configuration is given.
  [[nodiscard]] StoreResult<std::unique_ptr<VectorStore>> build() const;
};

}  // namespace quorvex::store
