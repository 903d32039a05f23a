// Helpers of the query tests that run weights over real segments: opening
// readers, collecting what the walks report, and a statistics provider for
// weights built with scoring on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/scoring/bm25_statistics_provider.h"
#include "tessary/src/query/weight.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"

namespace tessary::query::testing {

inline SegmentReader open_reader(const Segment& segment) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  return std::move(*reader);
}

// Never asked: weights of these tests take no statistics.
class UnusedStatistics final : public scoring::Bm25StatisticsProvider {
 public:
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field) const override { return unexpected(); }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override { return unexpected(); }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term&) const override { return unexpected(); }

 private:
  static TessaryResult<std::uint64_t> unexpected() {
    ADD_FAILURE() << "statistics asked for";
    return 0;
  }
};

struct Blocks {
  std::vector<std::size_t> sizes;
  std::vector<DocId> docs;
};

inline TessaryResult<Blocks> no_score_blocks(const Weight& weight, const SegmentReader& reader) {
  Blocks out;
  auto done = weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
    out.sizes.push_back(docs.size());
    out.docs.insert(out.docs.end(), docs.begin(), docs.end());
  });
  if (!done) return quorvex::make_error(done.error());
  return out;
}

inline TessaryResult<std::vector<std::pair<DocId, Score>>> scored(const Weight& weight, const SegmentReader& reader) {
  std::vector<std::pair<DocId, Score>> out;
  auto done = weight.for_each(reader, [&](DocId doc, Score score) { out.emplace_back(doc, score); });
  if (!done) return quorvex::make_error(done.error());
  return out;
}

// What `for_each_pruning` reports from `threshold` when each report keeps
// the threshold where it was.
inline TessaryResult<std::vector<DocId>> pruned(const Weight& weight, const SegmentReader& reader,
                                                Score threshold) {
  std::vector<DocId> out;
  auto done = weight.for_each_pruning(threshold, reader, [&](DocId doc, Score) {
    out.push_back(doc);
    return threshold;
  });
  if (!done) return quorvex::make_error(done.error());
  return out;
}

inline std::vector<DocId> all_docs(std::uint32_t max_doc) {
  std::vector<DocId> docs(max_doc);
  for (DocId d = 0; d < max_doc; ++d) docs[d] = d;
  return docs;
}

// The expected block sizes of the buffered walk over n documents.
inline std::vector<std::size_t> block_sizes(std::size_t n) {
  std::vector<std::size_t> sizes(n / 64, 64);
  sizes.push_back(n % 64);
  return sizes;
}

}  // namespace tessary::query::testing
