// The settings of an index reader to be built.
//
// Stand-in until the search subsystem lands its reader: a plain struct with
// the defaults that `Index::reader_builder` gives (reload on commit, no
// warmers, 1 warming thread, a document-store cache of 100 blocks); the
// reader's `try_into` joins it with the search code. Plain value; belongs to
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessary/src/index/index.h"

namespace tessary {

enum class ReloadPolicy : std::uint8_t {
  // The searcher changes only when the owner reloads.
  Manual = 0,
  // Also reloaded whenever meta.json changes (a directory watch).
  OnCommitWithDelay = 1,
};

// Prepares a new searcher generation; defined with the reader.
class Warmer;

struct IndexReaderBuilder {
  explicit IndexReaderBuilder(Index index_in) : index(std::move(index_in)) {}

  ReloadPolicy reload_policy = ReloadPolicy::OnCommitWithDelay;
  Index index;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::size_t num_warming_threads = 1;
  std::size_t doc_store_cache_num_blocks = 100;
};

}  // namespace tessary
