// Helpers of the reader tests: searching one term, and the threads of this
// process by name.
#pragma once

#include <gtest/gtest.h>


#include <cstddef>
#include <string>

#include "tessary/src/collector/top_docs.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/core/search_fixture.h"

namespace tessary::reader_testing {

// The number of hits of `term` (at most 1000).
inline std::size_t count_hits(const Searcher& searcher, const std::string& term) {
  const query::TermQuery query(search_testing::body_term(term), IndexRecordOption::WithFreqs);
  auto hits = searcher.search(query, collector::TopDocs::with_limit(1000).order_by_score());
  EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
  return hits ? hits->size() : 0;
}


}  // namespace tessary::reader_testing
